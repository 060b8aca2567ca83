// A test's runtime: an io_context run by a few threads until the runtime is destroyed, as the
// program's runtime runs; it runs coroutines to their end with a deadline. And a wait for a
// condition with a generous deadline.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrav::test {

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

// Destroying the runtime stops it, joins its threads and tears the io_context down.
class Runtime {
 public:
  explicit Runtime(int threads = 2) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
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

}  // namespace kestrav::test
