// The router served over real sockets: matching, 404/405 with Allow, HEAD, path parameters and
// wildcards, percent-decoding, body limits, keep-alive.
#include "client/server/router.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/server/http_test_support.h"

namespace kestrav {
namespace {

using testing::exchange;
using testing::RawConnection;
using testing::RawResponse;
using testing::request_text;
using testing::TestServer;

// A handler that tells which route ran and what it was given: "name METHOD k=v;k=v; body=N".
Handler reporting(std::string name) {
  // The captured name lives in the lambda object and not in the coroutine frame, so the stored
  // handler has to outlive every call it starts.
  return [name](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
    // This part ends in a space and " body=" begins with one, so a route without parameters
    // reports two spaces in a row: "list_tracks GET  body=0". The expected texts in the tables
    // below depend on it.
    std::string text = name + " " + request.method + " ";
    // Parameters appear in the order the container gives them, not in path order: the tile path
    // osm/7/63/44 is reported as layer, x, y, z.
    for (const auto& [key, value] : request.params) text += key + "=" + value + ";";
    text += " body=" + std::to_string(request.body.size());
    // Added only when there is a query, so the other expected texts need no empty "query=" at
    // their end.
    if (!request.query.empty()) text += " query=" + request.query;
    co_return text_response(200, text);
  };
}

// Compiled-in bytes with a NUL inside, served without a copy.
constexpr std::string_view kConstantBytes{"\x0a\x00\xff constant", 12};

// A slice of the station's table with the same shapes: literals beside parameters, twins under
// /api/v1, every-method relay routes with wildcards and their larger body limit.
Router test_router() {
  std::vector<Route> table;
  table.push_back(route("GET", "/", [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
    HttpResponse page{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<!doctype html>"};
    co_return page;
  }));
  table.push_back(
      route("GET", "/constant", [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
        co_return constant_response("application/x-protobuf", kConstantBytes);
      }));
  table.push_back(route("GET", "/api/config", reporting("get_config")));
  table.push_back(route("POST", "/api/config", reporting("update_config")));
  table.push_back(route("GET", "/api/tracks", reporting("list_tracks")));
  table.push_back(route("POST", "/api/tracks", reporting("post_track")));
  table.push_back(route("POST", "/api/tracks/merge", reporting("merge_tracks")));
  table.push_back(route("GET", "/api/tracks/{id}", reporting("get_track")));
  table.push_back(route("DELETE", "/api/tracks/{id}", reporting("delete_track")));
  table.push_back(route("GET", "/api/tracks/{id}/history", reporting("get_track_history")));
  // Reports the same name as the route without /v1, so a test tells the twins apart by the target
  // it sends, not by the answer.
  table.push_back(route("GET", "/api/v1/tracks/{id}/history", reporting("get_track_history")));

  std::vector<Route> account;
  account.push_back(route("POST", "/api/v1/profiles/{id}/avatar", reporting("upload_avatar")));
  append_routes(table, std::move(account));

  std::vector<Route> relay;
  // `/api/v1/profiles` is relayed only in its bare form. With no wildcard beside it,
  // `/api/v1/profiles/P-1` has no route and answers 404, while the avatar route added above still
  // matches.
  for (const char* pattern :
       {"/api/v1/tracks/{id}/photos", "/api/v1/tracks/{id}/photos/{photo_id}",
        "/api/v1/photos/{*rest}", "/api/v1/missions", "/api/v1/missions/{*rest}",
        "/api/v1/weather/{*rest}", "/api/v1/profiles"}) {
    relay.push_back(any_method_route(pattern, reporting("relay_request")));
  }
  // The limit has to be set while the relay routes are still a list of their own. Set after they
  // were appended to the table, it would cover the local routes too, and the test that the relay
  // limit does not reach the avatar route would fail.
  set_body_limit(relay, kRelayBodyLimit);
  append_routes(table, std::move(relay));

  std::vector<Route> tiles;
  tiles.push_back(route("GET", "/api/v1/tiles/{layer}/{z}/{x}/{y}", reporting("get_tile")));
  append_routes(table, std::move(tiles));
  return Router(std::move(table));
}

// GoogleTest builds a new fixture for each test, so each TEST_F has its own server on its own port
// and leaves no connection behind for the next one.
class RouterTest : public ::testing::Test {
 protected:
  TestServer server_{test_router()};

  // The port is known only once server_ has been built. Requests that are meant to reach a route
  // need this local value, since a foreign host is refused with 403 before routing.
  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(server_.port()); }

  // Opens a new connection for each request. The last argument tells the reader that a HEAD answer
  // has no body, whatever its Content-Length says.
  RawResponse send(const std::string& method, const std::string& target) {
    return exchange(server_.port(), request_text(method, target, {host_line()}), method == "HEAD");
  }
};

struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  int status;
  const char* body;                  // exact body expected
  std::optional<const char*> allow;  // the Allow header expected, when any
};

// The path picks the route first and the method is checked afterwards. GET on `/api/tracks/merge`
// therefore answers 405 with "Allow: POST" and does not fall back to `/api/tracks/{id}` with
// id=merge, although that route has a GET. HEAD is listed right after GET although no route adds
// it.
TEST_F(RouterTest, MatchesPathsAndMethods) {
  // Splitting into segments comes before decoding, so `a%2Fb/history` is two segments and its id
  // is "a/b". Decoding is done once and leaves what is not a valid escape: in `100%25%zz` the
  // `%25` becomes a percent sign and `%zz` stays, which gives "100%%zz". Literals are compared
  // undecoded, so `/api/%74racks` matches nothing.
  const std::array cases{
      RouteCase{"root", "GET", "/", 200, "<!doctype html>", std::nullopt},
      RouteCase{"literal", "GET", "/api/tracks", 200, "list_tracks GET  body=0", std::nullopt},
      RouteCase{"second method", "POST", "/api/tracks", 200, "post_track POST  body=0",
                std::nullopt},
      RouteCase{"query is not part of the path", "GET", "/api/tracks?since=1&x", 200,
                "list_tracks GET  body=0 query=since=1&x", std::nullopt},
      RouteCase{"parameter", "GET", "/api/tracks/T-1", 200, "get_track GET id=T-1; body=0",
                std::nullopt},
      RouteCase{"parameter, other method", "DELETE", "/api/tracks/T-1", 200,
                "delete_track DELETE id=T-1; body=0", std::nullopt},
      RouteCase{"literal wins over parameter", "POST", "/api/tracks/merge", 200,
                "merge_tracks POST  body=0", std::nullopt},
      RouteCase{"literal route lacks GET", "GET", "/api/tracks/merge", 405, "", "POST"},
      RouteCase{"literal route lacks DELETE", "DELETE", "/api/tracks/merge", 405, "", "POST"},
      RouteCase{"HEAD on a POST-only route", "HEAD", "/api/tracks/merge", 405, "", "POST"},
      RouteCase{"Allow lists HEAD after GET", "OPTIONS", "/api/config", 405, "", "GET,HEAD,POST"},
      RouteCase{"Allow in order added", "PUT", "/api/tracks/T-1", 405, "", "GET,HEAD,DELETE"},
      RouteCase{"methods are case-sensitive", "get", "/api/tracks", 405, "", "GET,HEAD,POST"},
      RouteCase{"nested under parameter", "GET", "/api/tracks/T-1/history", 200,
                "get_track_history GET id=T-1; body=0", std::nullopt},
      RouteCase{"trailing slash", "GET", "/api/tracks/", 404, "", std::nullopt},
      RouteCase{"parameter cannot be empty", "GET", "/api/tracks//history", 404, "", std::nullopt},
      RouteCase{"case-sensitive literals", "GET", "/API/tracks", 404, "", std::nullopt},
      RouteCase{"unknown path", "GET", "/nothing/here", 404, "", std::nullopt},
      RouteCase{"no v1 twin", "GET", "/api/v1/config", 404, "", std::nullopt},
      RouteCase{"relay bare", "GET", "/api/v1/profiles", 200, "relay_request GET  body=0",
                std::nullopt},
      RouteCase{"profile without avatar", "GET", "/api/v1/profiles/P-1", 404, "", std::nullopt},
      RouteCase{"avatar", "POST", "/api/v1/profiles/P-1/avatar", 200,
                "upload_avatar POST id=P-1; body=0", std::nullopt},
      RouteCase{"wildcard needs a rest", "GET", "/api/v1/photos", 404, "", std::nullopt},
      RouteCase{"wildcard needs a non-empty rest", "GET", "/api/v1/photos/", 404, "", std::nullopt},
      RouteCase{"wildcard takes slashes", "GET", "/api/v1/photos/a/b/c.jpg", 200,
                "relay_request GET rest=a/b/c.jpg; body=0", std::nullopt},
      RouteCase{"weather bare", "GET", "/api/v1/weather", 404, "", std::nullopt},
      RouteCase{"missions bare", "GET", "/api/v1/missions", 200, "relay_request GET  body=0",
                std::nullopt},
      RouteCase{"missions with rest", "DELETE", "/api/v1/missions/M-1", 200,
                "relay_request DELETE rest=M-1; body=0", std::nullopt},
      RouteCase{"relay takes every method", "OPTIONS", "/api/v1/missions", 200,
                "relay_request OPTIONS  body=0", std::nullopt},
      RouteCase{"history served locally", "GET", "/api/v1/tracks/T-1/history", 200,
                "get_track_history GET id=T-1; body=0", std::nullopt},
      RouteCase{"photos relayed for the same id", "GET", "/api/v1/tracks/T-1/photos", 200,
                "relay_request GET id=T-1; body=0", std::nullopt},
      RouteCase{"two parameters", "DELETE", "/api/v1/tracks/T-1/photos/F-2", 200,
                "relay_request DELETE id=T-1;photo_id=F-2; body=0", std::nullopt},
      RouteCase{"four parameters", "GET", "/api/v1/tiles/osm/7/63/44", 200,
                "get_tile GET layer=osm;x=63;y=44;z=7; body=0", std::nullopt},
      RouteCase{"parameters are percent-decoded", "GET", "/api/tracks/a%2Fb%20%C3%A9", 200,
                "get_track GET id=a/b é; body=0", std::nullopt},
      RouteCase{"an encoded slash stays in one segment", "GET", "/api/tracks/a%2Fb/history", 200,
                "get_track_history GET id=a/b; body=0", std::nullopt},
      RouteCase{"a stray percent stays", "GET", "/api/tracks/100%25%zz", 200,
                "get_track GET id=100%%zz; body=0", std::nullopt},
      RouteCase{"wildcard is percent-decoded", "GET", "/api/v1/photos/x%20y/z", 200,
                "relay_request GET rest=x y/z; body=0", std::nullopt},
      RouteCase{"literals are not decoded", "GET", "/api/%74racks", 404, "", std::nullopt},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = send(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Compares optionals, so a row without an Allow value also checks that the header is absent.
    EXPECT_EQ(r.header("Allow"), c.allow ? std::optional<std::string>(*c.allow) : std::nullopt);
  }
}

TEST_F(RouterTest, ParameterThatIsNotUtf8OnceDecodedIsRefused) {
  // `%FF` decodes to the single byte 0xFF, which cannot occur in UTF-8. The 400 shows that the
  // handler did not run, since it would have answered 200 with its report.
  RawResponse r = send("GET", "/api/tracks/%FF");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(RouterTest, HeadAnswersGetStatusAndHeadersWithoutBody) {
  RawConnection connection(server_.port());
  ASSERT_TRUE(connection.send(request_text("HEAD", "/", {host_line()})));
  // Without the head flag the reader would take the announced length at its word and wait for 15
  // bytes that do not come.
  RawResponse head = connection.read_response(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(std::string("<!doctype html>").size()));
  // No body bytes follow: the next response on the same connection starts right away.
  ASSERT_TRUE(connection.send(request_text("GET", "/api/tracks", {host_line()})));
  RawResponse next = connection.read_response();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "list_tracks GET  body=0");
}

struct HeadRefusalCase {
  const char* name;
  const char* target;
  std::string host;  // the Host value of the HEAD request
  int status;
  std::size_t length;  // the Content-Length of the answer that a GET would have had
};

TEST_F(RouterTest, HeadAnswersMadeBeforeAnyHandlerCarryNoBody) {
  // Each answer is followed by a GET on the same connection: a body sent after a HEAD answer
  // would be read as the start of the next response.
  const std::string local = "127.0.0.1:" + std::to_string(server_.port());
  // The host is checked before the route: `/nothing` with a foreign host gives 403, and only with
  // the local host does it give 404. The lengths are bytes, not characters: the French text has 22
  // characters but takes 24 bytes in UTF-8, because each accented letter takes two.
  const std::array cases{
      HeadRefusalCase{"foreign host", "/api/tracks", "example.com", 403,
                      std::string("Hôte non local refusé.").size()},
      HeadRefusalCase{"foreign host on a path without a route", "/nothing", "example.com", 403,
                      std::string("Hôte non local refusé.").size()},
      HeadRefusalCase{"path parameter that is not UTF-8", "/api/tracks/%FF", local, 400,
                      std::string("Invalid URL: path parameter `id` is not valid UTF-8 once "
                                  "percent-decoded")
                          .size()},
      HeadRefusalCase{"no route", "/nothing", local, 404, 0},
      HeadRefusalCase{"no GET on the route", "/api/tracks/merge", local, 405, 0},
  };
  for (const HeadRefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each row, so bytes left over by one row cannot disturb another.
    RawConnection connection(server_.port());
    ASSERT_TRUE(connection.send(request_text("HEAD", c.target, {"Host: " + c.host})));
    RawResponse head = connection.read_response(/*head=*/true);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(c.length));
    // Uses the local host whatever the row sent, so this request must succeed if the connection is
    // still usable after the refusal.
    ASSERT_TRUE(connection.send(request_text("GET", "/api/tracks", {host_line()})));
    RawResponse next = connection.read_response();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "list_tracks GET  body=0");
  }
}

TEST_F(RouterTest, HeadBodyRefusalsCarryNoBodyBeforeClosing) {
  // A body the request announces but the route refuses is left unread, so the connection closes
  // after the answer; no byte of the refusal's text may come before the end.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string sent_body;
    int status;
  };
  // The first row announces one byte too many and sends no body, so the answer has to come from
  // the header alone. In the second, "zz" stands where a chunk size in hexadecimal digits is
  // required.
  const std::vector<Case> cases{
      {"declared length over the limit",
       {"Content-Length: " + std::to_string(kDefaultBodyLimit + 1)},
       "",
       413},
      {"malformed chunked body", {"Transfer-Encoding: chunked"}, "zz\r\nabc\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server_.port());
    std::vector<std::string> headers = c.headers;
    // The row's headers are copied first because the cases are const, and the Host line is added
    // here because it depends on the port.
    headers.insert(headers.begin(), host_line());
    ASSERT_TRUE(connection.send(request_text("HEAD", "/api/tracks", headers, c.sent_body)));
    RawResponse head = connection.read_response(/*head=*/true);
    EXPECT_EQ(head.status, c.status);
    // Only the presence of the length is checked. A HEAD answer may announce the size of the text
    // it leaves out.
    EXPECT_TRUE(head.header("Content-Length").has_value());
    EXPECT_TRUE(connection.closed_by_server());
  }
}

TEST_F(RouterTest, ConstantBodiesAreSentWholeAndHeadGivesTheirLength) {
  RawConnection connection(server_.port());
  ASSERT_TRUE(connection.send(request_text("GET", "/constant", {host_line()})));
  RawResponse get = connection.read_response();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("Content-Type"), "application/x-protobuf");
  // Compares all 12 bytes: three control or non-ASCII bytes and the nine of " constant". A body
  // handled as a C string would stop at the NUL after its first byte.
  EXPECT_EQ(get.body, kConstantBytes);
  ASSERT_TRUE(connection.send(request_text("HEAD", "/constant", {host_line()})));
  RawResponse head = connection.read_response(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(kConstantBytes.size()));
  // A body wrongly sent after the HEAD answer would be read here as the start of this response.
  ASSERT_TRUE(connection.send(request_text("GET", "/api/tracks", {host_line()})));
  EXPECT_EQ(connection.read_response().body, "list_tracks GET  body=0");
}

TEST_F(RouterTest, KeepsTheConnectionAcrossRequestsWithBodies) {
  RawConnection connection(server_.port());
  // Several rounds on one connection show that exactly the five declared bytes are consumed each
  // time. A byte left unread would become the start of the next request and spoil it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(connection.send(
        request_text("POST", "/api/tracks", {host_line(), "Content-Length: 5"}, "hello")));
    RawResponse r = connection.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "post_track POST  body=5");
  }
  // A 404 without a body keeps the connection too.
  ASSERT_TRUE(connection.send(request_text("GET", "/nothing", {host_line()})));
  EXPECT_EQ(connection.read_response().status, 404);
  // The 404 alone does not show that the connection was kept; a further answer on it does.
  ASSERT_TRUE(connection.send(request_text("GET", "/api/tracks", {host_line()})));
  EXPECT_EQ(connection.read_response().status, 200);
}

// Shared by the test of accepted lengths and the test of refused ones. The length is the value put
// in Content-Length, whether or not a body of that size follows.
struct LimitCase {
  const char* name;
  const char* target;
  std::size_t length;
  bool accepted;
};

TEST_F(RouterTest, BodiesUpToTheRouteLimitReachTheHandler) {
  // The limit is inclusive: a body of exactly that many bytes is accepted, and the next test shows
  // that one more is refused.
  const std::array cases{
      LimitCase{"default limit exactly", "/api/tracks", kDefaultBodyLimit, true},
      LimitCase{"relay limit exactly", "/api/v1/missions", kRelayBodyLimit, true},
      LimitCase{"default limit on a parameter route", "/api/v1/profiles/P-1/avatar",
                kDefaultBodyLimit, true},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server_.port());
    std::string body(c.length, 'x');
    ASSERT_TRUE(connection.send(request_text(
        "POST", c.target, {host_line(), "Content-Length: " + std::to_string(c.length)}, body)));
    RawResponse r = connection.read_response();
    EXPECT_EQ(r.status, 200);
    // Only the end of the report is compared, because the route name and parameters before it
    // differ from row to row.
    EXPECT_TRUE(r.body.ends_with("body=" + std::to_string(c.length))) << r.body;
  }
}

TEST_F(RouterTest, DeclaredLengthOverTheLimitIsRefusedBeforeReading) {
  // The avatar row guards the separation of the limits. Its path lies under `/api/v1/profiles`,
  // which is a relay route with the larger limit, yet one byte over the default must be refused
  // there.
  const std::array cases{
      LimitCase{"default limit plus one", "/api/tracks", kDefaultBodyLimit + 1, false},
      LimitCase{"relay limit plus one", "/api/v1/missions", kRelayBodyLimit + 1, false},
      LimitCase{"relay limit does not reach other routes", "/api/v1/profiles/P-1/avatar",
                kDefaultBodyLimit + 1, false},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server_.port());
    // Only the header is sent: an answer proves the server did not wait for the body.
    ASSERT_TRUE(connection.send(request_text(
        "POST", c.target, {host_line(), "Content-Length: " + std::to_string(c.length)})));
    RawResponse r = connection.read_response();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    // The announced body has not been read, so the server could not tell where a next request
    // starts. It says that it will close, and then does so.
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(connection.closed_by_server());
  }
}

TEST_F(RouterTest, RefusalReachesAClientThatSendsTheWholeBodyAnyway) {
  // A browser writes its whole body before reading; the answer must not be lost to a reset.
  RawConnection connection(server_.port());
  const std::size_t length = 20'000'000;
  // The send itself must succeed, so the server has to go on accepting bytes after it has decided
  // to refuse. Closing a TCP socket that still holds unread data can send a reset, and a reset can
  // make the client lose an answer it has already received.
  EXPECT_TRUE(connection.send(request_text(
      "POST", "/api/tracks", {host_line(), "Content-Length: " + std::to_string(length)},
      std::string(length, 'x'))));
  RawResponse r = connection.read_response();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
}

// Frames a body for "Transfer-Encoding: chunked": each piece is its size in hexadecimal, a line
// end, the bytes and another line end. "hello" in chunks of 2 gives pieces of 2, 2 and 1 bytes and
// then the closing chunk. An empty body gives the closing chunk alone. The chunk size must be
// above zero, or the loop would not advance.
std::string chunked(const std::string& body, std::size_t chunk_size) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += chunk_size) {
    // The last piece may be shorter: with 5 bytes and chunks of 2, the step at 4 takes min(2, 1) =
    // 1.
    std::size_t n = std::min(chunk_size, body.size() - at);
    char size_line[32];
    // Chunk sizes are hexadecimal, so 100,000 is written as 186a0. With a 64-bit size the line
    // needs at most 16 digits, the line end and the closing NUL, well within the 32 bytes.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    out += size_line;
    out.append(body, at, n);
    out += "\r\n";
  }
  // A chunk of size zero ends the body, and the empty line after it says that no trailer fields
  // follow.
  return out + "0\r\n\r\n";
}

TEST_F(RouterTest, ChunkedBodiesAreHeldToTheSameLimit) {
  {
    // Each block has its own scope, so its trace and its connection end before the next block
    // starts.
    SCOPED_TRACE("within the limit");
    RawConnection connection(server_.port());
    ASSERT_TRUE(connection.send(
        request_text("POST", "/api/tracks", {host_line(), "Transfer-Encoding: chunked"},
                     chunked(std::string(kDefaultBodyLimit, 'x'), 100'000))));
    RawResponse r = connection.read_response();
    EXPECT_EQ(r.status, 200);
    // The limit counts the decoded bytes. The size lines and line ends make the transfer longer
    // than the limit, and it is still accepted.
    EXPECT_EQ(r.body, "post_track POST  body=" + std::to_string(kDefaultBodyLimit));
  }
  {
    SCOPED_TRACE("one byte over");
    RawConnection connection(server_.port());
    // The server may answer and close before every byte is sent: the send result is not checked.
    (void)connection.send(request_text("POST", "/api/tracks",
                                       {host_line(), "Transfer-Encoding: chunked"},
                                       chunked(std::string(kDefaultBodyLimit + 1, 'x'), 100'000)));
    RawResponse r = connection.read_response();
    // A chunked request declares no total length, so the excess can be found only while the chunks
    // are read, unlike the refusal by Content-Length above.
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  }
}

TEST_F(RouterTest, MalformedChunkedBodyIsABadRequest) {
  RawConnection connection(server_.port());
  ASSERT_TRUE(connection.send(request_text(
      "POST", "/api/tracks", {host_line(), "Transfer-Encoding: chunked"}, "zz\r\nabc\r\n")));
  RawResponse r = connection.read_response();
  EXPECT_EQ(r.status, 400);
  // Only the fixed start of the text is compared; the rest, which tells the reason, is left open
  // and printed if the check fails.
  EXPECT_TRUE(r.body.starts_with("Failed to buffer the request body: ")) << r.body;
  // After a broken chunk the end of the body cannot be found, so the connection cannot be used for
  // another request.
  EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(RouterTest, ExpectContinueGetsTheGoAheadBeforeTheBody) {
  RawConnection connection(server_.port());
  // Sends the header alone. The three announced bytes are held back until the interim answer has
  // come, so a server that waited for them first would leave both sides waiting.
  ASSERT_TRUE(connection.send(request_text(
      "POST", "/api/tracks", {host_line(), "Content-Length: 3", "Expect: 100-continue"})));
  // The interim answer comes first; the client then sends the body.
  EXPECT_EQ(connection.read_response().status, 100);
  // Raw body bytes without a new header: they complete the request already under way and match its
  // declared length of 3.
  ASSERT_TRUE(connection.send("abc"));
  RawResponse r = connection.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "post_track POST  body=3");
}

// Needs no server: the checks are made when the Router is built, so a bad table fails there and
// not at the first request that meets it.
TEST(RouterTable, RefusesTablesThatCannotWork) {
  auto handler = [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> { co_return empty(204); };
  struct BadTable {
    const char* name;
    std::vector<Route> rows;
  };
  std::vector<BadTable> cases;
  cases.push_back(
      {"same method twice", {route("GET", "/a", handler), route("GET", "/a", handler)}});
  // The methods differ, so this is not a duplicate route. The two rows clash because the same
  // segment would have two names, "id" and "name".
  cases.push_back({"same shape, other names",
                   {route("GET", "/a/{id}", handler), route("POST", "/a/{name}", handler)}});
  // A wildcard takes all that is left of the path, slashes included, so a segment after it could
  // not be matched.
  cases.push_back({"wildcard not last", {route("GET", "/a/{*rest}/b", handler)}});
  cases.push_back({"no leading slash", {route("GET", "a", handler)}});
  cases.push_back({"unnamed parameter", {route("GET", "/a/{}", handler)}});
  // A default-constructed Handler holds nothing to call, though the pattern and the method are
  // fine.
  cases.push_back({"no handler", {route("GET", "/a", Handler())}});
  // Not const, because each row's routes are moved into the Router being built. They are not used
  // again afterwards.
  for (BadTable& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(Router(std::move(c.rows)), std::invalid_argument);
  }
}

}  // namespace
}  // namespace kestrav
