// Blocking work (file opening, reading and writing, SQLite statements) run off the runtime's
// threads: the hand-back of a job's completion to the runtime it came from, the await that runs
// one job on a thread pool and resumes the caller on its own executor, the await of an operation
// that ends on another thread and may be cancelled, and the pool of acquisition.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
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

// Suspends the awaiting task until the operation that start begins resumes it. start(resume) is
// called at once with a std::function<void()> that the operation calls exactly once, from any
// thread, when it ends; the task then resumes on its own executor. Cancelling the task while it
// waits calls cancel() (on the cancelling thread), which must make the operation call resume()
// soon: by itself or by ending.
template <class Start, class Cancel>
boost::asio::awaitable<void> until_resumed(Start start, Cancel cancel) {
  auto initiation = [&start, &cancel](auto handler) {
    using Handler = decltype(handler);
    // The handler and the runtime's return, taken by the one resumption.
    struct Resumption {
      Handler handler;
      RuntimeReturn back;
    };
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    RuntimeReturn back(boost::asio::get_associated_executor(handler));
    auto resumption = std::make_shared<Resumption>(Resumption{std::move(handler), std::move(back)});
    std::function<void()> resume = [resumption] {
      std::move(resumption->back).complete([resumption] {
        boost::asio::get_associated_cancellation_slot(resumption->handler).clear();
        std::move(resumption->handler)();
      });
    };
    if (slot.is_connected()) {
      slot.assign(
          [cancel = std::move(cancel)](boost::asio::cancellation_type) mutable { cancel(); });
    }
    start(std::move(resume));
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      initiation, boost::asio::use_awaitable);
}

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

}  // namespace kestrav
