// Test support for acquisition: the lines its two log targets write, captured for the whole
// process, and a shared state on a temporary folder built on a test runtime.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "client/state.h"
#include "client/store.h"
#include "client/store_test_support.h"
#include "support/log_capture.h"
#include "support/runtime.h"

namespace kestrav::test {

inline LogCapture& acquisition_log() {
  return LogCapture::installed("kestrav_client::acquisition=debug,kestrav_nmea::serial=debug");
}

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
