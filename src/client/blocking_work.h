// Blocking work (file opening, reading and writing) run off the runtime's threads: the await that
// runs one job on a thread pool and resumes the caller on its own executor, and acquisition's pool.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrav {

// Acquisition's pool; it lives until the process ends.
boost::asio::thread_pool& acquisition_blocking_pool();

// Runs fn() on the pool and gives its value. The job is not interrupted by an abort: the caller
// resumes (and then unwinds) once it is done, so jobs must never wait on a device or a peer.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  // Held by the job as well as by this frame, so the job never writes into a freed frame.
  auto out = std::make_shared<std::optional<R>>();
  auto initiation = [out, &pool, f = std::move(fn)](auto handler) mutable {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(pool,
                      [out, f = std::move(f), handler = std::move(handler), executor]() mutable {
                        out->emplace(f());
                        boost::asio::post(executor, std::move(handler));
                      });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      std::move(initiation), boost::asio::use_awaitable);
  co_return std::move(**out);
}

}  // namespace kestrav
