// The track routes over HTTP against the real back-end: answers, refusals, the track table, the
// tracks rows and the outbox rows each change leaves, and the tracks a restart brings back.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "base/time.h"
#include "core/track.h"
#include "records/client_message.h"
#include "records/track.h"

namespace kestrav::testing {
namespace {

// ais_target turns this number into the id "AIS-227006760", which several tests spell out as a
// literal; a new value here means changing those literals as well.
constexpr uint32_t kMmsi = 227006760;

// The timestamps are fixed and long past, so a test can tell a time stamped by the server from one
// that was merely carried over. mmsi, created_by and modified_by stay at their defaults; tests
// that need them set them afterwards.
Track manual(std::string id, std::string label) {
  Track t;
  t.id = std::move(id);
  t.track_type = TrackType::manual;
  t.classification = Classification::unknown;
  t.label = std::move(label);
  t.position.latitude = 48.38;
  t.position.longitude = -4.49;
  t.position.timestamp = UtcTime::from_unix(1'700'000'000);
  t.source_id = "page";
  t.updated_at = UtcTime::from_unix(1'700'000'000);
  return t;
}

// Starts from manual() and overrides what makes it an AIS track. Its updated_at is 500 seconds
// later than manual()'s, so after a fold it is clear which of the two times survived. The label
// "MMSI 227006760" is the kind of placeholder that a label given by an operator replaces.
Track ais_target(uint32_t mmsi) {
  Track t = manual("AIS-" + std::to_string(mmsi), "MMSI " + std::to_string(mmsi));
  t.track_type = TrackType::ais;
  t.mmsi = mmsi;
  t.position.latitude = 48.1;
  t.position.longitude = -4.9;
  // The point is copied before the latitude moves on, so the trail holds 48.1 while the current
  // position is 48.2. A history answer built from the current position would therefore not match.
  t.trail.push_back(t.position);
  t.position.latitude = 48.2;
  t.source_id = "AIS";
  t.updated_at = UtcTime::from_unix(1'700'000'500);
  return t;
}

// The expected text comes from the program's own message writer, so comparing it with an outbox
// row checks which track was queued, with which fields, rather than the layout of the message.
std::string upsert_text(const Track& track) {
  ClientMessage message{track};
  return write_client_message(message);
}
// Unlike upsert_text this spells the message out by hand, which pins its exact bytes. The id is
// inserted without JSON escaping, so pass only ids free of quotes, backslashes and control
// characters.
std::string delete_text(std::string_view id) {
  return R"({"type":"track_delete","payload":{"track_id":")" + std::string(id) + "\"}}";
}

// A body that does not parse is recorded as a failure and yields a default Track, so the caller's
// later checks run on a valid object and fail by value. The HTTP status is not looked at here;
// tests that depend on it must check it themselves.
Track read_answer(const RawResponse& response) {
  Result<Track, json::JsonError> track = read_track(response.body);
  EXPECT_TRUE(track.ok()) << response.body;
  return track.ok() ? std::move(track).value() : Track{};
}

// A missing Content-Type header reads as an empty string and so fails the comparison like a wrong
// one.
void expect_text(const RawResponse& response, int status, std::string_view text) {
  EXPECT_EQ(response.status, status);
  EXPECT_EQ(response.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(response.body, text);
}

using TracksApi = LocalApiTest;

// ---------------------------------------------------------------------------------------------
// POST /api/tracks

TEST_F(TracksApi, PostStoresAManualTrackStampedWithTheActor) {
  Track posted = manual("M-1", "Chalutier");
  // A source made only of white space counts as none given: the answer must carry kClientId
  // instead.
  posted.source_id = " \t";
  // Both author fields sent by the client must be overwritten with the callsign of the actor.
  posted.created_by = "INTRUS";
  posted.modified_by = "INTRUS";
  // Taken before the request, this is a lower bound for the server's stamp; the posted updated_at
  // is far older, so keeping it would fail the check.
  const UtcTime before = UtcTime::now();

  RawResponse response = post("/api/tracks", track_to_json(posted));
  ASSERT_EQ(response.status, 201) << response.body;
  EXPECT_EQ(response.header("Content-Type").value_or(""), "application/json");
  Track answer = read_answer(response);
  EXPECT_EQ(answer.id, "M-1");
  EXPECT_EQ(answer.source_id, kClientId);
  EXPECT_EQ(answer.created_by, std::string(kCallsign));
  EXPECT_EQ(answer.modified_by, std::string(kCallsign));
  EXPECT_GE(answer.updated_at, before);
  EXPECT_EQ(answer.position, posted.position);

  // The table, the stored row and the queued message must all agree with the answer. The row is
  // compared as text, so it has to hold exactly what track_to_json writes.
  EXPECT_EQ(held("M-1"), answer);
  EXPECT_EQ(track_row("M-1"), track_to_json(answer));
  EXPECT_EQ(outbox(), std::vector<std::string>{upsert_text(answer)});
  EXPECT_EQ(get("/api/tracks/M-1").body, response.body);
}

// The limits themselves are accepted: 90.0 passes and 90.000001 is refused, and likewise 180
// against 180.000001 on the western side.
TEST_F(TracksApi, PostValidatesCoordinatesIdAndLabelInclusively) {
  struct Case {
    const char* name;
    double lat;
    double lon;
    std::string id;
    std::string label;
    int status;
  };
  // Blank means Unicode white space: U+00A0 and U+3000 alone do not make a label. The last case
  // expects 400 rather than the 409 normally given for the own ship's id, which fixes the order:
  // validation first, then the own ship check.
  const std::vector<Case> cases = {
      {"north pole", 90.0, 0.0, "T-1", "a", 201},
      {"south pole", -90.0, 0.0, "T-2", "a", 201},
      {"east antimeridian", 0.0, 180.0, "T-3", "a", 201},
      {"west antimeridian", 0.0, -180.0, "T-4", "a", 201},
      {"latitude past the pole", 90.000001, 0.0, "T-5", "a", 400},
      {"longitude past the antimeridian", 0.0, -180.000001, "T-6", "a", 400},
      {"id of spaces", 0.0, 0.0, "   ", "a", 400},
      {"empty label", 0.0, 0.0, "T-7", "", 400},
      {"label of no-break spaces", 0.0, 0.0, "T-8", "\u00a0\u3000", 400},
      {"own ship with a bad latitude", 91.0, 0.0, std::string(kOwnId), "a", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track t = manual(c.id, c.label);
    t.position.latitude = c.lat;
    t.position.longitude = c.lon;
    RawResponse response = post("/api/tracks", track_to_json(t));
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.status == 400) {
      expect_text(response, 400, "Piste invalide (coordonnées, identifiant ou libellé)");
      // The own ship is held from the start, so finding its id in the table says nothing about the
      // refused post.
      EXPECT_FALSE(held(c.id).has_value() && c.id != kOwnId);
    }
  }
  // The four accepted cases have distinct ids and no MMSI, so none folds into another and each
  // leaves one message and one row.
  EXPECT_EQ(outbox().size(), 4u);
  EXPECT_EQ(track_row_count(), 4);
}

TEST_F(TracksApi, PostRefusesTheOwnShipIdExactly) {
  Track own = manual(std::string(kOwnId), "moi");
  expect_text(post("/api/tracks", track_to_json(own)), 409,
              "La position propre est alimentée par le GPS");
  // Had the refused post reached the table, this entry would now be of type manual.
  EXPECT_EQ(held(std::string(kOwnId))->track_type, TrackType::ownship);
  EXPECT_TRUE(outbox().empty());

  // Only the exact id is the own ship's.
  Track near = manual(" " + std::string(kOwnId), "presque");
  // The leading space makes it a different id: the comparison does not trim.
  EXPECT_EQ(post("/api/tracks", track_to_json(near)).status, 201);
}

// The creator already held wins over the one sent, while the label follows the edit. When the held
// track has no creator, as with M-3, the posting actor becomes it.
TEST_F(TracksApi, PostKeepsTheCreatorOfAHeldTrack) {
  Track theirs = manual("M-2", "Bouée");
  theirs.created_by = "VIGIE-3";
  hold(theirs);
  hold(manual("M-3", "Épave"));  // held without a creator

  Track edit = manual("M-2", "Bouée déplacée");
  edit.created_by = std::string(kCallsign);
  Track answer = read_answer(post("/api/tracks", track_to_json(edit)));
  EXPECT_EQ(answer.created_by, "VIGIE-3");
  EXPECT_EQ(answer.label, "Bouée déplacée");

  answer = read_answer(post("/api/tracks", track_to_json(manual("M-3", "Épave"))));
  EXPECT_EQ(answer.created_by, std::string(kCallsign));
}

// The posted id M-9 gives way to the held AIS track because both carry the same MMSI. Label and
// classification come from the post; position, time and source stay those of the AIS track. That
// track had no creator, so the actor is recorded, and the "INTRUS" sent by the client is dropped.
TEST_F(TracksApi, PostFoldsATrackIntoTheHeldTrackOfItsMmsi) {
  const Track ais = ais_target(kMmsi);
  hold(ais);
  Track posted = manual("M-9", "Pêcheur rouge");
  posted.mmsi = kMmsi;
  posted.classification = Classification::suspect;
  posted.created_by = "INTRUS";

  RawResponse response = post("/api/tracks", track_to_json(posted));
  ASSERT_EQ(response.status, 201) << response.body;
  Track answer = read_answer(response);
  EXPECT_EQ(answer.id, ais.id);
  EXPECT_EQ(answer.track_type, TrackType::ais);
  EXPECT_EQ(answer.label, "Pêcheur rouge");  // the AIS label was a placeholder
  EXPECT_EQ(answer.classification, Classification::suspect);
  // The AIS track keeps its own fix, time and source.
  EXPECT_EQ(answer.position, ais.position);
  EXPECT_EQ(answer.updated_at, ais.updated_at);
  EXPECT_EQ(answer.source_id, "AIS");
  EXPECT_EQ(answer.created_by, std::string(kCallsign));
  EXPECT_EQ(answer.modified_by, std::string(kCallsign));

  EXPECT_FALSE(held("M-9").has_value());
  EXPECT_EQ(held(ais.id), answer);
  // A delete for M-9 is queued although no track was held under that id before the post, and it
  // precedes the upsert of the survivor. The held AIS track itself accounts for no message, since
  // hold queues nothing.
  EXPECT_EQ(outbox(), (std::vector<std::string>{delete_text("M-9"), upsert_text(answer)}));
  EXPECT_EQ(track_row_count(), 0);  // AIS tracks keep no row
}

// The report matches M-4 by MMSI and, being AIS, turns the result into "AIS-227006760". Two ids
// then become obsolete: M-4, the former id of the matched track, and X-1, the id the report was
// posted under.
TEST_F(TracksApi, PostFoldThatRenamesTheHeldTrackRemovesEveryFormerId) {
  Track mine = manual("M-4", "Semi-rigide");
  mine.mmsi = kMmsi;
  ASSERT_EQ(post("/api/tracks", track_to_json(mine)).status, 201);
  // This copy has no MMSI, so M-4 is the only held track the report can match.
  Track stale = manual("X-1", "Copie");
  hold(stale);
  // An AIS report of the same MMSI posted under a third id that is held already.
  Track report = manual("X-1", "Copie");
  report.track_type = TrackType::ais;
  report.mmsi = kMmsi;

  Track answer = read_answer(post("/api/tracks", track_to_json(report)));
  EXPECT_EQ(answer.id, "AIS-227006760");
  EXPECT_FALSE(held("M-4").has_value());
  EXPECT_FALSE(held("X-1").has_value());
  EXPECT_FALSE(track_row("M-4").has_value());
  std::vector<std::string> rows = outbox();
  // One message for the creation of M-4, then two deletes and the upsert; the deletes must come
  // before the upsert.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1], delete_text("M-4"));
  EXPECT_EQ(rows[2], delete_text("X-1"));
  EXPECT_EQ(rows[3], upsert_text(answer));
}

// An own ship is stored under its own id even when its MMSI equals that of a held AIS track, and a
// track without an MMSI has nothing to match on. The single row counted at the end is that of M-5.
TEST_F(TracksApi, PostDoesNotFoldOwnShipOrTracksWithoutMmsi) {
  hold(ais_target(kMmsi));
  Track other_ship = manual("OWN-CLI-FFFFFF", "Patrouilleur 2");
  other_ship.track_type = TrackType::ownship;
  other_ship.mmsi = kMmsi;
  EXPECT_EQ(read_answer(post("/api/tracks", track_to_json(other_ship))).id, "OWN-CLI-FFFFFF");
  EXPECT_EQ(read_answer(post("/api/tracks", track_to_json(manual("M-5", "x")))).id, "M-5");
  EXPECT_TRUE(held("AIS-227006760").has_value());
  // Neither an own ship nor an AIS track keeps a row; both are queued.
  EXPECT_EQ(track_row_count(), 1);
  EXPECT_EQ(outbox().size(), 2u);
}

TEST_F(TracksApi, PostedAisTrackIsHeldAndQueuedWithoutRow) {
  Track ais = ais_target(kMmsi);
  Track answer = read_answer(post("/api/tracks", track_to_json(ais)));
  EXPECT_EQ(held(ais.id), answer);
  EXPECT_EQ(track_row_count(), 0);
  EXPECT_EQ(outbox(), std::vector<std::string>{upsert_text(answer)});
}

TEST_F(TracksApi, PostAnswers500WhenTheOutboxFailsAndKeepsTheTrack) {
  // With the message insert failing, the two stores part ways: the track stays in the table and in
  // the list answer, while the row written in the same transaction is rolled back.
  fail_statement("outbox", "INSERT");
  expect_text(post("/api/tracks", track_to_json(manual("M-6", "Radeau"))), 500,
              "Erreur de la base locale");
  EXPECT_TRUE(held("M-6").has_value());
  EXPECT_NE(get("/api/tracks").body.find("\"M-6\""), std::string::npos);
  // Row and message are one transaction: no row is left whose change the server will never get.
  EXPECT_FALSE(track_row("M-6").has_value());
}

// Three stages refuse in turn: the content type with 415, JSON syntax with 400, and a well-formed
// object lacking required fields with 422. Text after a complete document, as in good + " x",
// counts as a syntax error.
TEST_F(TracksApi, BodiesRefusedByTheHttpLayerChangeNothing) {
  const std::string good = track_to_json(manual("M-7", "x"));
  expect_text(post("/api/tracks", good, "text/plain"), 415,
              "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(post("/api/tracks", "{\"id\":").status, 400);
  EXPECT_EQ(post("/api/tracks", good + " x").status, 400);
  RawResponse missing = post("/api/tracks", R"({"id":"M-7"})");
  EXPECT_EQ(missing.status, 422);
  // rfind with position 0 can match only at the start, so this is a prefix check and the detail
  // after the colon may vary.
  EXPECT_EQ(missing.body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u)
      << missing.body;
  EXPECT_FALSE(held("M-7").has_value());
  EXPECT_TRUE(outbox().empty());
}

// ---------------------------------------------------------------------------------------------
// POST /api/tracks/merge

std::string merge_body(std::string_view source, std::string_view target) {
  // Both ids are inserted without JSON escaping, as in delete_text.
  return R"({"source_id":")" + std::string(source) + R"(","target_id":")" + std::string(target) +
         "\"}";
}

// Each request would also meet a later refusal, which shows the order. "NOPE" twice is refused for
// equal ids, not as unknown; an unknown source with the own ship as target gives 404; only when
// both are held does the own ship rule answer.
TEST_F(TracksApi, MergeRefusalsComeInOrder) {
  hold(manual("M-1", "a"));
  expect_text(post("/api/tracks/merge", merge_body("NOPE", "NOPE")), 400,
              "Deux pistes distinctes sont requises");
  expect_text(post("/api/tracks/merge", merge_body("NOPE", std::string(kOwnId))), 404,
              "Pistes introuvables");
  expect_text(post("/api/tracks/merge", merge_body("M-1", std::string(kOwnId))), 400,
              "Impossible de fusionner la piste propre");
  EXPECT_TRUE(held("M-1").has_value());
  EXPECT_TRUE(outbox().empty());
  // The static merge path wins over /api/tracks/{id}, and takes POST only.
  EXPECT_EQ(get("/api/tracks/merge").status, 405);
  EXPECT_EQ(del("/api/v1/tracks/merge").status, 405);
}

TEST_F(TracksApi, MergeOfAManualSourceIntoAnAisTargetKeepsTheTarget) {
  ASSERT_EQ(post("/api/tracks", track_to_json(manual("M-1", "Vedette"))).status, 201);
  const Track ais = ais_target(kMmsi);
  hold(ais);
  // Unlike a fold on post, which keeps the AIS track's time, a merge stamps updated_at anew, so
  // the old value of 1,700,000,500 must be replaced.
  const UtcTime before = UtcTime::now();

  RawResponse response = post("/api/tracks/merge", merge_body("M-1", ais.id));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.header("Content-Type").value_or(""), "application/json");
  Track answer = read_answer(response);
  EXPECT_EQ(answer.id, ais.id);
  EXPECT_EQ(answer.label, "Vedette");
  EXPECT_EQ(answer.modified_by, std::string(kCallsign));
  EXPECT_GE(answer.updated_at, before);
  EXPECT_FALSE(held("M-1").has_value());
  EXPECT_EQ(held(ais.id), answer);
  EXPECT_EQ(track_row_count(), 0);
  std::vector<std::string> rows = outbox();
  ASSERT_EQ(rows.size(), 3u);  // the first is the creation of M-1
  EXPECT_EQ(rows[1], delete_text("M-1"));
  EXPECT_EQ(rows[2], upsert_text(answer));
}

// The roles are swapped here: the target M-2 has no MMSI, so the AIS source survives and it is the
// target whose row and id are removed.
TEST_F(TracksApi, MergeKeepsTheSourceWhenOnlyItCarriesTheAisIdentity) {
  const Track ais = ais_target(kMmsi);
  hold(ais);
  ASSERT_EQ(post("/api/tracks", track_to_json(manual("M-2", "Inconnu"))).status, 201);

  Track answer = read_answer(post("/api/tracks/merge", merge_body(ais.id, "M-2")));
  EXPECT_EQ(answer.id, ais.id);
  EXPECT_FALSE(held("M-2").has_value());
  EXPECT_FALSE(track_row("M-2").has_value());
  std::vector<std::string> rows = outbox();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], delete_text("M-2"));
  EXPECT_EQ(rows[2], upsert_text(answer));
}

TEST_F(TracksApi, MergeOfTwoManualTracksKeepsTheTargetRow) {
  ASSERT_EQ(post("/api/tracks", track_to_json(manual("M-1", "a"))).status, 201);
  ASSERT_EQ(post("/api/tracks", track_to_json(manual("M-2", "b"))).status, 201);
  // The creations were stamped with the station's callsign; signing in as someone else beforehand
  // makes modified_by show that the merge stamped the track.
  sign_in("VIGIE", "Vigie", UserRole::unit);

  Track answer = read_answer(post("/api/v1/tracks/merge", merge_body("M-1", "M-2")));
  EXPECT_EQ(answer.id, "M-2");
  EXPECT_EQ(answer.modified_by, "VIGIE");
  EXPECT_FALSE(track_row("M-1").has_value());
  EXPECT_EQ(track_row("M-2"), track_to_json(answer));
  std::vector<std::string> rows = outbox();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2], delete_text("M-1"));
  EXPECT_EQ(rows[3], upsert_text(answer));
}

TEST_F(TracksApi, MergeThatRenamesTheKeptTrackRemovesItsFormerId) {
  Track mine = manual("M-3", "Caboteur");
  mine.mmsi = kMmsi;
  // M-3 must be posted before the AIS track is held. In the other order the shared MMSI would fold
  // the post into the AIS track, and there would be no M-3 left to merge.
  ASSERT_EQ(post("/api/tracks", track_to_json(mine)).status, 201);
  const Track ais = ais_target(kMmsi);
  hold(ais);

  // The target carries the MMSI, so it is kept, and the AIS source makes it "AIS-<mmsi>".
  Track answer = read_answer(post("/api/tracks/merge", merge_body(ais.id, "M-3")));
  EXPECT_EQ(answer.id, ais.id);
  EXPECT_EQ(answer.label, "Caboteur");
  EXPECT_FALSE(held("M-3").has_value());
  EXPECT_EQ(held(ais.id), answer);
  EXPECT_FALSE(track_row("M-3").has_value());
  std::vector<std::string> rows = outbox();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], delete_text("M-3"));
  EXPECT_EQ(rows[2], upsert_text(answer));
}

TEST_F(TracksApi, MergeAnswers500WhenTheStoreFailsAndKeepsTheMerge) {
  ASSERT_EQ(post("/api/tracks", track_to_json(manual("M-1", "a"))).status, 201);
  ASSERT_EQ(post("/api/tracks", track_to_json(manual("M-2", "b"))).status, 201);
  // A different actor lets modified_by prove below that the merge took effect in the table
  // although the answer is 500.
  sign_in("VIGIE", "Vigie", UserRole::unit);
  fail_statement("tracks", "DELETE");
  expect_text(post("/api/tracks/merge", merge_body("M-1", "M-2")), 500, "Erreur de la base locale");
  EXPECT_FALSE(held("M-1").has_value());
  EXPECT_EQ(held("M-2")->modified_by, "VIGIE");
  // The store keeps its state from before the merge: the row of M-1 is still there and neither the
  // delete nor the upsert was queued.
  EXPECT_TRUE(track_row("M-1").has_value());
  EXPECT_EQ(outbox().size(), 2u);  // the two creations only
}

// ---------------------------------------------------------------------------------------------
// DELETE /api/tracks/{id}

TEST_F(TracksApi, DeletePermissionFollowsTypeCreatorAndRole) {
  struct Case {
    const char* name;
    TrackType type;
    std::optional<std::string> created_by;
    bool supervisor;
    int status;
  };
  // The operator cases run with nobody signed in, so the actor is the station's callsign. Creators
  // are compared exactly: "PAT-07" may delete, "pat-07" and "PAT-07 " may not. A supervisor may
  // delete whoever the creator is, except for AIS tracks.
  const std::vector<Case> cases = {
      {"AIS track, supervisor", TrackType::ais, std::nullopt, true, 403},
      {"another station's own ship, operator", TrackType::ownship, std::nullopt, false, 403},
      {"another station's own ship, supervisor", TrackType::ownship, std::nullopt, true, 204},
      {"own manual track", TrackType::manual, "PAT-07", false, 204},
      {"creator in other letter case", TrackType::manual, "pat-07", false, 403},
      {"creator with a trailing space", TrackType::point_of_interest, "PAT-07 ", false, 403},
      {"someone else's emergency, supervisor", TrackType::emergency, "VIGIE-3", true, 204},
      {"no creator, operator", TrackType::manual, std::nullopt, false, 403},
      {"no creator, supervisor", TrackType::manual, std::nullopt, true, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the supervisor of an earlier case; otherwise the operator cases that follow one would
    // run with the wrong role.
    state().account_state->write([](AccountState& account) { account.user.reset(); });
    // The supervisor uses the same callsign as the operator, so only the role differs between the
    // two.
    if (c.supervisor) sign_in(std::string(kCallsign), "Chef", UserRole::supervisor);
    Track t = manual("D-1", "cible");
    t.track_type = c.type;
    t.created_by = c.created_by;
    // A refused case leaves its D-1 in the table, and this puts the new case's version under the
    // same id.
    hold(t);
    RawResponse response = del("/api/tracks/D-1");
    EXPECT_EQ(response.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(response.header("Content-Type").value_or(""), "application/json");
      EXPECT_EQ(response.body,
                R"({"error":"Suppression réservée au créateur de la piste ou au superviseur ; )"
                R"(les pistes AIS ne se suppriment pas."})");
      EXPECT_TRUE(held("D-1").has_value());
    } else {
      EXPECT_EQ(response.body, "");
      EXPECT_FALSE(held("D-1").has_value());
    }
  }
}

TEST_F(TracksApi, DeleteRemovesTheRowAndQueuesTrackDelete) {
  ASSERT_EQ(post("/api/tracks", track_to_json(manual("M-1", "a"))).status, 201);
  RawResponse response = del("/api/v1/tracks/M-1");
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(response.body, "");
  EXPECT_FALSE(held("M-1").has_value());
  EXPECT_FALSE(track_row("M-1").has_value());
  EXPECT_EQ(outbox().back(), delete_text("M-1"));
}

TEST_F(TracksApi, DeleteAnswers404ForTheOwnShipAndUnknownIds) {
  // A supervisor may delete another station's own ship, so the 404 for this station's cannot be
  // put down to a lack of rights.
  sign_in(std::nullopt, "Chef", UserRole::supervisor);
  for (std::string path : {"/api/tracks/" + std::string(kOwnId), std::string("/api/tracks/NOPE")}) {
    SCOPED_TRACE(path);
    RawResponse response = del(path);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "");
  }
  EXPECT_TRUE(held(std::string(kOwnId)).has_value());
  EXPECT_TRUE(outbox().empty());
}

TEST_F(TracksApi, DeleteAnswers500WhenTheRowDeleteFailsAndQueuesNothing) {
  ASSERT_EQ(post("/api/tracks", track_to_json(manual("M-1", "a"))).status, 201);
  // The track has already left the table when the row delete fails, so the read below answers 404
  // despite the 500. Unlike the post and merge routes, this failure carries no text.
  fail_statement("tracks", "DELETE");
  RawResponse response = del("/api/tracks/M-1");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(get("/api/tracks/M-1").status, 404);
  EXPECT_EQ(outbox().size(), 1u);  // the creation only: no "track_delete"
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST_F(TracksApi, ReadRoutesAnswerCopiesOfTheTable) {
  RawResponse list = get("/api/tracks");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header("Content-Type").value_or(""), "application/json");
  EXPECT_NE(list.body.find(std::string("\"id\":\"") + std::string(kOwnId) + "\""),
            std::string::npos);

  RawResponse missing = get("/api/tracks/NOPE");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  // An unknown id gives 404 on both routes, but the history still carries an empty JSON array
  // where the track route has no body.
  RawResponse no_history = get("/api/v1/tracks/NOPE/history");
  EXPECT_EQ(no_history.status, 404);
  EXPECT_EQ(no_history.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(no_history.body, "[]");

  hold(manual("Bouée 12", "sans trace"));  // the id travels percent-encoded
  // %C3%A9 is the UTF-8 form of "é" and %20 the space, so the route must decode the path before
  // the lookup. A held track without a trail also answers an empty array.
  EXPECT_EQ(get("/api/tracks/Bou%C3%A9e%2012/history").body, "[]");
  const Track ais = ais_target(kMmsi);
  hold(ais);
  std::string trail = "[";
  // write_position appends to the string, which lets the brackets be put around it. The single
  // point is the one at latitude 48.1, not the current position.
  write_position(ais.trail[0], trail);
  trail += "]";
  EXPECT_EQ(get("/api/tracks/AIS-227006760/history").body, trail);
  EXPECT_EQ(get("/api/v1/tracks/AIS-227006760").body, track_to_json(ais));
}

TEST_F(TracksApi, ListWritesEveryHeldTrack) {
  // The table starts with the own ship in it; emptying it lets the whole list be compared as text.
  state().track_table->write([](TrackTable& t) { t.clear(); });
  EXPECT_EQ(get("/api/tracks").body, "[]");
  const Track a = manual("A", "a");
  hold(a);
  EXPECT_EQ(get("/api/v1/tracks").body, "[" + track_to_json(a) + "]");
}

TEST_F(TracksApi, ListLongerThanOnePieceIsWrittenWholeInTheTablesOrder) {
  // Forty targets with full trails make an answer of several pieces.
  for (uint32_t i = 0; i < 40; ++i) {
    Track t = ais_target(kMmsi + i);
    t.trail.assign(kTrailLimit, t.position);
    // Shifting each point by 0.001 degrees more than the last makes them differ, so a piece lost,
    // repeated or out of order changes the text.
    for (std::size_t k = 0; k < t.trail.size(); ++k) t.trail[k].latitude += 0.001 * k;
    hold(t);
  }
  // Built from the table itself, so it follows its iteration order and includes the own ship. A
  // comma is added once the text is longer than the opening bracket, that is, from the second
  // track on.
  const std::string expected = state().track_table->read([](const TrackTable& table) {
    std::string text = "[";
    for (const auto& [id, track] : table) {
      if (text.size() > 1) text += ',';
      text += track_to_json(track);
    }
    return text + "]";
  });
  // Guards the premise of the test: a short answer might fit in one piece and prove nothing about
  // joining them.
  ASSERT_GT(expected.size(), 200'000u);
  const RawResponse answer = get("/api/tracks");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of over 200,000 bytes.
  EXPECT_TRUE(answer.body == expected);
  const RawResponse head = send("HEAD", "/api/tracks");
  EXPECT_EQ(head.status, 200);
  // HEAD has to announce the length of the full body that GET would send.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(expected.size()));
  // An HTTP/1.0 client knows no chunks: the bytes come as they are and the connection closes.
  RawConnection old_client(port());
  ASSERT_TRUE(old_client.send("GET /api/tracks HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string received;
  EXPECT_TRUE(old_client.read_until_closed(received));
  // The body must follow the blank line after the headers directly; chunk sizes in between would
  // break this match.
  EXPECT_TRUE(received.ends_with("\r\n\r\n" + expected));
}

// Only tracks with a row come back: M-1 and P-1 do, the AIS track had none and M-2's was deleted.
// The own ship keeps no row either, so its presence afterwards comes from startup and not from the
// stored tracks.
TEST_F(TracksApi, RestartReloadsTheStoredTracks) {
  Track poi = manual("P-1", "Phare");
  poi.track_type = TrackType::point_of_interest;
  Track answer_m = read_answer(post("/api/tracks", track_to_json(manual("M-1", "Chalutier"))));
  Track answer_p = read_answer(post("/api/tracks", track_to_json(poi)));
  ASSERT_EQ(post("/api/tracks", track_to_json(ais_target(kMmsi))).status, 201);
  ASSERT_EQ(post("/api/tracks", track_to_json(manual("M-2", "x"))).status, 201);
  ASSERT_EQ(del("/api/tracks/M-2").status, 204);

  restart();
  EXPECT_EQ(held("M-1"), answer_m);
  EXPECT_EQ(held("P-1"), answer_p);
  EXPECT_FALSE(held("AIS-227006760").has_value());
  EXPECT_FALSE(held("M-2").has_value());
  EXPECT_TRUE(held(std::string(kOwnId)).has_value());
  EXPECT_EQ(get("/api/tracks/M-1").body, track_to_json(answer_m));
}

}  // namespace
}  // namespace kestrav::testing
