// Blocking work (file opening, reading and writing, SQLite statements, host-name look-ups) run off
// the runtime's threads: the hand-back of a job's completion to the runtime it came from, the
// awaits that run one job on a thread pool and resume the caller on its own executor, and the
// pools of acquisition.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace kestrav {

// A blocking job's way back to the runtime that started it. Taken on the runtime when the job is
// handed to a pool; the runtime's destruction waits until every return taken on it has been made.
// Without it a pool thread could still be inside its post to the runtime (Asio signals the
// runtime's threads after queuing the completion, and the resumed task may already have let the
// runtime be destroyed) or post to one that was stopped and destroyed while the job ran.
class RuntimeReturn {
 public:
  // executor: where the completion goes (the awaiting task's executor); it keeps the runtime's
  // work count up until the return is made.
  explicit RuntimeReturn(const boost::asio::any_io_executor& executor);
  RuntimeReturn(RuntimeReturn&&) noexcept;
  RuntimeReturn& operator=(RuntimeReturn&&) = delete;
  RuntimeReturn(const RuntimeReturn&) = delete;
  RuntimeReturn& operator=(const RuntimeReturn&) = delete;
  // Lets the runtime go without a completion (a job dropped unrun).
  ~RuntimeReturn();

  // Posts handler to the runtime, then lets the runtime go: after this call the calling thread
  // holds nothing of the runtime.
  template <class Handler>
  void complete(Handler handler) && {
    boost::asio::post(executor_, std::move(handler));
    release();
  }

  struct Count;

 private:
  void release();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Count> count_;
};

// Acquisition's pool; it lives until the process ends.
boost::asio::thread_pool& acquisition_blocking_pool();

// Runs fn() on the pool and gives its value. The job is not interrupted by an abort: the caller
// resumes (and then unwinds) once it is done, so jobs must never wait on a device or a peer.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool,
                                                              F fn) {
  using R = std::invoke_result_t<F&>;
  // Held by the job as well as by this frame, so the job never writes into a freed frame.
  auto out = std::make_shared<std::optional<R>>();
  auto initiation = [out, &pool, f = std::move(fn)](auto handler) mutable {
    RuntimeReturn back(boost::asio::get_associated_executor(handler));
    boost::asio::post(pool, [out, f = std::move(f), handler = std::move(handler),
                             back = std::move(back)]() mutable {
      {
        // The job and what it holds end here, before the runtime is let go.
        F job = std::move(f);
        out->emplace(job());
      }
      std::move(back).complete(std::move(handler));
    });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      std::move(initiation), boost::asio::use_awaitable);
  co_return std::move(**out);
}

// Runs fn() on a thread of its own and gives its value, for a job that may last long and cannot
// be interrupted (a host-name look-up, which may take many seconds): no such job ever waits
// behind another, however many are still running. An abort of the caller ends the wait at once,
// with operation_aborted thrown; a job aborted before its thread got to it never runs, and a
// running one's late value is dropped when it comes. fn and what it captures must stay valid on
// their own: the caller may be gone before the job ends.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_abortable(F fn) {
  using R = std::invoke_result_t<F&>;
  auto initiation = [f = std::move(fn)](auto handler) mutable {
    using Handler = decltype(handler);
    // Whichever comes first, the job's end or the abort, takes the handler and completes it.
    struct Pending {
      std::mutex mutex;
      std::optional<Handler> handler;
      std::optional<Handler> take() {
        std::lock_guard lock(mutex);
        return std::exchange(handler, std::nullopt);
      }
      bool abandoned() {
        std::lock_guard lock(mutex);
        return !handler.has_value();
      }
    };
    // The caller's executor is reached through the handler only: a job whose wait was aborted
    // keeps no hold on the runtime.
    auto complete = [](Handler h, boost::system::error_code error, std::optional<R> value) {
      auto executor = boost::asio::get_associated_executor(h);
      boost::asio::post(executor, [h = std::move(h), error, v = std::move(value)]() mutable {
        std::move(h)(error, std::move(v));
      });
    };
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto pending = std::make_shared<Pending>();
    pending->handler.emplace(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([pending, complete](boost::asio::cancellation_type) {
        if (std::optional<Handler> h = pending->take()) {
          complete(std::move(*h), boost::asio::error::operation_aborted, std::nullopt);
        }
      });
    }
    std::thread([pending, complete, f = std::move(f)]() mutable {
      if (pending->abandoned()) return;
      std::optional<R> value(f());
      if (std::optional<Handler> h = pending->take()) {
        complete(std::move(*h), {}, std::move(value));
      }
    }).detach();
  };
  std::optional<R> value =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(boost::system::error_code, std::optional<R>)>(
          std::move(initiation), boost::asio::use_awaitable);
  co_return std::move(*value);
}

}  // namespace kestrav
