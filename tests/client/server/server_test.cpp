// The connections the server holds: at its bound, the connections that have waited longest for
// their client (a request head, the rest of a body) are closed to make room, never one whose
// request is being answered, and a new connection waits when every held one is busy. Out of
// descriptors, an idle one makes room too.
#include "client/server/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/server/http_test_support.h"

namespace kestrav {
namespace {

using testing::RawConnection;
using testing::request_text;
using testing::TestServer;

constexpr auto kSlowAnswer = std::chrono::seconds(1);

// A gate that "/held" requests wait at until the test opens it: their connections stay busy
// answering for as long as a test needs, whatever the machine's pace.
class Gate {
 public:
  boost::asio::awaitable<void> pass() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      if (open_) co_return;
      waiting_.push_back(&timer);
    }
    // Ends when open() cancels the wait.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    // Each timer belongs to its connection's strand: it is cancelled there.
    for (boost::asio::steady_timer* timer : waiting_) {
      boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    waiting_.clear();
  }

 private:
  std::mutex mutex_;
  bool open_ = false;
  std::vector<boost::asio::steady_timer*> waiting_;
};

// "/fast" answers at once, "/slow" after kSlowAnswer, "/held" once the gate opens, "/body" with
// the length of its body; `answering` counts the slow and held requests under way.
Router timed_router(std::shared_ptr<std::atomic<int>> answering, std::shared_ptr<Gate> gate) {
  std::vector<Route> table;
  table.push_back(route("GET", "/fast", [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
    co_return text_response(200, "fast");
  }));
  table.push_back(
      route("POST", "/body", [](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
        co_return text_response(200, "body=" + std::to_string(request.body.size()));
      }));
  table.push_back(
      route("GET", "/slow", [answering](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
        ++*answering;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kSlowAnswer);
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return text_response(200, "slow");
      }));
  table.push_back(route("GET", "/held",
                        [answering, gate](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
                          ++*answering;
                          co_await gate->pass();
                          co_return text_response(200, "held");
                        }));
  return Router(std::move(table));
}

class HeldConnectionsTest : public ::testing::Test {
 protected:
  void serve(std::size_t max_connections) {
    server_ = std::make_unique<TestServer>(timed_router(answering_, gate_), max_connections);
  }
  // Waits until `count` slow or held requests have had their heads read and are being answered.
  void await_answering(int count) {
    while (*answering_ < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string request(const std::string& target) const {
    return request_text("GET", target, {"Host: 127.0.0.1:" + std::to_string(server_->port())});
  }
  // A kept-alive connection that has had one answer. The server makes it wait for its next
  // request head once it has resumed after writing the answer, which may be after its client has
  // read it: what else happens meanwhile may wait longer in the server's eyes.
  std::unique_ptr<RawConnection> answered_once() {
    auto connection = std::make_unique<RawConnection>(server_->port());
    EXPECT_TRUE(connection->send(request("/fast")));
    EXPECT_EQ(connection->read_response().status, 200);
    return connection;
  }

  std::shared_ptr<std::atomic<int>> answering_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<TestServer> server_;
};

TEST_F(HeldConnectionsTest, OverTheBoundTheLongestWaitingConnectionsAreClosedFirst) {
  serve(4);
  // Connections that have sent nothing yet: the server takes them in the order they came, so
  // their waits are ordered whatever the machine's load (a kept-alive connection waits again
  // only once the server has resumed after its answer, which its client may already have read).
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawConnection>(server_->port()));

  // Two newcomers are served, and stay: each closes the connection that had waited longest.
  std::vector<std::unique_ptr<RawConnection>> newcomers;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    newcomers.push_back(answered_once());
    EXPECT_TRUE(held[i]->closed_by_server());
  }
  // The other waiting connections were kept.
  for (int i = 2; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(held[i]->send(request("/fast")));
    EXPECT_EQ(held[i]->read_response().body, "fast");
  }
}

// The busy connection is held at the gate until the end, so however late the server takes the
// others in, it is still being answered.
TEST_F(HeldConnectionsTest, AConnectionPartWayThroughItsHeadIsClosedBeforeOneBeingAnswered) {
  serve(2);
  RawConnection busy(server_->port());
  ASSERT_TRUE(busy.send(request("/held")));
  await_answering(1);
  RawConnection half_head(server_->port());
  ASSERT_TRUE(half_head.send("GET /fast HTTP/1.1\r\nHo"));

  RawConnection newcomer(server_->port());
  ASSERT_TRUE(newcomer.send(request("/fast")));
  EXPECT_EQ(newcomer.read_response().body, "fast");
  EXPECT_TRUE(half_head.closed_by_server());
  gate_->open();
  EXPECT_EQ(busy.read_response().body, "held");
}

TEST_F(HeldConnectionsTest, WhenEveryHeldConnectionIsBusyANewOneWaitsForAnAnswerToEnd) {
  serve(2);
  RawConnection first(server_->port());
  RawConnection second(server_->port());
  ASSERT_TRUE(first.send(request("/slow")));
  ASSERT_TRUE(second.send(request("/slow")));
  await_answering(2);

  RawConnection newcomer(server_->port());
  ASSERT_TRUE(newcomer.send(request("/fast")));
  EXPECT_EQ(newcomer.read_response().body, "fast");
  // The newcomer was taken in only once a slow answer had been sent: one is already here.
  EXPECT_TRUE(first.has_bytes_waiting() || second.has_bytes_waiting());
  EXPECT_EQ(first.read_response().body, "slow");
  EXPECT_EQ(second.read_response().body, "slow");
}

// A connection whose request head has come and whose body has not makes room as an idle one
// does; the other held connection is being answered, so without that the newcomer would wait for
// the body to come or to run out of time. Its "100 Continue" shows that the server has read its
// head: it waits for its body, or is about to, and accepting then waits for it to.
TEST_F(HeldConnectionsTest, AConnectionWaitingForItsBodyMakesRoomLikeAnIdleOne) {
  serve(2);
  RawConnection busy(server_->port());
  ASSERT_TRUE(busy.send(request("/held")));
  await_answering(1);
  RawConnection stopped(server_->port());
  ASSERT_TRUE(stopped.send(request_text("POST", "/body",
                                        {"Host: 127.0.0.1:" + std::to_string(server_->port()),
                                         "Content-Length: 8192", "Expect: 100-continue"})));
  ASSERT_EQ(stopped.read_response().status, 100);
  ASSERT_TRUE(stopped.send(std::string(100, 'x')));

  RawConnection newcomer(server_->port());
  ASSERT_TRUE(newcomer.send(request("/fast")));
  EXPECT_EQ(newcomer.read_response().body, "fast");
  // Closed without an answer, as an idle connection is.
  EXPECT_TRUE(stopped.closed_by_server());
  gate_->open();
  EXPECT_EQ(busy.read_response().body, "held");
}

// Whether the sanitizers' checks run in this build: UBSan's type check opens a pipe to probe
// memory, and with no descriptor left it reports sound objects.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRAV_CHECKS_NEED_DESCRIPTORS
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESTRAV_CHECKS_NEED_DESCRIPTORS
#endif

// The process runs out of descriptors below the server's bound: the accept that fails makes the
// connection idle longest give its descriptor up, and the next accept takes the newcomer in.
TEST_F(HeldConnectionsTest, OutOfDescriptorsAnIdleConnectionMakesWayForTheNextOne) {
#ifdef KESTRAV_CHECKS_NEED_DESCRIPTORS
  GTEST_SKIP() << "the sanitizers' own checks need descriptors; the plain build runs this test";
#endif
  serve(4096);
  // Connections that send nothing wait in the order the server took them in, which is the order
  // they came; the answer on the last one shows the others were taken in before the limit falls.
  // (Kept-alive connections would have no known order: each waits again only once the server has
  // resumed after its answer, which its client may already have read.)
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<RawConnection>(server_->port()));
  idle.push_back(answered_once());

  // The soft limit leaves one descriptor, which the newcomer's own socket takes.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::optional<std::string> outcome;
  {
    RawConnection newcomer(server_->port());
    testing::RawResponse response;
    if (!newcomer.send(request("/fast"))) outcome = "not sent";
    if (!outcome) outcome = newcomer.read(response);
    if (!outcome && response.body != "fast") outcome = "answered " + response.body;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(outcome, std::nullopt);
  EXPECT_TRUE(idle[0]->closed_by_server());
  // One descriptor was missing, and only one connection gave its own up.
  for (std::size_t i = 1; i < idle.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(idle[i]->send(request("/fast")));
    EXPECT_EQ(idle[i]->read_response().body, "fast");
  }
}

}  // namespace
}  // namespace kestrav
