// Test support for acquisition: a runtime on two threads that runs coroutines to their end with a
// deadline, a log capture (installed once for the process), a shared state on a temporary folder,
// and a wait for a condition with a generous deadline.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/log.h"
#include "client/state.h"
#include "client/store.h"
#include "client/store_test_support.h"

namespace kestrav::test {

// Every line the acquisition's two log targets write, for the whole process.
class LogCapture {
 public:
  static LogCapture& get() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture();
      Result<log::Filter> filter =
          log::Filter::parse("kestrav_client::acquisition=debug,kestrav_nmea::serial=debug");
      if (!filter.ok()) throw std::runtime_error("log filter");
      log::Logger logger(*filter, false, [c](std::string_view line) {
        std::lock_guard lock(c->mutex_);
        c->lines_.emplace_back(line);
      });
      (void)log::install(std::move(logger));
      return c;
    }();
    return *capture;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // The lines holding text.
  std::vector<std::string> matching(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  size_t count(std::string_view text) const { return matching(text).size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Polls pred every 5 ms until it holds or the deadline passes.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The runtime of a test: an io_context run by two threads until the runtime is destroyed.
class Runtime {
 public:
  Runtime() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs the awaitable to its end and gives its value; fails the test after the deadline.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds deadline = std::chrono::seconds(10)) {
    if constexpr (std::is_void_v<T>) {
      wait(boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future), deadline);
    } else {
      // use_future needs a default-constructible value; T may not be one.
      std::optional<T> out;
      auto keep = [&out](boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(t));
      };
      wait(boost::asio::co_spawn(io_, keep(std::move(task)), boost::asio::use_future), deadline);
      return std::move(*out);
    }
  }

 private:
  static void wait(std::future<void> done, std::chrono::seconds deadline) {
    if (done.wait_for(deadline) != std::future_status::ready) {
      throw std::runtime_error("the task did not end in time");
    }
    done.get();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A shared state over a store in dir, with the configuration given (the own ship in the table).
inline AppState make_test_state(Runtime& runtime, const TempDir& dir, ClientConfig config) {
  std::optional<AppState> out;
  auto build = [&]() -> boost::asio::awaitable<void> {
    Result<DbPool> pool = co_await open_store(dir / "kestrav-client.db");
    if (!pool.ok()) throw std::runtime_error(pool.error().message());
    Result<AppState> state =
        co_await build_app_state(dir / "kestrav-client.json", std::move(config), *pool);
    if (!state.ok()) throw std::runtime_error(state.error().message());
    out.emplace(std::move(state).value());
  };
  runtime.run(build());
  return std::move(*out);
}

}  // namespace kestrav::test
