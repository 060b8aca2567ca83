/*
 * Calls the relay's decision and answer-building functions directly, with no server and no link:
 * the key a request gets, the content type sent along, the writes that may be queued, the requests
 * that are refused, and the answers built. Most tests walk a table of inputs and expected results,
 * and each row is named in the trace so that a failure points to it. Requests come from one
 * helper, which fills in the split path and query. No state passes from one test to another.
 */
#include "client/relay/relay.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "client/relay/forward.h"

namespace kestrav {
namespace {

// The split reads request.target rather than the parameter, which has been moved from by then.
// Headers and body stay empty, so a test that needs a header adds it afterwards.
HttpRequest make_request(std::string method, std::string target) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  split_target(request.target, request.path, request.query);
  return request;
}

TEST(RelayTest, RequestKeyIsThePathAndQueryAsTheServerReceivesThem) {
  struct Case {
    const char* target;
    const char* key;
  };
  // Raw bytes outside ASCII and '#' are escaped in capitals, so the two bytes of é give %C3%A9,
  // while escapes already present are neither decoded nor doubled: %41 stays %41. A lone '?' is
  // kept. An absolute target loses its scheme and host, and its empty path becomes "/".
  const std::array<Case, 8> cases = {{
      {"/api/v1/missions?status=open", "/api/v1/missions?status=open"},
      {"/api/v1/zones/Z\xc3\xa9?q=\xc3\xa9", "/api/v1/zones/Z%C3%A9?q=%C3%A9"},
      {"/api/v1/zones/a#b?c#d", "/api/v1/zones/a%23b?c%23d"},
      {"/api/v1/zones/%23?%E9", "/api/v1/zones/%23?%E9"},
      {"/api/v1/zones/Z%201", "/api/v1/zones/Z%201"},
      {"/api/v1/zones?", "/api/v1/zones?"},
      {"/api/v1/weather/grid?min_lat=1&x=%41", "/api/v1/weather/grid?min_lat=1&x=%41"},
      {"http://127.0.0.1?x=1", "/?x=1"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(request_key(make_request("GET", c.target)), c.key);
  }
}

// One unusable byte drops the whole value instead of being cut out of it, and the result is then
// the same as for a missing header.
TEST(RelayTest, ContentTypeIsKeptOnlyWhenPlainVisibleText) {
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<std::string> kept;
  };
  // The length 11 counts the ten characters of text/plain and the control byte after them.
  const std::array<Case, 5> cases = {{
      {"missing", std::nullopt, std::nullopt},
      {"json", "application/json", "application/json"},
      {"parameters and tab", "multipart/form-data;\tboundary=x",
       "multipart/form-data;\tboundary=x"},
      {"non-ASCII byte", "text/plain; name=\xc3\xa9", std::nullopt},
      {"control byte", std::string("text/plain\x01", 11), std::nullopt},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = make_request("POST", "/api/v1/zones");
    if (c.header) request.headers.emplace_back("content-type", *c.header);
    EXPECT_EQ(relay_content_type(request), c.kept);
  }
}

// Method and key must both qualify: one of four writing methods, in exact capitals, on a family
// that is kept. The exclusions match as prefixes, so "previewed" is ruled out along with
// "preview", and a query after "briefing" changes nothing.
TEST(RelayTest, QueueableWrites) {
  struct Case {
    const char* method;
    const char* key;
    bool queueable;
  };
  // The size must follow the number of rows: with too few rows the last entries hold null
  // pointers, from which the trace string below cannot be built.
  const std::array<Case, 24> cases = {{
      {"POST", "/api/v1/missions", true},
      {"PUT", "/api/v1/missions/M1", true},
      {"POST", "/api/v1/missions/M1/complete", true},
      {"DELETE", "/api/v1/zones/Z1", true},
      {"PATCH", "/api/v1/zones", true},
      {"POST", "/api/v1/zones?bubble=B1", true},
      {"POST", "/api/v1/landmarks", true},
      {"DELETE", "/api/v1/landmarks/L1", true},
      {"POST", "/api/v1/photos/P1", true},
      {"POST", "/api/v1/tracks/T1/photos", true},
      {"DELETE", "/api/v1/tracks/T1/photos/P1", true},
      // Computations and the families that are never kept.
      {"POST", "/api/v1/missions/preview", false},
      {"POST", "/api/v1/missions/briefing?x=1", false},
      {"POST", "/api/v1/missions/previewed", false},
      {"POST", "/api/v1/profiles", false},
      {"PUT", "/api/v1/bubbles/B1", false},
      {"POST", "/api/v1/weather/grid", false},
      // Reads and other methods never are.
      {"GET", "/api/v1/zones", false},
      {"HEAD", "/api/v1/zones", false},
      {"OPTIONS", "/api/v1/missions", false},
      {"PURGE", "/api/v1/missions", false},
      {"post", "/api/v1/missions", false},
      // Byte-exact, case-sensitive tests.
      {"POST", "/API/v1/missions", false},
      {"POST", "/api/v1/Zones", false},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.key);
    EXPECT_EQ(is_queueable(c.method, c.key), c.queueable);
  }
}

TEST(RelayTest, PathsThatCouldLeaveTheRelayedFamiliesAreRefused) {
  struct Case {
    const char* target;
    int status;  // 0: forwarded
  };
  // Segments are judged with their escapes decoded: "..%2fadmin" counts as "../admin", and %5c as
  // a backslash, which is refused even inside a name. "%2e%2e%2e" is three dots, an ordinary name,
  // so it goes through.
  const std::array<Case, 16> cases = {{
      {"/api/v1/zones/../../admin", 404},
      {"/api/v1/zones/./Z1", 404},
      {"/api/v1/zones/..", 404},
      {"/api/v1/zones/%2e%2e/admin", 404},
      {"/api/v1/zones/%2E%2e/admin", 404},
      {"/api/v1/zones/.%2E/admin", 404},
      {"/api/v1/zones/%2e/Z1", 404},
      {"/api/v1/zones/..%2fadmin", 404},
      {"/api/v1/zones/..\\admin", 404},
      {"/api/v1/zones/%5cadmin", 404},
      {"/api/v1/photos/a\\b", 404},
      // Dots that are not whole segments, and dots in the query, are plain data.
      {"/api/v1/zones/Z1..2", 0},
      {"/api/v1/zones/.hidden", 0},
      {"/api/v1/zones/...", 0},
      {"/api/v1/zones?next=../x", 0},
      {"/api/v1/zones/%2e%2e%2e", 0},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<HttpResponse> refusal = relay_refusal(make_request("GET", c.target));
    if (c.status == 0) {
      EXPECT_FALSE(refusal.has_value());
    } else {
      // Stops the test here when there is no refusal, because the next line reads through the
      // optional.
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->status, c.status);
    }
  }
}

// The path is one the relay accepts, so the method alone causes the refusal. A 405 has to name the
// allowed methods, hence the check on Allow.
TEST(RelayTest, TraceAndConnectAreRefused) {
  for (const char* method : {"TRACE", "CONNECT"}) {
    SCOPED_TRACE(method);
    std::optional<HttpResponse> refusal = relay_refusal(make_request(method, "/api/v1/zones"));
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->status, 405);
    EXPECT_TRUE(refusal->header("Allow").has_value());
  }
  // Unknown methods such as PURGE pass, and so does "trace", because the method is compared with
  // its case.
  for (const char* method : {"GET", "HEAD", "OPTIONS", "DELETE", "PURGE", "trace"}) {
    SCOPED_TRACE(method);
    EXPECT_FALSE(relay_refusal(make_request(method, "/api/v1/zones")).has_value());
  }
}

TEST(RelayTest, RelayResponseCarriesAUsableContentTypeAndStamp) {
  struct Case {
    const char* name;
    std::string content_type;
    std::optional<std::string> stamp;
    std::string sent_type;
    std::optional<std::string> sent_stamp;
  };
  // An unusable content type is replaced, since an answer needs one, but an unusable stamp is
  // simply left out. A line feed would otherwise end the header line and turn the rest into a
  // header of its own. Bytes outside ASCII are kept here, unlike in a request's content type.
  const std::array<Case, 5> cases = {{
      {"plain", "application/json; charset=utf-8", std::nullopt, "application/json; charset=utf-8",
       std::nullopt},
      {"line feed", "text/plain\nX-Injected: 1", std::nullopt, "application/octet-stream",
       std::nullopt},
      {"DEL", "text/plain\x7f", std::nullopt, "application/octet-stream", std::nullopt},
      {"stamp", "image/jpeg", "2025-03-01T08:30:00.250+00:00", "image/jpeg",
       "2025-03-01T08:30:00.250+00:00"},
      {"bad stamp", "\xc3\xa9/x", "2025\r\n", "\xc3\xa9/x", std::nullopt},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = build_relay_response(201, c.content_type, "body", c.stamp);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "body");
    EXPECT_EQ(r.header("Content-Type"), c.sent_type);
    // Copied into an optional string so that an absent header compares equal to an absent expected
    // stamp.
    std::optional<std::string> stamp;
    if (auto h = r.header("x-kestrav-cache")) stamp = std::string(*h);
    EXPECT_EQ(stamp, c.sent_stamp);
    // The count shows that nothing else was added: Content-Type alone gives 1, with the stamp 2.
    EXPECT_EQ(r.headers.size(), c.sent_stamp ? 2u : 1u);
  }
}

// The quotes in the message must come out escaped, or they would end the JSON string early.
TEST(RelayTest, UnavailableIsA503WithAJsonError) {
  HttpResponse r = relay_unavailable("x \"y\"");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"error":"x \"y\""})");
}

}  // namespace
}  // namespace kestrav
