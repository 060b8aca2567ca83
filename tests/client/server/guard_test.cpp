// The local-origin guard in front of the served router: Host and Origin rules, refusal texts, and
// refusal before route matching, method checks and body reading.
#include "client/server/guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/server/http_test_support.h"
#include "client/server/router.h"

namespace kestrav {
namespace {

using testing::RawConnection;
using testing::RawResponse;
using testing::request_text;
using testing::TestServer;

// These are compared with whole bodies, so they must match the guard's texts byte for byte. Which
// of the two comes back tells which rule refused the request.
constexpr const char* kHostRefusal = "Hôte non local refusé.";
constexpr const char* kOriginRefusal = "Origine étrangère refusée.";

// Both routes share one path, so a DELETE there meets a known path with a wrong method and gets
// 405 instead of 404, and the POST gives the oversized body a route to be measured against.
Router guarded_router() {
  std::vector<Route> table;
  table.push_back(route(
      "GET", "/api/tracks",
      [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> { co_return json_response("[]"); }));
  table.push_back(
      route("POST", "/api/tracks",
            [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> { co_return empty(201); }));
  return Router(std::move(table));
}

// Headers are held as whole lines so that a case can leave one out, repeat it, or vary the case of
// its name.
struct GuardCase {
  const char* name;
  std::vector<std::string> header_lines;  // Host and Origin lines as sent ("missing" = no line)
  const char* refusal;                    // nullptr when admitted
};

std::vector<GuardCase> guard_cases() {
  return {
      {"loopback address with port, no origin", {"Host: 127.0.0.1:8080"}, nullptr},
      {"localhost with its own origin",
       {"Host: localhost:8080", "Origin: http://localhost:8080"},
       nullptr},
      {"IPv6 loopback with its own origin",
       {"Host: [::1]:8080", "Origin: http://[::1]:8080"},
       nullptr},
      {"IPv6 loopback without port", {"Host: [::1]"}, nullptr},
      {"localhost without port, own origin",
       {"Host: localhost", "Origin: http://localhost"},
       nullptr},
      {"colon without digits", {"Host: 127.0.0.1:"}, nullptr},
      {"neither header", {}, nullptr},
      {"origin not visible ASCII counts as absent",
       {"Host: 127.0.0.1:8080", "Origin: http://\xC3\xA9vil.example"},
       nullptr},
      {"host not visible ASCII counts as absent", {"Host: \xC3\xA9vil.example"}, nullptr},
      {"header names ignore case", {"host: localhost:1", "ORIGIN: http://localhost:1"}, nullptr},
      {"first Host value counts", {"Host: localhost", "Host: evil.example"}, nullptr},
      {"origin with unreadable host",
       {"Host: \xC3\xA9vil.example", "Origin: http://127.0.0.1:8080"},
       kOriginRefusal},
      {"origin without host", {"Origin: http://127.0.0.1:8080"}, kOriginRefusal},
      {"origin names another local host",
       {"Host: 127.0.0.1:8080", "Origin: http://localhost:8080"},
       kOriginRefusal},
      {"origin adds a port", {"Host: localhost", "Origin: http://localhost:8080"}, kOriginRefusal},
      {"origin with trailing slash",
       {"Host: 127.0.0.1:8080", "Origin: http://127.0.0.1:8080/"},
       kOriginRefusal},
      {"origin over https",
       {"Host: 127.0.0.1:8080", "Origin: https://127.0.0.1:8080"},
       kOriginRefusal},
      {"opaque origin", {"Host: 127.0.0.1:8080", "Origin: null"}, kOriginRefusal},
      {"empty origin", {"Host: 127.0.0.1:8080", "Origin:"}, kOriginRefusal},
      {"origin differs in case",
       {"Host: localhost:8080", "Origin: http://LOCALHOST:8080"},
       kOriginRefusal},
      {"host in capitals", {"Host: LOCALHOST:8080"}, kHostRefusal},
      {"any-address host", {"Host: 0.0.0.0:8080"}, kHostRefusal},
      {"domain name", {"Host: example.com"}, kHostRefusal},
      {"localhost as a prefix", {"Host: localhost.example.com:8080"}, kHostRefusal},
      {"IPv6 loopback without brackets", {"Host: ::1"}, kHostRefusal},
      {"port with a letter", {"Host: 127.0.0.1:80a"}, kHostRefusal},
      {"two ports", {"Host: 127.0.0.1:80:80"}, kHostRefusal},
      {"empty host", {"Host:"}, kHostRefusal},
      {"foreign host with its own origin",
       {"Host: evil.example:8080", "Origin: http://evil.example:8080"},
       kHostRefusal},
  };
}

// Each case is sent to a routed path, an unrouted one, a method the route lacks and a body over
// the limit: the guard answers before any of them is considered.
TEST(LocalOriginGuard, RefusesForeignHostsAndOriginsBeforeRouting) {
  TestServer server(guarded_router());
  struct Probe {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::string> extra_lines;
    int admitted_status;
  };
  // The last column applies only when the guard lets the request through. The final probe
  // announces 3000000 bytes and sends none, so its 413 must come from the declared length, without
  // waiting for the body.
  const std::vector<Probe> probes = {
      {"routed", "GET", "/api/tracks", {}, 200},
      {"unrouted", "GET", "/nothing", {}, 404},
      {"method not allowed", "DELETE", "/api/tracks", {}, 405},
      {"body over the limit, not sent",
       "POST",
       "/api/tracks",
       {"Content-Type: application/json", "Content-Length: 3000000"},
       413},
  };
  for (const GuardCase& c : guard_cases()) {
    for (const Probe& p : probes) {
      SCOPED_TRACE(std::string(c.name) + " / " + p.name);
      // Works on a copy, because the same case is used again for the next probe.
      std::vector<std::string> lines = c.header_lines;
      lines.insert(lines.end(), p.extra_lines.begin(), p.extra_lines.end());
      // Each pair gets its own connection: after the probe with an unsent body, the bytes of a
      // following request could be taken for that body.
      RawConnection connection(server.port());
      ASSERT_TRUE(connection.send(request_text(p.method, p.target, lines)));
      RawResponse r = connection.read_response();
      // The same 403 is expected from all four probes, which is what proves the order: a foreign
      // Host on "/nothing" must not give 404, nor the oversized body 413.
      if (c.refusal) {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, c.refusal);
      } else {
        EXPECT_EQ(r.status, p.admitted_status);
        EXPECT_NE(r.body, kHostRefusal);
      }
    }
  }
}

// Checks the decision on its own first, then the guard wrapped around a handler, using an Origin
// that matches its Host.
TEST(LocalOriginGuard, AdmittedResponsePassesUnchanged) {
  HttpRequest request;
  request.method = "GET";
  request.headers = {{"Host", "localhost:1234"}, {"Origin", "http://localhost:1234"}};
  EXPECT_FALSE(local_origin_refusal(request).has_value());
  // The status and the custom header are unlike anything in the guard's own refusals, so finding
  // them in the result shows that the handler's answer came through.
  HttpResponse inner{418, {{"X-Custom", "kept"}, {"Content-Type", "application/json"}}, "{}"};
  HttpResponse out;
  boost::asio::io_context io;
  // This only queues the coroutine; it runs inside io.run(), which returns once no work is left.
  // The locals captured by reference are therefore still alive, and out is filled before the
  // checks. An exception would be dropped by detached and show up only as failed checks.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The handler returns a copy of inner, which stays intact for the comparison after the
        // run.
        out = co_await local_origin_guard(
            request,
            [&](HttpRequest&) -> boost::asio::awaitable<HttpResponse> { co_return inner; });
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(out.status, 418);
  // Comparing the whole lists also catches a header that was added or moved.
  EXPECT_EQ(out.headers, inner.headers);
  EXPECT_EQ(out.body, "{}");
}

}  // namespace
}  // namespace kestrav
