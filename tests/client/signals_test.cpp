#include "client/signals.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

#include "client/store_test_support.h"

namespace kestrav {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using test::run_async;

// The time a wait is given before it counts as "still waiting". Anything ready completes at once,
// so this only bounds how long the negative checks take.
constexpr auto kPatience = std::chrono::milliseconds(100);

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

// True when the wait ends before kPatience; the wait is cancelled otherwise.
awaitable<bool> ends_soon(awaitable<void> wait) {
  auto winner = co_await (std::move(wait) || sleep_for(kPatience));
  co_return winner.index() == 0;
}

awaitable<bool> changes_soon(ConfigReceiver& r, bool& result) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kPatience);
  auto winner = co_await (r.changed() || timer.async_wait(use_awaitable));
  if (winner.index() != 0) co_return false;
  result = std::get<0>(winner);
  co_return true;
}

TEST(NotifyTest, SignalsGivenWhileNobodyWaitsLeaveOnePermit) {
  run_async([]() -> awaitable<void> {
    Notify n;
    EXPECT_FALSE(co_await ends_soon(n.notified()));
    n.notify_one();
    n.notify_one();
    EXPECT_TRUE(co_await ends_soon(n.notified()));
    EXPECT_FALSE(co_await ends_soon(n.notified()));
  });
}

// A wait that lost a race with a timer (cancelled) must leave the notification working: a later
// signal is still kept as a permit and still wakes a later waiter.
TEST(NotifyTest, ACancelledWaitLeavesTheNotificationWorking) {
  run_async([]() -> awaitable<void> {
    Notify n;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      EXPECT_FALSE(co_await ends_soon(n.notified()));
      n.notify_one();
      EXPECT_TRUE(co_await ends_soon(n.notified()));
    }
  });
}

TEST(NotifyTest, OneSignalWakesOneOfTwoWaiters) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Notify n;
    int woken = 0;
    auto waiter = [&]() -> awaitable<void> {
      co_await n.notified();
      ++woken;
    };
    auto w1 = waiter;
    auto w2 = waiter;
    boost::asio::co_spawn(ex, w1(), boost::asio::detached);
    boost::asio::co_spawn(ex, w2(), boost::asio::detached);
    co_await sleep_for(std::chrono::milliseconds(10));
    n.notify_one();
    co_await sleep_for(kPatience);
    EXPECT_EQ(woken, 1);
    n.notify_one();
    co_await sleep_for(kPatience);
    EXPECT_EQ(woken, 2);
  });
}

TEST(ConfigWatchTest, ReceiversSeeOnlyLaterSignalsAndOneChangeForMany) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    ConfigWatch watch;
    watch.signal();  // no receiver: nothing to do, the version still moves
    EXPECT_EQ(watch.version(), 1u);
    ConfigReceiver r = watch.subscribe();
    bool result = false;
    EXPECT_FALSE(r.has_changed());
    EXPECT_FALSE(co_await changes_soon(r, result));
    watch.signal();
    watch.signal();
    watch.signal();
    EXPECT_TRUE(r.has_changed());
    EXPECT_TRUE(co_await changes_soon(r, result));
    EXPECT_TRUE(result);
    EXPECT_FALSE(co_await changes_soon(r, result));  // the three signals were one change
  });
}

TEST(ConfigWatchTest, AWaitingReceiverIsWokenAndEveryReceiverSeesTheChange) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    ConfigWatch watch;
    ConfigReceiver a = watch.subscribe();
    ConfigReceiver b = watch.subscribe();
    int changes = 0;
    auto wait_on = [&](ConfigReceiver& r) -> awaitable<void> {
      if (co_await r.changed()) ++changes;
    };
    boost::asio::co_spawn(ex, wait_on(a), boost::asio::detached);
    boost::asio::co_spawn(ex, wait_on(b), boost::asio::detached);
    co_await sleep_for(std::chrono::milliseconds(10));
    watch.signal();
    co_await sleep_for(kPatience);
    EXPECT_EQ(changes, 2);
  });
}

TEST(ConfigWatchTest, ACancelledWaitLeavesTheReceiverWorking) {
  run_async([]() -> awaitable<void> {
    ConfigWatch watch;
    ConfigReceiver r = watch.subscribe();
    bool result = false;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      EXPECT_FALSE(co_await changes_soon(r, result));
      watch.signal();
      EXPECT_TRUE(co_await changes_soon(r, result));
      EXPECT_TRUE(result);
    }
  });
}

TEST(ConfigWatchTest, ClosingEndsTheWaits) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    ConfigReceiver r = [&] {
      ConfigWatch watch;
      return watch.subscribe();
    }();  // the sending side is gone
    bool result = true;
    EXPECT_TRUE(co_await changes_soon(r, result));
    EXPECT_FALSE(result);

    ConfigWatch watch;
    ConfigReceiver waiting = watch.subscribe();
    bool ended = false;
    bool value = true;
    auto wait_on = [&]() -> awaitable<void> {
      value = co_await waiting.changed();
      ended = true;
    };
    boost::asio::co_spawn(ex, wait_on(), boost::asio::detached);
    co_await sleep_for(std::chrono::milliseconds(10));
    watch.close();
    co_await sleep_for(kPatience);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(value);
  });
}

TEST(AsyncMutexTest, HeldAcrossAwaitsAndHandedOnWhenReleased) {
  run_async([]() -> awaitable<void> {
    AsyncMutex mutex;
    std::vector<int> order;
    auto holder = [&](int id) -> awaitable<void> {
      AsyncMutex::Guard guard = co_await mutex.lock();
      order.push_back(id);
      co_await sleep_for(std::chrono::milliseconds(20));
      order.push_back(id);
    };
    // Both at once, the first taking the mutex first: the second waits for its release.
    co_await (holder(1) && holder(2));
    EXPECT_EQ(order, (std::vector<int>{1, 1, 2, 2}));

    // A lock that gave up waiting takes nothing: the next one gets the mutex at once.
    {
      AsyncMutex::Guard held = co_await mutex.lock();
      auto try_lock = [&]() -> awaitable<void> { AsyncMutex::Guard g = co_await mutex.lock(); };
      EXPECT_FALSE(co_await ends_soon(try_lock()));
    }
    auto lock_again = [&]() -> awaitable<void> { AsyncMutex::Guard g = co_await mutex.lock(); };
    EXPECT_TRUE(co_await ends_soon(lock_again()));
  });
}

}  // namespace
}  // namespace kestrav
