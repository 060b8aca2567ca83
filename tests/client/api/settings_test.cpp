/*
 * Drives the configuration and health endpoints through a LocalApi and follows a configuration
 * change to the places it must reach: the answer, the live configuration, the saved file, the
 * own-ship track and the change counter. Saving comes before applying, so a refused body or a
 * failed save must leave the earlier state in place. The fixture tests start from stored_config(),
 * and config_body() supplies a posted configuration that differs from it. One test calls
 * apply_config_change directly with a saver it can hold up, to show that readers are not blocked
 * by the write.
 */
#include "client/api/settings.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/api/local_api_test_support.h"

namespace kestrav {
namespace {

using testing::LocalApi;
using testing::RawResponse;
using testing::RouteGroups;

// expect_no_secret searches for the beginnings of these two values, stored-password and
// stored-ais, so a change of wording here needs the same change there.
constexpr std::string_view kStoredPassword = "stored-password-1";
constexpr std::string_view kStoredAisKey = "stored-ais-key-1";

// offline_mode and record_nmea are left at their defaults, which the GET test expects to be false.
// config_body() differs on purpose in the vessel name, the sources and offline_mode, and it has no
// username, so a test can tell which side a value came from.
ClientConfig stored_config() {
  ClientConfig c;
  c.client_id = "CLI-AAAAAA";
  c.vessel_name = "Patrouilleur";
  c.callsign = "PAT-01";
  c.server_url = "https://cop.example";
  c.ws_url = "wss://cop.example/ws";
  c.gps_source = "simulation";
  c.gps_baudrate = 4800;
  c.ais_source = "udp:10110";
  c.ais_baudrate = 38400;
  c.username = "operateur";
  c.password = std::string(kStoredPassword);
  c.aisstream_api_key = std::string(kStoredAisKey);
  return c;
}

// A whole configuration body with the given client_id and callsign, then the extra members.
std::string config_body(std::string_view client_id, std::string_view callsign,
                        std::string_view extra = {}) {
  // The arguments are pasted in without escaping, so they must already be valid inside JSON. extra
  // holds whole members without braces or a leading comma.
  std::string body = R"({"client_id":")" + std::string(client_id) +
                     R"(","vessel_name":"Vedette","callsign":")" + std::string(callsign) +
                     R"(","server_url":"https://cop.example","ws_url":"wss://cop.example/ws",)"
                     R"("gps_source":"tcp://10.0.0.1:2000","gps_baudrate":9600,)"
                     R"("ais_source":"COM4","ais_baudrate":38400,"offline_mode":true)";
  if (!extra.empty()) body += "," + std::string(extra);
  return body + "}";
}

// The member names are searched for as well as the values, so even "password":null in an answer
// fails. The values are given without their final number, so one entry covers new-password-2 as
// well as any other numbered one.
void expect_no_secret(const RawResponse& response) {
  for (std::string_view secret : {"password", "aisstream_api_key", "stored-password", "stored-ais",
                                  "new-password", "new-ais-key"}) {
    EXPECT_EQ(response.body.find(secret), std::string::npos) << secret << " in " << response.body;
  }
}

// The routes are built from an AppState, so the group is handed over as a function that turns a
// state into its routes.
RouteGroups settings_group() {
  return [](const AppState& s) { return settings_routes(s); };
}

// GoogleTest builds a new fixture object for each TEST_F, so no state passes from one test to
// another. Cases looped over inside a single test do share api_, and must reset whatever an
// earlier case changed.
class SettingsTest : public ::testing::Test {
 protected:
  LocalApi api_{stored_config(), settings_group()};
};

TEST_F(SettingsTest, GetAnswersTheLiveConfigurationWithoutSecrets) {
  RawResponse response = api_.get("/api/config");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  // The whole text is compared, which pins the member order as well as the values and leaves no
  // room for an extra member.
  EXPECT_EQ(response.body,
            R"({"client_id":"CLI-AAAAAA","vessel_name":"Patrouilleur","callsign":"PAT-01",)"
            R"("server_url":"https://cop.example","ws_url":"wss://cop.example/ws",)"
            R"("gps_source":"simulation","gps_baudrate":4800,"ais_source":"udp:10110",)"
            R"("ais_baudrate":38400,"offline_mode":false,"username":"operateur",)"
            R"("record_nmea":false})");
  expect_no_secret(response);
  // The live configuration keeps them.
  EXPECT_EQ(api_.state().client_config->snapshot().password, std::string(kStoredPassword));
}

TEST_F(SettingsTest, EmptyOrMissingSecretsKeepTheStoredOnes) {
  struct Case {
    const char* name;
    std::string extra;
    std::optional<std::string> password;
    std::optional<std::string> ais_key;
  };
  const std::vector<Case> cases = {
      {"both absent", "", std::string(kStoredPassword), std::string(kStoredAisKey)},
      {"both null", R"("password":null,"aisstream_api_key":null)", std::string(kStoredPassword),
       std::string(kStoredAisKey)},
      {"both empty", R"("password":"","aisstream_api_key":"")", std::string(kStoredPassword),
       std::string(kStoredAisKey)},
      {"new password only", R"("password":"new-password-2")", "new-password-2",
       std::string(kStoredAisKey)},
      {"new key only", R"("aisstream_api_key":"new-ais-key-2","password":"")",
       std::string(kStoredPassword), "new-ais-key-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the stored secrets back before each case. Without this, "new key only" would start with
    // the new-password-2 left by the case before it, and its expectation of the stored password
    // would fail.
    api_.state().client_config->replace(stored_config());
    RawResponse response =
        api_.post_json("/api/config", config_body("CLI-AAAAAA", "PAT-02", c.extra));
    ASSERT_EQ(response.status, 200) << response.body;
    expect_no_secret(response);
    ClientConfig live = api_.state().client_config->snapshot();
    EXPECT_EQ(live.password, c.password);
    EXPECT_EQ(live.aisstream_api_key, c.ais_key);
    // The answers never show the secrets, so the file is read back to prove that the merged values
    // were saved, and not the empty or missing ones from the body.
    Result<ClientConfig> file = load_config(api_.state().config_path);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(*file, live);
    // Everything else comes from the body: no username in it removes the stored one.
    EXPECT_EQ(live.callsign, "PAT-02");
    EXPECT_FALSE(live.username.has_value());
    EXPECT_EQ(response.body.find("username"), std::string::npos);
    RawResponse read_back = api_.get("/api/config");
    EXPECT_EQ(read_back.body, response.body);
  }
}

TEST_F(SettingsTest, AStoredSecretThatIsNoneStaysNone) {
  ClientConfig without = stored_config();
  // Covers two forms of "no secret": a password that is not set and a key that is an empty string.
  // Each must come back in its own form, so the empty password in the body must not turn the unset
  // one into an empty string, and the absent key must stay "" and not become unset.
  without.password.reset();
  without.aisstream_api_key = "";
  api_.state().client_config->replace(without);
  RawResponse response =
      api_.post_json("/api/config", config_body("CLI-AAAAAA", "PAT-01", R"("password":"")"));
  ASSERT_EQ(response.status, 200);
  ClientConfig live = api_.state().client_config->snapshot();
  EXPECT_FALSE(live.password.has_value());
  EXPECT_EQ(live.aisstream_api_key, std::string());
}

// Fills in fields that a freshly built own-ship track is expected to leave empty, such as remarks,
// mmsi and photos, next to a position and a trail. After a change the test can then tell what was
// carried over from what was rebuilt. updated_at lies in the past, so a refreshed time stands out.
Track own_track_with_history(const ClientConfig& config) {
  Track own = build_own_track(config);
  own.position.latitude = 47.1;
  own.position.longitude = -3.2;
  own.position.speed_knots = 12.5;
  own.position.course_deg = 270.0;
  own.position.timestamp = UtcTime::from_unix(1'700'000'100);
  // Copied after the speed and course are set, so the trail point shares them and differs only in
  // latitude and in being 100 seconds older.
  Position older = own.position;
  older.latitude = 47.0;
  older.timestamp = UtcTime::from_unix(1'700'000'000);
  own.trail = {older};
  own.remarks = "en patrouille";
  own.mmsi = 227000001;
  own.modified_by = "op";
  own.created_by = "op";
  own.photos = {TrackPhoto{"p1", "op", UtcTime::from_unix(1'700'000'000)}};
  own.updated_at = UtcTime::from_unix(1'700'000'100);
  return own;
}

TEST_F(SettingsTest, AChangeMovesTheOwnShipTrackToItsNewIdentity) {
  struct Case {
    const char* name;
    std::string new_client_id;
  };
  const std::vector<Case> cases = {
      {"client_id changed", "CLI-BBBBBB"},
      {"client_id kept", "CLI-AAAAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientConfig before = stored_config();
    api_.state().client_config->replace(before);
    const Track previous = own_track_with_history(before);
    const std::string new_id = "OWN-" + c.new_client_id;
    // Rebuilds the table for each case. With CLI-BBBBBB it starts with three entries: the squatter
    // under the new id, the ship under the old id and MAN-1. The two entries expected afterwards
    // show that the old id is gone and the squatter was replaced. With the id kept, a squatter
    // would sit under the ship's own key, so none is added.
    api_.state().track_table->write([&](TrackTable& tracks) {
      tracks.clear();
      if (new_id != previous.id) {
        Track squatter;  // an entry already under the new id is replaced
        squatter.id = new_id;
        squatter.label = "ancien";
        tracks.insert_or_assign(new_id, squatter);
      }
      tracks.insert_or_assign(previous.id, previous);
      Track manual;
      manual.id = "MAN-1";
      tracks.insert_or_assign(manual.id, manual);
    });
    // Read after the set-up and just before the request, so the step of one in the version belongs
    // to this request, and start is a lower bound for the new updated_at.
    const uint64_t version = api_.state().config_changes->version();
    const UtcTime start = UtcTime::now();

    RawResponse response = api_.post_json("/api/config", config_body(c.new_client_id, "NEW-CALL"));
    ASSERT_EQ(response.status, 200) << response.body;

    // One request raises the counter exactly once, although it touches the configuration, the file
    // and the track table.
    EXPECT_EQ(api_.state().config_changes->version(), version + 1);
    TrackTable tracks = api_.state().track_table->snapshot();
    // The manual track and the one own-ship track; nothing left under the old id.
    EXPECT_EQ(tracks.size(), 2u);
    EXPECT_TRUE(tracks.contains("MAN-1"));
    ASSERT_TRUE(tracks.contains(new_id));
    const Track& own = tracks.at(new_id);
    EXPECT_EQ(own.id, new_id);
    EXPECT_EQ(own.track_type, TrackType::ownship);
    EXPECT_EQ(own.classification, Classification::friendly);
    EXPECT_EQ(own.label, "NEW-CALL");
    EXPECT_EQ(own.callsign, "NEW-CALL");
    EXPECT_EQ(own.mmsi, std::nullopt);
    EXPECT_EQ(own.vessel_type, "Patrol / Unit");
    // Position and trail survive the change of identity. The remarks, mmsi, authors and photos of
    // the previous track do not, since the rest of the track is built afresh from the new
    // configuration.
    EXPECT_EQ(own.position, previous.position);
    EXPECT_EQ(own.trail, previous.trail);
    EXPECT_EQ(own.remarks, std::nullopt);
    EXPECT_EQ(own.stanag1166, "TU");
    EXPECT_EQ(own.nationality, "FRA");
    EXPECT_EQ(own.source_id, c.new_client_id);
    EXPECT_EQ(own.modified_by, std::nullopt);
    EXPECT_EQ(own.created_by, std::nullopt);
    EXPECT_TRUE(own.photos.empty());
    EXPECT_GE(own.updated_at, start);
  }
}

TEST_F(SettingsTest, WithoutAnOwnShipTrackAChangeInsertsNoneButIsApplied) {
  api_.state().track_table->write([](TrackTable& tracks) { tracks.clear(); });
  // Subscribed before the request, so that the change falls after what the receiver has already
  // seen.
  ConfigReceiver receiver = api_.state().config_changes->subscribe();
  RawResponse response = api_.post_json("/api/config", config_body("CLI-CCCCCC", "PAT-09"));
  ASSERT_EQ(response.status, 200);
  EXPECT_TRUE(api_.state().track_table->snapshot().empty());
  EXPECT_EQ(api_.state().client_config->snapshot().client_id, "CLI-CCCCCC");
  EXPECT_TRUE(receiver.has_changed());
}

TEST_F(SettingsTest, AnArrayBodyMayLeaveOffTheLastMembers) {
  // An array gives the members by position, the third being the callsign. These thirteen elements
  // stop short of record_nmea, which then reads false, and the nulls keep the stored secrets just
  // as they do in an object. The nine-element array in the next test stops before offline_mode and
  // is refused.
  const std::string thirteen =
      R"(["CLI-DDDDDD","V","PAT-13","s","w","g",1,"a",2,false,null,"op",null])";
  RawResponse response = api_.post_json("/api/config", thirteen);
  ASSERT_EQ(response.status, 200) << response.body;
  ClientConfig live = api_.state().client_config->snapshot();
  EXPECT_EQ(live.callsign, "PAT-13");
  EXPECT_FALSE(live.record_nmea);
  EXPECT_EQ(live.password, std::string(kStoredPassword));
  EXPECT_EQ(live.aisstream_api_key, std::string(kStoredAisKey));
}

TEST_F(SettingsTest, RefusedBodiesChangeNothing) {
  // The expected statuses separate the stages of a refusal: 415 for the content type, 400 for text
  // that is not a single JSON value, 422 for JSON of the wrong shape, and 400 again for a
  // well-formed body whose client_id is empty or blank.
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    int status;
    // Only the beginning is compared, as the parser's own details may follow it.
    std::string body_start;
  };
  const std::vector<Case> cases = {
      {"no content type", "", config_body("CLI-X", "X"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type", "text/plain", config_body("CLI-X", "X"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"not JSON", "application/json", "{\"client_id\":", 400,
       "Failed to parse the request body as JSON: "},
      {"text after the value", "application/json", config_body("CLI-X", "X") + " x", 400,
       "Failed to parse the request body as JSON: "},
      {"callsign missing", "application/json",
       R"({"client_id":"CLI-X","vessel_name":"V","server_url":"s","ws_url":"w","gps_source":"g",)"
       R"("gps_baudrate":1,"ais_source":"a","ais_baudrate":2,"offline_mode":false})",
       422, "Failed to deserialize the JSON body into the target type: "},
      {"nine array elements", "application/json", R"(["CLI-X","V","C","s","w","g",1,"a",2])", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"baud rate out of range", "application/json",
       config_body("CLI-X", "X", R"("gps_baudrate":4294967296)"), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"empty client_id", "application/json", config_body("", "X"), 400,
       std::string(kClientIdRequired)},
      {"blank client_id", "application/json", config_body("   ", "X"), 400,
       std::string(kClientIdRequired)},
  };
  // Taken once for all cases and compared once after the loop, so a case that changed something
  // fails the test without being named in the trace.
  const ClientConfig before = api_.state().client_config->snapshot();
  const TrackTable tracks_before = api_.state().track_table->snapshot();
  const uint64_t version = api_.state().config_changes->version();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse response = api_.request("POST", "/api/config", c.content_type, c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_TRUE(response.body.starts_with(c.body_start)) << response.body;
  }
  EXPECT_EQ(api_.state().client_config->snapshot(), before);
  EXPECT_EQ(api_.state().track_table->snapshot(), tracks_before);
  EXPECT_EQ(api_.state().config_changes->version(), version);
  // The file does not exist until a first successful save, so its absence shows that none of the
  // refused bodies got as far as the disk.
  EXPECT_FALSE(std::filesystem::exists(api_.state().config_path));
}

TEST(SettingsSaveFailureTest, AFailedSaveAnswersTheWriteErrorAndKeepsEverything) {
  struct Case {
    const char* name;
    // Makes the configuration path unwritable (even for root) inside the folder and returns it.
    std::function<std::filesystem::path(const std::filesystem::path&)> unwritable;
  };
  const std::vector<Case> cases = {
      {"folder is a regular file",
       [](const std::filesystem::path& dir) {
         // The temporary stream is closed at the end of this statement, so the regular file is in
         // place before the path through it is returned. No file can be created below a regular
         // file, whatever the permissions.
         std::ofstream(dir / "not-a-folder") << "x";
         return dir / "not-a-folder" / "kestrav-client.json";
       }},
      {"a folder in place of the file",
       [](const std::filesystem::path& dir) {
         // The inner folder keeps the directory from being empty, so it can neither be opened as a
         // file nor be replaced by renaming a file over it.
         std::filesystem::create_directories(dir / "kestrav-client.json" / "inside");
         return dir / "kestrav-client.json";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the LocalApi, so the folder is removed only after the LocalApi that uses it
    // has been destroyed.
    test::TempDir paths;
    const std::filesystem::path config_path = c.unwritable(paths.path());
    LocalApi api(stored_config(), settings_group(), config_path);
    const TrackTable tracks_before = api.state().track_table->snapshot();
    const uint64_t version = api.state().config_changes->version();
    RawResponse before = api.get("/api/config");

    RawResponse response = api.post_json("/api/config", config_body("CLI-EEEEEE", "PAT-99"));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "Erreur d'écriture");
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");

    // Comparing the snapshot covers the secrets too, which the GET body compared next leaves out.
    EXPECT_EQ(api.state().client_config->snapshot(), stored_config());
    EXPECT_EQ(api.get("/api/config").body, before.body);
    EXPECT_EQ(api.state().track_table->snapshot(), tracks_before);
    EXPECT_EQ(api.state().config_changes->version(), version);
  }
}

// Concurrent changes are saved and applied one at a time: each raises the watch once, and the
// file always ends holding the live configuration.
TEST_F(SettingsTest, ConcurrentChangesAreSavedAndAppliedOneAtATime) {
  constexpr int kWriters = 8;
  const uint64_t version = api_.state().config_changes->version();
  std::vector<std::thread> writers;
  // Sized before the threads start: each writes only its own element, which needs no lock as long
  // as the vector is not resized. The values are read after the joins.
  std::vector<int> statuses(kWriters, 0);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      statuses[i] = api_.post_json("/api/config", config_body("CLI-" + std::to_string(i),
                                                              "PAT-" + std::to_string(i)))
                        .status;
    });
  }
  for (std::thread& t : writers) t.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  // With eight writers the version must rise by exactly eight, so no change is lost or merged with
  // another.
  EXPECT_EQ(api_.state().config_changes->version(), version + kWriters);
  ClientConfig live = api_.state().client_config->snapshot();
  Result<ClientConfig> file = load_config(api_.state().config_path);
  ASSERT_TRUE(file.ok());
  // Which writer comes last is not fixed, so the file and the live configuration are compared with
  // each other and not with a chosen value.
  EXPECT_EQ(*file, live);
}

// The two promises fix the order: the saver reports through saving that it has been entered, then
// waits until the test sets release. Whatever happens in between happens during the save.
TEST(ConfigChangeTest, ReadersOfTheConfigurationDoNotWaitForASlowSave) {
  Guarded<ClientConfig> live(stored_config());
  std::promise<void> saving;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A disk that takes as long as the test likes to write the file.
  ConfigSaver slow_disk = [&](const ClientConfig&) -> Result<void> {
    // A promise can be set only once, so a second call of the saver for the same change would
    // throw here.
    saving.set_value();
    released.wait();
    return {};
  };
  ClientConfig next = stored_config();
  next.callsign = "PAT-77";
  next.password.reset();
  std::optional<Result<AppliedChange>> applied;
  std::thread change([&] { applied.emplace(apply_config_change(live, next, slow_disk)); });
  saving.get_future().wait();

  // While the file is written, the configuration reads at once, as it was.
  auto read = std::async(std::launch::async, [&] { return live.snapshot(); });
  const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The saver is released and the thread joined before anything is asserted, because leaving the
  // test with a thread still joinable would end the whole program.
  release.set_value();
  change.join();
  EXPECT_TRUE(answered) << "a reader waited for the save";
  EXPECT_EQ(read.get(), stored_config());

  ASSERT_TRUE(applied && applied->ok());
  EXPECT_EQ((*applied)->previous, stored_config());
  EXPECT_EQ(live.snapshot().callsign, "PAT-77");
  // next had no password, so the stored one was filled in by apply_config_change itself and not by
  // the route.
  EXPECT_EQ(live.snapshot().password, std::optional<std::string>(kStoredPassword));
}

TEST_F(SettingsTest, HealthAnswersOnBothPaths) {
  // The fraction may have three, six or nine digits or be missing altogether, since the real clock
  // decides which form appears. The next test pins each form with a fixed time.
  const std::regex shape(
      R"(\{"service":"kestrav-client","status":"ok","timestamp":")"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00","version":"1\.7\.2"\})");
  for (std::string_view path : {"/health", "/api/health"}) {
    SCOPED_TRACE(path);
    RawResponse response = api_.get(path);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_TRUE(std::regex_match(response.body, shape)) << response.body;
  }
}

TEST(HealthAnswerTest, TimestampFractionDigits) {
  struct Case {
    const char* name;
    uint32_t nanos;
    std::string timestamp;
  };
  // The fraction takes the shortest of zero, three, six or nine digits that loses nothing:
  // 120,000,000 ns gives .120, 120,501,000 ns gives .120501, and 7 ns needs all nine digits.
  const std::array<Case, 4> cases = {{
      {"whole second", 0, "2023-11-14T22:13:20+00:00"},
      {"milliseconds", 120'000'000, "2023-11-14T22:13:20.120+00:00"},
      {"microseconds", 120'500'000 + 1'000, "2023-11-14T22:13:20.120501+00:00"},
      {"nanoseconds", 7, "2023-11-14T22:13:20.000000007+00:00"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(health_answer(UtcTime::from_unix(1'700'000'000, c.nanos)),
              R"({"service":"kestrav-client","status":"ok","timestamp":")" + c.timestamp +
                  R"(","version":"1.7.2"})");
  }
}

}  // namespace
}  // namespace kestrav
