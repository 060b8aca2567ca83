/*
 * Checks how received tracks, chat messages and the last sync time change the station's picture,
 * and how a wipe empties it. State lives in two places, the in-memory tables of state_ and the
 * rows of a SQLite database, and most tests look at both, because the rules differ for each.
 * Helpers either go through the functions under test, run to completion by run_async, or set up
 * one side alone, so that a test can start with memory and store disagreeing. WipeTest builds on
 * the same fixture with every kind of data already present.
 */
#include "client/sync/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/sync/sync_test_support.h"
#include "records/track.h"

namespace kestrav {
namespace {

using boost::asio::awaitable;
using test::kNoon;
using test::kOwnId;
using test::run_async;

// Every sample has the same updated_at, kNoon, so a received sample ties with a held one unless
// the test moves one of the times. The default source is a foreign station; tests pass CLI-0A1B2C
// for tracks of the station's own.
Track sample_track(std::string id, TrackType type, std::string source = "CLI-AUTRE",
            std::optional<uint32_t> mmsi = std::nullopt) {
  Track t;
  t.id = std::move(id);
  t.track_type = type;
  t.label = "Piste " + t.id;
  t.mmsi = mmsi;
  t.position.latitude = 48.3;
  t.position.longitude = -4.5;
  t.position.timestamp = UtcTime::from_unix(kNoon);
  t.source_id = std::move(source);
  t.updated_at = UtcTime::from_unix(kNoon);
  return t;
}

// at_s is an offset in seconds from kNoon and is what places the message in the log.
ChatMessage chat(std::string id, int64_t at_s, std::string text = "msg") {
  ChatMessage m;
  m.id = std::move(id);
  m.sender_id = "CLI-2";
  m.sender_callsign = "ALPHA";
  m.channel = "GENERAL";
  m.text = std::move(text);
  m.created_at = UtcTime::from_unix(kNoon + at_s);
  return m;
}

// apply and remove exercise the real functions, while put touches only memory and store_row only
// the database. Keeping them apart lets a test tell which side a function changed.
class PictureTest : public test::SyncFixture {
 protected:
  Result<void> apply(std::vector<Track> tracks) {
    return run_async([&]() -> awaitable<Result<void>> {
      co_return co_await apply_incoming_tracks(state_, std::move(tracks));
    });
  }
  Result<void> remove(const std::string& id) {
    return run_async(
        [&]() -> awaitable<Result<void>> { co_return co_await remove_track(state_, id); });
  }
  // Writes straight into the table, without the time comparison, label rules, MMSI merge or
  // storing that apply_incoming_tracks brings.
  void put(Track t) {
    state_.track_table->write([&](TrackTable& table) { table.insert_or_assign(t.id, t); });
  }
  // Returns a copy, since the pointer from find belongs to the table and is used only inside the
  // read callback. Tests dereference the result directly where the track has to be there.
  std::optional<Track> held(const std::string& id) const {
    return state_.track_table->read([&](const TrackTable& table) -> std::optional<Track> {
      const Track* track = table.find(id);
      if (track == nullptr) return std::nullopt;
      return *track;
    });
  }
  std::vector<std::string> held_ids() const {
    std::vector<std::string> ids = state_.track_table->read([](const TrackTable& table) {
      std::vector<std::string> out;
      for (const auto& [id, t] : table) out.push_back(id);
      return out;
    });
    // Sorted so that expectations do not depend on the table's iteration order.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  int64_t stored(const std::string& id) const { return count_rows("tracks", "id = '" + id + "'"); }
  // The row's contents are dummies; tests that use it only count whether the row is still there.
  // The id is spliced into the SQL text, so it must contain no quote.
  void store_row(const std::string& id) {
    exec_raw("INSERT INTO tracks VALUES ('" + id + "', '{}', 'x')");
  }
};

TEST_F(PictureTest, TheOwnShipIsNeitherReplacedNorRemoved) {
  const Track own = *held(kOwnId);
  Track received = sample_track(kOwnId, TrackType::manual);
  // 3650 days later than the held own ship, so the time rule alone would let the received track
  // win. Only the protection of the own ship's id can keep the held one.
  received.updated_at = UtcTime::from_unix(kNoon + 3600 * 24 * 3650);
  EXPECT_TRUE(apply({received}).ok());
  EXPECT_EQ(held(kOwnId), own);
  EXPECT_EQ(stored(kOwnId), 0);

  // apply stored nothing for the own ship, so a row is planted here. Finding it after remove shows
  // that the removal leaves the store alone too, while still reporting success.
  store_row(kOwnId);
  EXPECT_TRUE(remove(kOwnId).ok());
  EXPECT_EQ(held(kOwnId), own);
  EXPECT_EQ(stored(kOwnId), 1);
}

TEST_F(PictureTest, TheLaterUpdateWinsToTheNanosecond) {
  Track later = sample_track("MAN-1", TrackType::manual);
  later.label = "Tenu";
  // One nanosecond after the received track's kNoon. A comparison in whole seconds would see a
  // tie, which goes to the received track, and "Reçu" would wrongly replace "Tenu". The losing
  // track must not reach the store either.
  later.updated_at = UtcTime::from_unix(kNoon, 1);
  put(later);
  Track received = sample_track("MAN-1", TrackType::manual);
  received.label = "Reçu";
  EXPECT_TRUE(apply({received}).ok());
  EXPECT_EQ(held("MAN-1")->label, "Tenu");
  EXPECT_EQ(stored("MAN-1"), 0);

  received.updated_at = later.updated_at;  // equal times count for the received track
  EXPECT_TRUE(apply({received}).ok());
  EXPECT_EQ(held("MAN-1")->label, "Reçu");
  EXPECT_EQ(stored("MAN-1"), 1);
}

TEST_F(PictureTest, APlaceholderLabelKeepsTheHeldName) {
  struct Case {
    const char* received;
    const char* held;
    const char* kept;
  };
  // A received label gives way when it is empty, "contact" in any case and with spaces around it,
  // or the track's own MMSI digits. A real name such as "Ouessant" replaces the held one. In the
  // last two rows the held label is itself only the MMSI, so there is no name to protect and the
  // received label is taken even though it is a placeholder.
  const std::vector<Case> cases = {
      {"contact", "Iroise", "Iroise"},
      {"", "Iroise", "Iroise"},
      {"227006140", "Iroise", "Iroise"},
      {"  CONTACT ", "Iroise", "Iroise"},
      {"Ouessant", "Iroise", "Ouessant"},
      {"contact", "MMSI 227006140", "contact"},
      {"", "227006140", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.received) + " / " + c.held);
    Track h = sample_track("MAN-1", TrackType::manual, "CLI-AUTRE", 227006140);
    h.label = c.held;
    put(h);
    // Copying the held track keeps updated_at equal, so the received track wins on time and the
    // label rule alone decides what is kept. put resets MAN-1 on each pass, which makes the cases
    // independent.
    Track r = h;
    r.label = c.received;
    r.mmsi = std::nullopt;  // looked up by id, not merged
    // Digits count as a placeholder here because they match the MMSI the received track carries,
    // so this case needs the number set.
    if (std::string(c.received) == "227006140") r.mmsi = 227006140;
    r.id = "MAN-1";
    EXPECT_TRUE(apply({r}).ok());
    EXPECT_EQ(held("MAN-1")->label, c.kept);
  }
}

// The received manual track adds its classification, but the AIS target keeps its id, type and
// source. No MAN-7 entry appears, and nothing is stored because the result is still an AIS target.
TEST_F(PictureTest, AManualTrackWithTheMmsiOfAnAisTargetMergesIntoIt) {
  put(sample_track("AIS-227006140", TrackType::ais, "CLI-0A1B2C", 227006140));
  Track received = sample_track("MAN-7", TrackType::manual, "CLI-AUTRE", 227006140);
  received.label = "Iroise";
  received.classification = Classification::hostile;
  EXPECT_TRUE(apply({received}).ok());
  EXPECT_FALSE(held("MAN-7").has_value());
  const Track merged = *held("AIS-227006140");
  EXPECT_EQ(merged.track_type, TrackType::ais);
  EXPECT_EQ(merged.classification, Classification::hostile);
  EXPECT_EQ(merged.source_id, "CLI-0A1B2C");
  EXPECT_EQ(count_rows("tracks"), 0);
}

// The reverse direction: the manual entry leaves memory and the AIS id takes its place. The store
// is not touched, so the row of MAN-1 stays and the AIS target gets none.
TEST_F(PictureTest, AnAisTargetTakesOverAManualTrackOfTheSameMmsi) {
  Track manual = sample_track("MAN-1", TrackType::manual, "CLI-AUTRE", 227006140);
  manual.label = "contact";
  put(manual);
  store_row("MAN-1");
  Track received = sample_track("AIS-227006140", TrackType::ais, "CLI-AUTRE", 227006140);
  received.label = "IROISE";
  EXPECT_TRUE(apply({received}).ok());
  EXPECT_FALSE(held("MAN-1").has_value());
  const Track merged = *held("AIS-227006140");
  EXPECT_EQ(merged.track_type, TrackType::ais);
  EXPECT_EQ(merged.label, "IROISE");
  EXPECT_EQ(stored("MAN-1"), 1);
  EXPECT_EQ(stored("AIS-227006140"), 0);
}

TEST_F(PictureTest, KeptKindsAreStoredAndAisTargetsOnlyHeld) {
  Track poi = sample_track("POI-1", TrackType::point_of_interest);
  EXPECT_TRUE(apply({sample_track("MAN-1", TrackType::manual), sample_track("AIS-1", TrackType::ais),
                     sample_track("EMG-1", TrackType::emergency), poi})
                  .ok());
  for (const char* id : {"MAN-1", "AIS-1", "EMG-1", "POI-1"})
    EXPECT_TRUE(held(id).has_value()) << id;
  EXPECT_EQ(stored("MAN-1"), 1);
  EXPECT_EQ(stored("EMG-1"), 1);
  EXPECT_EQ(stored("POI-1"), 1);
  EXPECT_EQ(stored("AIS-1"), 0);
  // A second, read-only connection sees only what has been committed, and the json column must
  // hold exactly the track's serialised form.
  SQLite::Database db(db_path(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT json FROM tracks WHERE id = 'POI-1'").getString(),
            track_to_json(poi));
}

TEST_F(PictureTest, AStoreFailureIsReturnedAfterTheTableIsUpdated) {
  // Without the table every store write fails. Both tracks must still be held afterwards, so the
  // failure on the first may not stop the second from reaching memory.
  exec_raw("DROP TABLE tracks");
  Result<void> r = apply({sample_track("MAN-1", TrackType::manual), sample_track("MAN-2", TrackType::manual)});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(held("MAN-1").has_value());
  EXPECT_TRUE(held("MAN-2").has_value());
}

TEST_F(PictureTest, StaleTracksAreThoseOfOtherSourcesTheSnapshotDoesNotList) {
  put(sample_track("P", TrackType::manual));
  put(sample_track("R", TrackType::manual));
  put(sample_track("S", TrackType::ais, "CLI-0A1B2C"));
  const std::vector<std::string> stale = state_.track_table->read([](const TrackTable& table) {
    // Q is listed but not held, which must not matter. P is listed and S comes from the station
    // itself, so only R is stale; the own ship held by the fixture is not reported either.
    return stale_track_ids(table, "CLI-0A1B2C", {"P", "Q"});
  });
  EXPECT_EQ(stale, (std::vector<std::string>{"R"}));
  // An empty list makes every foreign track stale: P and R, hence two.
  const std::vector<std::string> all_foreign = state_.track_table->read(
      [](const TrackTable& table) { return stale_track_ids(table, "CLI-0A1B2C", {}); });
  EXPECT_EQ(all_foreign.size(), 2u);

  store_row("R");
  EXPECT_TRUE(remove("R").ok());
  EXPECT_FALSE(held("R").has_value());
  EXPECT_EQ(stored("R"), 0);
  // Removing an id that is neither held nor stored succeeds.
  EXPECT_TRUE(remove("jamais-vu").ok());
}

TEST_F(PictureTest, ChatMessagesAreKeptOnceInTimeOrderNewest500) {
  // A occurs twice in one batch: the first occurrence wins, although the second is earlier.
  // Sorting then puts B (1 s) before A (5 s).
  store_chat_messages(state_, {chat("A", 5, "premier"), chat("B", 1), chat("A", 0, "second")});
  ChatLog log = state_.chat_log->snapshot();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].id, "B");
  EXPECT_EQ(log[1].text, "premier");

  store_chat_messages(state_, {chat("B", 9), chat("C", 5), chat("D", 5)});  // B known already
  log = state_.chat_log->snapshot();
  std::vector<std::string> order;
  for (const ChatMessage& m : log) order.push_back(m.id);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A", "C", "D"}));  // equal times: held first

  std::vector<ChatMessage> many;
  // Times fall as the index rises, so the batch arrives newest first and has to be reordered. Even
  // M505, at 495 s, is later than the four messages already held, the latest of which is at 5 s.
  for (int i = 0; i < 506; ++i) many.push_back(chat("M" + std::to_string(i), 1000 - i));
  store_chat_messages(state_, std::move(many));
  log = state_.chat_log->snapshot();
  ASSERT_EQ(log.size(), 500u);
  EXPECT_EQ(log.front().id, "M499");  // the 10 oldest (A, B, C, D and M500..M505) dropped
  EXPECT_EQ(log.back().id, "M0");
}

TEST_F(PictureTest, TheLastSyncIsStoredThenShown) {
  struct Case {
    UtcTime time;
    const char* text;
  };
  // Half a second is written as three decimals, and a whole second has no fraction at all. The
  // second pass saves under the same key, so its value must replace the first.
  for (const Case& c :
       {Case{UtcTime::from_unix(kNoon, 500'000'000), "2025-03-01T12:00:00.500+00:00"},
        Case{UtcTime::from_unix(kNoon), "2025-03-01T12:00:00+00:00"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(run_async([&]() -> awaitable<Result<void>> {
                  co_return co_await save_last_sync(state_, c.time);
                }).ok());
    SQLite::Database db(db_path(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT value FROM sync_meta WHERE key = 'last_sync'").getString(),
              c.text);
    EXPECT_EQ(state_.sync_status->snapshot().last_sync, c.time);
  }
  // The save now fails, and the status must keep the kNoon of the second pass: a time that could
  // not be stored is not shown.
  exec_raw("DROP TABLE sync_meta");
  EXPECT_FALSE(run_async([&]() -> awaitable<Result<void>> {
                 co_return co_await save_last_sync(state_, UtcTime::from_unix(kNoon + 1));
               }).ok());
  EXPECT_EQ(state_.sync_status->snapshot().last_sync, UtcTime::from_unix(kNoon));
}

class WipeTest : public PictureTest {
 protected:
  // Puts one thing of each kind in place, both what a wipe removes and what it must spare. It uses
  // state_ and the database, so the base fixture has to have them ready by the end of its
  // constructor.
  WipeTest() {
    // An own ship under another id and from another source: it survives because of its type, not
    // because it matches kOwnId.
    put(sample_track("OWN-AUTRE", TrackType::ownship));
    put(sample_track("MAN-1", TrackType::manual));
    // Coming from this station does not spare an AIS target from the wipe, unlike in
    // stale_track_ids.
    put(sample_track("AIS-1", TrackType::ais, "CLI-0A1B2C"));
    state_.client_table->write([](ClientTable& t) { t["CLI-2"] = ClientDevice{}; });
    store_chat_messages(state_, {chat("A", 0)});
    store_row("MAN-1");
    exec_raw("INSERT INTO relay_cache VALUES ('k', 'text/plain', x'00', 'x')");
    exec_raw(
        "INSERT INTO relay_outbox (method, path, content_type, body, created_at) "
        "VALUES ('POST', '/api/v1/x', NULL, x'00', 'x')");
    exec_raw("INSERT INTO sync_meta VALUES ('last_sync', '2025-03-01T12:00:00+00:00')");
    exec_raw("INSERT INTO sync_meta VALUES ('account_id', 'U1')");
    exec_raw(
        "INSERT INTO outbox (payload, created_at) VALUES ('{\"type\":\"request_sync\"}', 'x')");
  }
  Result<void> wipe() {
    return run_async(
        [&]() -> awaitable<Result<void>> { co_return co_await wipe_local_data(state_); });
  }
  // Holds after a failed wipe as well as a successful one. The expected ids are in the sorted
  // order that held_ids gives.
  void expect_memory_wiped() {
    EXPECT_EQ(held_ids(), (std::vector<std::string>{"OWN-AUTRE", kOwnId}));
    EXPECT_TRUE(state_.client_table->snapshot().empty());
    EXPECT_TRUE(state_.chat_log->snapshot().empty());
  }
};

// The queued change in outbox and the account_id row must outlive the wipe, so sync_meta loses
// only its last_sync key rather than all its rows.
TEST_F(WipeTest, KeepsOnlyTheOwnShipsTheOutboxAndTheAccount) {
  EXPECT_TRUE(wipe().ok());
  expect_memory_wiped();
  EXPECT_EQ(count_rows("tracks"), 0);
  EXPECT_EQ(count_rows("relay_cache"), 0);
  EXPECT_EQ(count_rows("relay_outbox"), 0);
  EXPECT_EQ(count_rows("sync_meta", "key = 'last_sync'"), 0);
  EXPECT_EQ(count_rows("sync_meta", "key = 'account_id'"), 1);
  EXPECT_EQ(count_rows("outbox"), 1);
}

TEST_F(WipeTest, AFailureDeletesNothingOfTheStore) {
  // The trigger refuses the deletion of last_sync. ABORT by itself undoes only the statement that
  // fired it, so rows already deleted from other tables would stay deleted unless all the
  // deletions share one transaction that is rolled back.
  exec_raw(
      "CREATE TRIGGER keep_last_sync BEFORE DELETE ON sync_meta "
      "BEGIN SELECT RAISE(ABORT, 'refus'); END");
  Result<void> r = wipe();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("refus"), std::string::npos) << r.error().message();
  // Memory is emptied even though the store kept everything, so after a failed wipe the two no
  // longer agree.
  expect_memory_wiped();
  EXPECT_EQ(count_rows("tracks"), 1);
  EXPECT_EQ(count_rows("relay_cache"), 1);
  EXPECT_EQ(count_rows("relay_outbox"), 1);
  EXPECT_EQ(count_rows("sync_meta", "key = 'last_sync'"), 1);
}

// Received texts reach the log escaped: one event stays one line.
TEST_F(PictureTest, ServerTextsAreLoggedOnOneLine) {
  log_server_refusal("E42", "Refusé\npar le serveur\x1b[2J");
  log_unreadable_server_message("missing field `type` at line 1 column 2");
  const std::vector<std::string> lines = test::take_log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(test::without_time(lines[0]),
            "WARN kestrav_client::sync: Refus serveur [E42] : Refusé\\npar le serveur\\u{1b}[2J");
  EXPECT_EQ(test::without_time(lines[1]),
            "WARN kestrav_client::sync: Message serveur illisible : missing field `type` at line 1 "
            "column 2");
}

}  // namespace
}  // namespace kestrav
