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

// A full queue holds the reader back; the bytes it reads meanwhile are noted by the transport.
TEST(FrameQueueTest, BytesHeardAreNotedWhateverTheQueueHolds) {
  FrameQueue queue;
  const auto opened = queue.last_heard();
  run_async([&]() -> awaitable<void> {
    for (std::size_t i = 0; i < FrameQueue::kCapacity; ++i) {
      co_await queue.push(IncomingFrame::text_frame(std::to_string(i)));
    }
    EXPECT_EQ(queue.last_heard(), opened);  // a frame taken in is no later sign than its bytes
    co_await sleep_for(std::chrono::milliseconds(5));
    queue.heard();
    EXPECT_GT(queue.last_heard(), opened);
  });
}

// Only an answer to a ping of this link, still unanswered when it arrives, counts: a pong of the
// peer's own (numbered ahead, or any other payload), a pong to another link's ping, or a second
// answer to the same ping is dropped.
TEST(PingLedgerTest, OnlyAnAnswerToAPingStillUnansweredCounts) {
  PingLedger ledger;
  PingLedger other;
  EXPECT_EQ(ledger.answered(), 0u);
  const PingLedger::Ping first = ledger.next_ping();
  const PingLedger::Ping second = ledger.next_ping();
  EXPECT_EQ(first.number, 1u);
  EXPECT_EQ(second.number, 2u);
  EXPECT_NE(first.payload, other.next_ping().payload);  // each link draws its own prefix

  const std::string prefix = first.payload.substr(0, first.payload.size() - 1);
  const std::string pushed_ahead = prefix + "3";  // no ping 3 sent yet
  for (const std::string& pong :
       {pushed_ahead, std::string("1"), std::string("2"), std::string("kestrav"), std::string(),
        prefix, prefix + "0", prefix + "02", prefix + "2 ", prefix + "-1",
        prefix + "18446744073709551616", other.next_ping().payload}) {
    EXPECT_FALSE(ledger.take_pong(pong)) << pong;
  }
  EXPECT_EQ(ledger.answered(), 0u);

  EXPECT_TRUE(ledger.take_pong(second.payload));  // the latest answers the earlier ones too
  EXPECT_EQ(ledger.answered(), 2u);
  EXPECT_FALSE(ledger.take_pong(first.payload));
  EXPECT_FALSE(ledger.take_pong(second.payload));
  // The pong pushed ahead stays dropped once its number is sent: it answered nothing.
  const PingLedger::Ping third = ledger.next_ping();
  EXPECT_EQ(third.payload, pushed_ahead);
  EXPECT_EQ(ledger.answered(), 2u);
  EXPECT_TRUE(ledger.take_pong(third.payload));
  EXPECT_EQ(ledger.answered(), 3u);
}

TEST(PingLedgerTest, AnAnswerWakesTheWaiterAndAnotherPongDoesNot) {
  PingLedger ledger;
  const PingLedger::Ping ping = ledger.next_ping();
  run_async([&]() -> awaitable<void> {
    ledger.take_pong("1");
    auto woken = co_await (ledger.next_answer() || sleep_for(std::chrono::milliseconds(20)));
    EXPECT_EQ(woken.index(), 1u);
    ledger.take_pong(ping.payload);
    woken = co_await (ledger.next_answer() || sleep_for(std::chrono::milliseconds(1000)));
    EXPECT_EQ(woken.index(), 0u);
  });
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
