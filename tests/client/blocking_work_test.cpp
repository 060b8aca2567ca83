// Blocking jobs hand their completion back to a runtime that may be stopped and destroyed at any
// moment: the destruction waits for the jobs in flight, and a task resumed by a job may end the
// runtime at once.
#include "client/blocking_work.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/store.h"
#include "store_test_support.h"
#include "support/runtime.h"

namespace kestrav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sets its flag when the coroutine frame holding it is destroyed.
struct SetOnExit {
  std::atomic<bool>& flag;
  ~SetOnExit() { flag = true; }
};

// What a slow job records: that it started, and that it ran to its end.
struct SlowJob {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  void run() {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  }
};

// The two ways the back-end runs blocking work, each starting a slow job from a task of the
// runtime; resumed is set when the task gets past its await.
struct Road {
  const char* name;
  std::function<asio::awaitable<void>(SlowJob&, std::atomic<bool>& resumed)> await_slow_job;
};

TEST(BlockingWorkTest, DestroyingTheRuntimeWaitsForTheJobsInFlightAndDropsTheirTasks) {
  asio::thread_pool pool(1);
  test::TempDir dir;
  Result<DbPool> opened = test::run_async([&] { return open_store(dir / "kestrav-client.db"); });
  ASSERT_TRUE(opened.ok());
  const DbPool db = *opened;
  const Road roads[] = {
      {"run_blocking",
       [&pool](SlowJob& job, std::atomic<bool>& resumed) -> asio::awaitable<void> {
         auto work = [&job] {
           job.run();
           return 1;
         };
         (void)co_await run_blocking(pool, std::move(work));
         resumed = true;
       }},
      {"DbPool::run",
       [&db](SlowJob& job, std::atomic<bool>& resumed) -> asio::awaitable<void> {
         auto work = [&job](SQLite::Database&) -> Result<void> {
           job.run();
           return {};
         };
         (void)co_await db.run(std::move(work));
         resumed = true;
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    SlowJob job;
    std::atomic<bool> resumed{false};
    std::atomic<bool> frame_gone{false};
    {
      test::Runtime runtime;
      auto task = [&]() -> asio::awaitable<void> {
        SetOnExit on_exit{frame_gone};
        co_await road.await_slow_job(job, resumed);
      };
      asio::co_spawn(runtime.io(), task(), asio::detached);
      ASSERT_TRUE(test::wait_until([&] { return job.started.load(); }));
    }
    // The runtime's end waited for the job, whose completion was then destroyed with the runtime,
    // and the task with it, without being resumed.
    EXPECT_TRUE(job.finished);
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(frame_gone);
  }
}

TEST(BlockingWorkTest, ATaskResumedByAJobMayEndTheRuntimeOrDropThePoolAtOnce) {
  asio::thread_pool pool(2);
  test::TempDir dir;
  // Each round resumes a task from a pool thread, which may still be waking the runtime's threads
  // when the runtime is destroyed; the task lets the store's last handle go as soon as its first
  // job has resumed it, while the runtime thread that queued the job may still be waking the
  // store's threads.
  for (int round = 0; round < 100; ++round) {
    test::Runtime runtime;
    const std::filesystem::path db_path = dir / ("round-" + std::to_string(round) + ".db");
    auto task = [&pool, db_path]() -> asio::awaitable<int> {
      auto work = [] { return 7; };
      const int value = co_await run_blocking(pool, std::move(work));
      Result<DbPool> store = co_await open_store(db_path);
      co_return store.ok() ? value : -1;
    };
    std::future<int> value = asio::co_spawn(runtime.io(), task(), asio::use_future);
    ASSERT_EQ(value.get(), 7);
  }
}

// A return made through a strand that the runtime made after its first return was taken, on a
// runtime that no longer runs: the runtime's end waits for the return before it tears its strands
// down, which read the queue the return wrote to. Nothing else orders the two: the test learns
// that the return was made through a relaxed flag only.
TEST(BlockingWorkTest, AReturnThroughALaterStrandLandsBeforeTheStrandsAreTornDown) {
  std::atomic<bool> made{false};
  std::atomic<bool> handler_gone{false};
  std::thread pool_thread;
  {
    asio::io_context runtime;
    { const RuntimeReturn first(runtime.get_executor()); }
    RuntimeReturn back(asio::make_strand(runtime));
    pool_thread = std::thread([&made, &handler_gone, back = std::move(back)]() mutable {
      std::move(back).complete(
          [on_exit = std::shared_ptr<SetOnExit>(new SetOnExit{handler_gone})] {});
      made.store(true, std::memory_order_relaxed);
    });
    while (!made.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  pool_thread.join();
  // Never run, the completion was destroyed with the runtime.
  EXPECT_TRUE(handler_gone);
}

}  // namespace
}  // namespace kestrav
