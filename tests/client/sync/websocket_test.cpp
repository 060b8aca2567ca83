#include "client/sync/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "client/net/tls.h"
#include "client/sync/link.h"
#include "client/sync/sync_test_support.h"
#include "fake_cop/fake_cop.h"
#include "records/server_message.h"
#include "support/runtime.h"
#include "support/silent_names.h"

namespace kestrav {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::kClosed;
using testing::FakeCop;

// Takes items until the link's last one and gives the error that ends a session on it.
asio::awaitable<Error> last_item(FrameQueue& queue) {
  for (;;) {
    IncomingFrame item = co_await queue.next();
    if (item.kind == IncomingFrame::Kind::closed || item.kind == IncomingFrame::Kind::failed) {
      co_return link_end_error(std::move(item));
    }
  }
}

class WebSocketLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new FakeCop(); }
  static void TearDownTestSuite() { delete peer_; }

  void SetUp() override {
    peer_->reset();
    peer_->add_user("op", "pw", "tok-A1", testing::fake_profile_json("U1", "op"));
  }

  // The link to url, once the peer holds it open.
  std::unique_ptr<WebSocketLink> open(const std::string& url) {
    auto tls = build_tls_config(TrustSources{{peer_->ca_file()}, {}});
    EXPECT_TRUE(tls.ok());
    auto link = runtime_.run(WebSocketLink::open(url + "?token=tok-A1", *tls, 10s));
    if (!link.ok()) {
      ADD_FAILURE() << link.error().chain();
      return nullptr;
    }
    EXPECT_TRUE(FakeCop::wait_until([] { return peer_->frames().open == 1; }));
    return std::move(link).value();
  }

  // Reads the link to its last item: what ends a session on it.
  Error end_of(WebSocketLink& link) {
    return runtime_.run([&]() -> asio::awaitable<Error> {
      FrameQueue queue;
      auto ended = co_await (link.read_into(queue) || last_item(queue));
      co_return std::get<1>(std::move(ended));
    }());
  }

  struct Way {
    const char* name;
    std::string url;
  };
  std::vector<Way> ways() const { return {{"ws", peer_->ws_url()}, {"wss", peer_->wss_url()}}; }

  static FakeCop* peer_;
  test::Runtime runtime_{1};
};
FakeCop* WebSocketLinkTest::peer_ = nullptr;

// A host name is looked up and the certificate checked against it: a name that reaches the server
// but that its certificate does not carry opens the link over TCP and is refused over TLS.
TEST_F(WebSocketLinkTest, AHostNameIsLookedUp) {
  if (!test::in_silent_names_child()) return test::run_with_silent_names(60s);
  struct Case {
    const char* name;
    std::string url;
    const char* host;
    bool opens;
  };
  const Case cases[] = {
      {"ws localhost", peer_->ws_url(), "localhost", true},
      {"wss localhost", peer_->wss_url(), "localhost", true},
      {"ws uncertified", peer_->ws_url(), test::kUncertifiedName, true},
      {"wss uncertified", peer_->wss_url(), test::kUncertifiedName, false},
  };
  auto tls = build_tls_config(TrustSources{{peer_->ca_file()}, {}});
  ASSERT_TRUE(tls.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = c.url;
    url.replace(url.find("127.0.0.1"), 9, c.host);
    if (c.opens) {
      EXPECT_NE(open(url), nullptr);
      peer_->ws_drop();
      ASSERT_TRUE(FakeCop::wait_until([] { return peer_->frames().open == 0; }));
    } else {
      auto link = runtime_.run(WebSocketLink::open(url + "?token=tok-A1", *tls, 10s));
      ASSERT_FALSE(link.ok());
      EXPECT_NE(link.error().message().find("certificate verify failed"), std::string::npos)
          << link.error().message();
      EXPECT_EQ(peer_->frames().open, 0);
    }
  }
}

// With a name server that never answers, the opening ends at its limit, the look-up included.
TEST_F(WebSocketLinkTest, ALookUpThatNeverAnswersEndsAtTheOpeningsLimit) {
  if (!test::in_silent_names_child()) return test::run_with_silent_names(60s);
  std::string url = peer_->ws_url();
  url.replace(url.find("127.0.0.1"), 9, test::kSilentName);
  auto start = std::chrono::steady_clock::now();
  auto link = runtime_.run(WebSocketLink::open(url + "?token=tok-A1", nullptr, 2s));
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message(), "The socket was closed due to a timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Servers often cut or reset the connection right after their close frame, over TLS without its
// close_notify: the link still ends as closed by the server.
TEST_F(WebSocketLinkTest, ACloseFrameEndsTheLinkAsClosedWhateverTheConnectionDoesNext) {
  for (const Way& way : ways()) {
    for (bool reset : {false, true}) {
      SCOPED_TRACE(std::string(way.name) + (reset ? " reset" : " cut"));
      auto link = open(way.url);
      ASSERT_NE(link, nullptr);
      peer_->ws_close_then_cut(reset);
      EXPECT_EQ(end_of(*link).message(), kClosed);
    }
  }
}

// A send that meets the reset connection before the reader has taken the close frame: the
// reading half still gives the close frame, not the refused write's error.
TEST_F(WebSocketLinkTest, AFailedSendLeavesTheServersCloseFrameToTheReader) {
  for (const Way& way : ways()) {
    SCOPED_TRACE(way.name);
    auto link = open(way.url);
    ASSERT_NE(link, nullptr);
    peer_->ws_close_then_cut(true);
    ASSERT_TRUE(FakeCop::wait_until([&] { return !runtime_.run(link->send_text("{}")).ok(); }));
    EXPECT_TRUE(link->broken());
    EXPECT_EQ(end_of(*link).message(), kClosed);
  }
}

// The close frame's code reaches the session: a server that refuses a frame over its own size
// limit says so with 1009.
TEST_F(WebSocketLinkTest, TheCodeOfTheServersCloseFrameIsKept) {
  for (const Way& way : ways()) {
    SCOPED_TRACE(way.name);
    auto link = open(way.url);
    ASSERT_NE(link, nullptr);
    peer_->ws_close(1009);
    FrameQueue queue;
    const IncomingFrame end = runtime_.run([&]() -> asio::awaitable<IncomingFrame> {
      auto ended = co_await (link->read_into(queue) || queue.next());
      co_return std::get<1>(std::move(ended));
    }());
    EXPECT_EQ(end.kind, IncomingFrame::Kind::closed);
    EXPECT_EQ(end.close_code, 1009);
    EXPECT_TRUE(end.ended_by_server());
  }
}

// The pong to a ping of the link counts; a pong of the server's own, numbered ahead of the
// link's pings, does not, and is not kept.
TEST_F(WebSocketLinkTest, OnlyThePongToTheLinksOwnPingIsAnAnswer) {
  for (const Way& way : ways()) {
    SCOPED_TRACE(way.name);
    auto link = open(way.url);
    ASSERT_NE(link, nullptr);
    FrameQueue queue;
    runtime_.run([&]() -> asio::awaitable<void> {
      auto exchange = [&]() -> asio::awaitable<void> {
        PingLedger::Ping ping = queue.pings().next_ping();
        EXPECT_TRUE((co_await link->send_ping(ping.payload)).ok());
        co_await queue.pings().next_answer();
        EXPECT_EQ(queue.pings().answered(), 1u);
        // Pushed before ping 2 goes: they come in ahead of its answer, and are dropped.
        peer_->ws_pong_ahead(2);
        peer_->ws_pong("3");
        for (int n = 2; n <= 3; ++n) {
          ping = queue.pings().next_ping();
          EXPECT_TRUE((co_await link->send_ping(ping.payload)).ok());
          co_await queue.pings().next_answer();
          EXPECT_EQ(queue.pings().answered(), static_cast<uint64_t>(n));
        }
      };
      co_await (link->read_into(queue) || exchange());
    }());
    peer_->ws_drop();
    ASSERT_TRUE(FakeCop::wait_until([] { return peer_->frames().open == 0; }));
  }
}

// The reader is cancelled as the session takes a frame behind which a pong has already arrived:
// the WebSocket layer is then between two of its steps, handing itself the pong. The reader still
// ends at once, without waiting for the server's next bytes.
TEST_F(WebSocketLinkTest, AReaderCancelledWhileItTakesAPongEndsAtOnce) {
  for (const Way& way : ways()) {
    SCOPED_TRACE(way.name);
    auto link = open(way.url);
    ASSERT_NE(link, nullptr);
    FrameQueue queue;
    asio::cancellation_signal cancel;
    std::promise<void> reader_ended;
    asio::co_spawn(runtime_.executor(), link->read_into(queue),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) {
                     reader_ended.set_value();
                   }));
    std::promise<void> taken;
    asio::co_spawn(
        runtime_.executor(),
        [&]() -> asio::awaitable<void> {
          IncomingFrame frame = co_await queue.next();
          EXPECT_EQ(frame.text, "hello");
          cancel.emit(asio::cancellation_type::terminal);
        },
        [&](std::exception_ptr) { taken.set_value(); });
    peer_->ws_send_then_pong("hello", "unasked");
    ASSERT_EQ(taken.get_future().wait_for(10s), std::future_status::ready);
    std::future<void> ended = reader_ended.get_future();
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
    // A reader left waiting ends with the connection.
    peer_->ws_drop();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(FakeCop::wait_until([] { return peer_->frames().open == 0; }));
  }
}

// On a narrow path, the bytes of a frame that is still arriving are signs of life before the
// frame is whole.
TEST_F(WebSocketLinkTest, BytesOfAFrameStillArrivingAreSignsOfLife) {
  auto link = open(peer_->wss_url());
  ASSERT_NE(link, nullptr);
  peer_->rate(16 * 1024);
  peer_->ws_send_large(48 * 1024);  // three seconds on this path
  FrameQueue queue;
  std::vector<std::chrono::steady_clock::time_point> heard;
  std::vector<std::chrono::steady_clock::time_point> partway;
  const IncomingFrame first = runtime_.run([&]() -> asio::awaitable<IncomingFrame> {
    auto watch = [&]() -> asio::awaitable<void> {
      for (;;) {
        asio::steady_timer pause(co_await asio::this_coro::executor, 500ms);
        co_await pause.async_wait(asio::use_awaitable);
        heard.push_back(queue.last_heard());
        partway.push_back(queue.partway_until());
      }
    };
    auto taken = co_await (link->read_into(queue) || queue.next() || watch());
    co_return std::get<1>(std::move(taken));
  }());
  EXPECT_EQ(first.text.size(), 48u * 1024);
  ASSERT_GE(heard.size(), 4u);
  // Each half-second while the frame came brought bytes, and the message was partway arrived.
  for (std::size_t i = 1; i + 1 < heard.size(); ++i) {
    EXPECT_GT(heard[i], heard[i - 1]) << i;
    EXPECT_GT(partway[i], partway[i - 1]) << i;
  }
  const auto done = queue.partway_until();
  EXPECT_LE(done, std::chrono::steady_clock::now());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queue.partway_until(), done);  // complete: no longer partway
}

// The station's sockets to the peer's port that have closed with bytes still queued for it.
int closed_with_bytes_queued(unsigned port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const unsigned remote_port = std::stoul(remote.substr(remote.rfind(':') + 1), nullptr, 16);
      const unsigned long queued = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
      // FIN-WAIT-1, CLOSING, LAST-ACK
      if (remote_port == port && (state == "04" || state == "0B" || state == "09") && queued > 0) {
        ++count;
      }
    }
  }
  return count;
}

// A link dropped while a large message is still queued for a narrow path leaves none of it
// crossing beside the next link's.
TEST_F(WebSocketLinkTest, ALinkDroppedWithBytesStillQueuedLeavesNoneOnThePath) {
  for (const Way& way : ways()) {
    SCOPED_TRACE(way.name);
    peer_->reset();
    peer_->add_user("op", "pw", "tok-A1", testing::fake_profile_json("U1", "op"));
    auto link = open(way.url);
    ASSERT_NE(link, nullptr);
    peer_->rate(4 * 1024);
    runtime_.run([&]() -> asio::awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor, 1s);
      co_await (link->send_text(std::string(2 * 1024 * 1024, 'x')) ||
                pause.async_wait(asio::use_awaitable));
    }());
    link.reset();
    const unsigned port = std::stoul(way.url.substr(way.url.rfind(':') + 1));
    EXPECT_EQ(closed_with_bytes_queued(port), 0);
    peer_->rate(0);
  }
}

TEST_F(WebSocketLinkTest, AServerMessageOverTheLimitEndsTheLinkSayingSo) {
  for (const Way& way : ways()) {
    SCOPED_TRACE(way.name);
    auto link = open(way.url);
    ASSERT_NE(link, nullptr);
    // The peer's send blocks until the station has read or refused it.
    auto sent =
        std::async(std::launch::async, [] { peer_->ws_send_large(kMaxServerMessageBytes + 1); });
    EXPECT_EQ(end_of(*link).message(), "Message du serveur trop grand : plus de 16777216 octets");
    sent.get();
  }
}

}  // namespace
}  // namespace kestrav
