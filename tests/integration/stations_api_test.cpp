// The station routes over HTTP against the real back-end: records stored unchanged under their
// id, listed with every key, refused bodies leaving the table as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.h"
#include "records/station.h"

namespace kestrav::testing {
namespace {

// Posts station records and compares answers, listing and table with exact JSON text. kStation has
// every key, in the order the back-end writes them and with null for an absent value, so it serves
// both as input and as expected output. Other cases send shorter or positional forms beside the
// full text they must come back as. Posts and lists mix the /api and /api/v1 paths, which must
// share one table.
constexpr std::string_view kStation =
    R"({"id":"CLI-2","callsign":"ALPHA","status":"degraded","battery_percent":80,"gps_fix":true,)"
    R"("ais_active":false,"last_position":null,"last_seen":"2024-05-01T10:00:00Z","ip_address":"10.0.0.2"})";

using StationsApi = LocalApiTest;

TEST_F(StationsApi, PostStoresTheRecordAndListsIt) {
  EXPECT_EQ(get("/api/clients").body, "[]");
  RawResponse response = post("/api/clients", kStation);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type").value_or(""), "application/json");
  // Nothing is filled in or restamped: last_seen comes back as sent, not as the time of the post.
  EXPECT_EQ(response.body, kStation);
  RawResponse list = get("/api/v1/clients");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(list.body, "[" + std::string(kStation) + "]");
  EXPECT_TRUE(outbox().empty());  // stations are never sent anywhere
}

TEST_F(StationsApi, SecondPostOfAnIdReplacesTheFirst) {
  ASSERT_EQ(post("/api/v1/clients", kStation).status, 200);
  std::string renamed(kStation);
  // Only the callsign changes and the id stays CLI-2, so the second post meets the first one's
  // key.
  renamed.replace(renamed.find("ALPHA"), 5, "BRAVO");
  ASSERT_EQ(post("/api/clients", renamed).status, 200);
  // A list of one element: the new record took the place of the old one and was not added beside
  // it.
  EXPECT_EQ(get("/api/clients").body, "[" + renamed + "]");
}

TEST_F(StationsApi, AcceptedForms) {
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  };
  // Left-out optional members come back as null. The array form gives the nine values in the order
  // of the keys, so 5 is battery_percent. A fraction of a second is written with three digits, .5
  // becoming .500, and a whole second with none.
  const std::vector<Case> cases = {
      {"optional members left out",
       R"({"id":"A","callsign":"a","status":"online","gps_fix":false,"ais_active":true,)"
       R"("last_seen":"2024-05-01T10:00:00Z"})",
       R"({"id":"A","callsign":"a","status":"online","battery_percent":null,"gps_fix":false,)"
       R"("ais_active":true,"last_position":null,"last_seen":"2024-05-01T10:00:00Z","ip_address":null})"},
      {"array form", R"(["B","b","offline",5,false,false,null,"2024-05-01T10:00:00.5Z",null])",
       R"({"id":"B","callsign":"b","status":"offline","battery_percent":5,"gps_fix":false,)"
       R"("ais_active":false,"last_position":null,"last_seen":"2024-05-01T10:00:00.500Z","ip_address":null})"},
      {"empty id",
       R"({"id":"","callsign":"c","status":"online","gps_fix":false,"ais_active":false,)"
       R"("last_seen":"2024-05-01T10:00:00Z"})",
       R"({"id":"","callsign":"c","status":"online","battery_percent":null,"gps_fix":false,)"
       R"("ais_active":false,"last_position":null,"last_seen":"2024-05-01T10:00:00Z","ip_address":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse response = post("/api/clients", c.body);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.answer);
  }
  // The cases share one table, and their ids "A", "B" and "" are three distinct keys.
  EXPECT_EQ(state().client_table->snapshot().size(), 3u);
  EXPECT_TRUE(state().client_table->snapshot().count(""));
}

TEST_F(StationsApi, RefusedBodiesLeaveTheTableUnchanged) {
  // Stored first so that the final check would also notice a refusal that emptied or altered the
  // table.
  ASSERT_EQ(post("/api/clients", kStation).status, 200);
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    int status;
  };
  // The text/plain case sends the valid kStation, so only its content type can be refused. JSON
  // that breaks off gives 400, JSON that parses but does not make a record gives 422.
  const std::vector<Case> cases = {
      {"no last_seen",
       R"({"id":"X","callsign":"x","status":"online","gps_fix":false,"ais_active":false})",
       "application/json", 422},
      {"status outside its set",
       R"({"id":"X","callsign":"x","status":"asleep","gps_fix":false,"ais_active":false,)"
       R"("last_seen":"2024-05-01T10:00:00Z"})",
       "application/json", 422},
      {"text content type", std::string(kStation), "text/plain", 415},
      {"malformed", "{\"id\":", "application/json", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse response = post("/api/clients", c.body, c.content_type);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(get("/api/clients").body, "[" + std::string(kStation) + "]");
}

}  // namespace
}  // namespace kestrav::testing
