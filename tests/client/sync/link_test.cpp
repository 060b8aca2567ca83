#include "client/sync/link.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "client/store_test_support.h"

namespace kestrav {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using test::run_async;

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST(FrameQueueTest, ItemsComeOutInOrderOfEveryKind) {
  FrameQueue queue;
  run_async([&]() -> awaitable<void> {
    co_await queue.push(IncomingFrame::text_frame("un"));
    co_await queue.push(IncomingFrame::ignored_frame());
    co_await queue.push(IncomingFrame::read_failure(Error("coupure")));
    co_await queue.push(IncomingFrame::closed_link());
    IncomingFrame a = co_await queue.next();
    EXPECT_EQ(a.kind, IncomingFrame::Kind::text);
    EXPECT_EQ(a.text, "un");
    EXPECT_EQ((co_await queue.next()).kind, IncomingFrame::Kind::ignored);
    IncomingFrame failed = co_await queue.next();
    EXPECT_EQ(failed.kind, IncomingFrame::Kind::failed);
    EXPECT_TRUE(failed.error.has_value() && failed.error->message() == "coupure");
    EXPECT_EQ((co_await queue.next()).kind, IncomingFrame::Kind::closed);
  });
}

// A session can take the link's end and then stop on a failed send before handling it; whoever
// asks next still gets the end, not a wait that never ends.
TEST(FrameQueueTest, TheLinksEndIsGivenAgainOnceTaken) {
  for (IncomingFrame end :
       {IncomingFrame::closed_link(), IncomingFrame::read_failure(Error("coupure"))}) {
    FrameQueue queue;
    run_async([&]() -> awaitable<void> {
      co_await queue.push(IncomingFrame::text_frame("dernier"));
      co_await queue.push(end);
      EXPECT_EQ((co_await queue.next()).text, "dernier");
      for (int i = 0; i < 2; ++i) {
        auto taken = co_await (queue.next() || sleep_for(std::chrono::milliseconds(1000)));
        EXPECT_EQ(taken.index(), 0u);
        if (taken.index() != 0u) co_return;
        const IncomingFrame& item = std::get<0>(taken);
        EXPECT_EQ(item.kind, end.kind);
        EXPECT_EQ(link_end_error(item).message(), link_end_error(end).message());
      }
    });
  }
}

// The session races next() against its other events: a wait that loses takes nothing.
TEST(FrameQueueTest, AWaitThatLosesARaceTakesNothing) {
  FrameQueue queue;
  run_async([&]() -> awaitable<void> {
    auto lost = co_await (queue.next() || sleep_for(std::chrono::milliseconds(5)));
    EXPECT_EQ(lost.index(), 1u);
    co_await queue.push(IncomingFrame::text_frame("après"));
    IncomingFrame item = co_await queue.next();
    EXPECT_EQ(item.text, "après");
  });
}

TEST(FrameQueueTest, AWaitingReaderIsWokenByAPush) {
  FrameQueue queue;
  run_async([&]() -> awaitable<void> {
    auto pusher = [&]() -> awaitable<void> {
      co_await sleep_for(std::chrono::milliseconds(5));
      co_await queue.push(IncomingFrame::text_frame("réveil"));
    };
    IncomingFrame item = co_await (queue.next() && pusher());
    EXPECT_EQ(item.text, "réveil");
  });
}

// A reader that outruns the session waits once the queue holds its capacity.
TEST(FrameQueueTest, PushWaitsWhileTheQueueIsFull) {
  FrameQueue queue;
  run_async([&]() -> awaitable<void> {
    for (std::size_t i = 0; i < FrameQueue::kCapacity; ++i) {
      co_await queue.push(IncomingFrame::text_frame(std::to_string(i)));
    }
    auto blocked = co_await (queue.push(IncomingFrame::text_frame("de trop")) ||
                             sleep_for(std::chrono::milliseconds(5)));
    EXPECT_EQ(blocked.index(), 1u);

    auto taker = [&]() -> awaitable<IncomingFrame> {
      co_await sleep_for(std::chrono::milliseconds(5));
      co_return co_await queue.next();
    };
    IncomingFrame first = co_await (queue.push(IncomingFrame::text_frame("enfin")) && taker());
    EXPECT_EQ(first.text, "0");
    for (std::size_t i = 1; i < FrameQueue::kCapacity; ++i) co_await queue.next();
    EXPECT_EQ((co_await queue.next()).text, "enfin");
  });
}

// A pong from the transport is queued past a full queue (it cannot wait inside a read), after the
// items before it, and kept as the last pong; it and a ping from the server count as signs of
// life. A full queue is backed up: the transport reads no more until the session takes some.
TEST(FrameQueueTest, PongsJumpTheCapacityInOrderAndEverySignOfLifeIsNoted) {
  FrameQueue queue;
  const auto opened = queue.last_heard();
  EXPECT_EQ(queue.last_pong(), "");
  run_async([&]() -> awaitable<void> {
    for (std::size_t i = 0; i < FrameQueue::kCapacity; ++i) {
      EXPECT_FALSE(queue.backed_up());
      co_await queue.push(IncomingFrame::text_frame(std::to_string(i)));
    }
    EXPECT_TRUE(queue.backed_up());
    co_await sleep_for(std::chrono::milliseconds(5));
    const auto after_texts = queue.last_heard();
    EXPECT_GT(after_texts, opened);
    co_await sleep_for(std::chrono::milliseconds(5));
    queue.heard();
    EXPECT_GT(queue.last_heard(), after_texts);
    queue.push_pong("7");
    EXPECT_EQ(queue.last_pong(), "7");
    for (std::size_t i = 0; i < FrameQueue::kCapacity; ++i) co_await queue.next();
    EXPECT_FALSE(queue.backed_up());
    IncomingFrame pong = co_await queue.next();
    EXPECT_EQ(pong.kind, IncomingFrame::Kind::pong);
    EXPECT_EQ(pong.text, "7");
  });
}

class CountingSender final : public FrameSender {
 public:
  awaitable<Result<void>> send_text(std::string) override { co_return Result<void>(); }
  awaitable<Result<void>> send_ping(std::string payload) override {
    if (fail) co_return Error("Liaison rompue");
    pings.push_back(std::move(payload));
    co_return Result<void>();
  }
  std::vector<std::string> pings;
  bool fail = false;
};

TEST(PingCounterTest, NumbersPingsAndKnowsOnlyThePongsThatAnswerThem) {
  PingCounter counter;
  CountingSender sender;
  EXPECT_FALSE(counter.answered("1").has_value());  // nothing sent yet
  run_async([&]() -> awaitable<void> {
    EXPECT_EQ((co_await counter.send(sender)).value(), 1u);
    EXPECT_EQ((co_await counter.send(sender)).value(), 2u);
    sender.fail = true;
    EXPECT_FALSE((co_await counter.send(sender)).ok());  // a ping not sent takes no number
    sender.fail = false;
    EXPECT_EQ((co_await counter.send(sender)).value(), 3u);
  });
  EXPECT_EQ(sender.pings, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(counter.answered("3"), 3u);
  EXPECT_EQ(counter.answered("1"), 1u);
  for (const char* other : {"", "0", "03", "4", "3 ", "-1", "kestrav", "18446744073709551616"}) {
    EXPECT_FALSE(counter.answered(other).has_value()) << other;
  }
}

TEST(SystemSessionClockTest, TheFirstTickIsDueAtOnceAndTheNextOneLater) {
  SystemSessionClock clock;
  run_async([&]() -> awaitable<void> {
    auto first = co_await (clock.next_tick() || sleep_for(std::chrono::milliseconds(1000)));
    EXPECT_EQ(first.index(), 0u);
    auto second = co_await (clock.next_tick() || sleep_for(std::chrono::milliseconds(20)));
    EXPECT_EQ(second.index(), 1u);
  });
  const UtcTime before = UtcTime::now();
  EXPECT_LE(before, clock.now());
}

}  // namespace
}  // namespace kestrav
