// The pace a request body must keep: a body that comes too slowly is answered 408 and closed,
// while bodies that come at once, however large, or steadily for longer than the grace reach
// their handler untouched.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/server/http_test_support.h"
#include "client/server/router.h"

namespace kestrav {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawResponse;
using testing::request_text;
using testing::TestServer;

// "/body" and its twin under the relay's larger limit answer the length of the body they got.
Router body_router() {
  auto length = [](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
    co_return text_response(200, "body=" + std::to_string(request.body.size()));
  };
  std::vector<Route> table;
  table.push_back(route("POST", "/body", length));
  std::vector<Route> relay;
  relay.push_back(route("POST", "/relay/body", length));
  set_body_limit(relay, kRelayBodyLimit);
  append_routes(table, std::move(relay));
  return Router(std::move(table));
}

std::string chunk(const std::string& bytes) {
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
  return size_line + bytes + "\r\n";
}

class BodyPaceTest : public ::testing::Test {
 protected:
  TestServer server_{body_router()};

  std::string head(const std::string& target, const std::string& framing) const {
    return request_text("POST", target,
                        {"Host: 127.0.0.1:" + std::to_string(server_.port()), framing});
  }
};

TEST_F(BodyPaceTest, ABodyThatComesTooSlowlyIsAnswered408AndClosed) {
  // Each case sends its opening, then its drip once a second. None keeps up the pace, however it
  // starts; without the pace the server waits for their bodies for the whole read limit.
  struct Case {
    const char* name;
    std::string opening;
    std::string drip;
  };
  const std::string million = "Content-Length: 1000000";
  const std::array cases{
      Case{"nothing after the head", head("/body", million), ""},
      Case{"one byte a second", head("/body", million), "x"},
      Case{"a burst worth minutes at the minimum pace, then one byte a second",
           head("/body", million) + std::string(200'000, 'x'), "x"},
      Case{"one chunk of one byte a second", head("/body", "Transfer-Encoding: chunked"),
           chunk("x")},
  };
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (const Case& c : cases) {
    connections.push_back(std::make_unique<RawConnection>(server_.port(), 20));
    ASSERT_TRUE(connections.back()->send(c.opening));
  }
  // Drips until every connection has an answer waiting, for twice the read limit at most.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  for (bool all_answered = false; !all_answered && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(1s);
    all_answered = true;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (connections[i]->has_bytes_waiting()) continue;
      all_answered = false;
      if (!cases[i].drip.empty()) (void)connections[i]->send(cases[i].drip);
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    RawResponse r = connections[i]->read_response();
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Failed to buffer the request body: the body came too slowly");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(connections[i]->closed_by_server());
  }
}

TEST_F(BodyPaceTest, BodiesThatKeepUpReachTheirHandler) {
  struct Case {
    const char* name;
    std::string target;
    std::string framing;
    std::vector<std::string> pieces;  // sent a quarter of a second apart
    std::size_t length;
  };
  const std::string photo(kRelayBodyLimit, 'p');
  // 4 KiB every quarter of a second for eight seconds: longer than the grace for the first bytes,
  // at sixteen times the minimum pace.
  const std::vector<std::string> steady(32, std::string(4096, 's'));
  std::vector<std::string> steady_chunks;
  for (const std::string& piece : steady) steady_chunks.push_back(chunk(piece));
  steady_chunks.push_back("0\r\n\r\n");
  const std::array cases{
      Case{"the largest body a route takes, at once",
           "/relay/body",
           "Content-Length: " + std::to_string(photo.size()),
           {photo},
           photo.size()},
      Case{"the default limit in chunks, at once",
           "/body",
           "Transfer-Encoding: chunked",
           {chunk(std::string(kDefaultBodyLimit, 'c')) + "0\r\n\r\n"},
           kDefaultBodyLimit},
      Case{"steady pieces", "/body", "Content-Length: " + std::to_string(32 * 4096), steady,
           32 * 4096},
      Case{"steady chunks", "/body", "Transfer-Encoding: chunked", steady_chunks, 32 * 4096},
  };
  // The cases run side by side: each sends its i-th piece at the i-th quarter of a second.
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (const Case& c : cases) {
    connections.push_back(std::make_unique<RawConnection>(server_.port()));
    ASSERT_TRUE(connections.back()->send(head(c.target, c.framing)));
  }
  for (std::size_t i = 0; i < steady_chunks.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(250ms);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      SCOPED_TRACE(cases[k].name);
      if (i < cases[k].pieces.size()) {
        ASSERT_TRUE(connections[k]->send(cases[k].pieces[i]));
      }
    }
  }
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    RawResponse r = connections[k]->read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "body=" + std::to_string(cases[k].length));
    // The connection stays open for the next request.
    ASSERT_TRUE(connections[k]->send(head("/body", "Content-Length: 2") + "ok"));
    EXPECT_EQ(connections[k]->read_response().body, "body=2");
  }
}

}  // namespace
}  // namespace kestrav
