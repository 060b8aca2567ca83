// Helpers of the sync link tests: the log lines of the test program, a sender that records the
// frames it is handed, and a store and shared state in a temporary folder.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "client/state.h"
#include "client/store.h"
#include "client/store_test_support.h"
#include "client/sync/link.h"

namespace kestrav::test {

// The sync tests' clock reading and own station, and the end of a link the server closed.
constexpr int64_t kNoon = 1740830400;  // 2025-03-01T12:00:00Z
inline const std::string kOwnId = "OWN-CLI-0A1B2C";
inline const std::string kClosed = "Liaison fermée par le serveur";

// Every line logged by this test program from the first call on; each call takes the lines
// logged since the previous one.
inline std::vector<std::string> take_log_lines() {
  static std::mutex mutex;
  static std::vector<std::string> lines;
  static const bool installed = [] {
    Result<log::Filter> filter = log::Filter::parse("info");
    log::Sink sink = [](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    return log::install(log::Logger(std::move(filter).value(), false, sink)).ok();
  }();
  EXPECT_TRUE(installed);
  std::lock_guard lock(mutex);
  return std::exchange(lines, {});
}

// The part of a log line after its time: level column, target and message ("INFO
// kestrav_client::sync: ..."), line end dropped.
inline std::string without_time(const std::string& line) {
  std::string rest = line.substr(line.find(' ') + 1);
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  return rest;
}

inline std::vector<std::string> take_log_messages() {
  std::vector<std::string> out;
  for (const std::string& line : take_log_lines()) out.push_back(without_time(line));
  return out;
}

// Keeps every text message handed to it, whole once its last frame has come, calling on_send with
// each, and the payloads of the pings apart; `order` tells what went in turn: "frame" for each
// frame of a message, "ping" for each ping. From the message numbered fail_from (counted from 0)
// on, refuses every send with "Liaison rompue" instead. With answer_to, each ping is answered at
// once by a pong in that queue, as a live server answers. With hang, every send waits until
// cancelled, as on a dead path.
class RecordingSender final : public FrameSender {
 public:
  boost::asio::awaitable<Result<void>> send_part(std::string_view part, bool first,
                                                 bool last) override {
    if (hang) co_await until_cancelled();
    if (fail_from && sent.size() >= *fail_from) co_return Error("Liaison rompue");
    EXPECT_EQ(first, !partway_);
    if (first) message_.clear();
    message_ += part;
    bytes += part.size();
    partway_ = !last;
    order.emplace_back("frame");
    if (last) {
      if (on_send) on_send(message_);
      sent.push_back(std::move(message_));
      message_.clear();
    }
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> send_ping(std::string payload) override {
    if (hang) co_await until_cancelled();
    if (fail_from && sent.size() >= *fail_from) co_return Error("Liaison rompue");
    if (answer_to) answer_to->pings().take_pong(payload);
    pings.push_back(std::move(payload));
    order.emplace_back("ping");
    co_return Result<void>();
  }

  std::vector<std::string> sent;
  std::vector<std::string> pings;
  std::vector<std::string> order;
  std::size_t bytes = 0;  // of every frame
  std::optional<std::size_t> fail_from;
  std::function<void(const std::string&)> on_send;
  FrameQueue* answer_to = nullptr;
  bool hang = false;

 private:
  std::string message_;
  bool partway_ = false;

  static boost::asio::awaitable<void> until_cancelled() {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
  }
};

// A store and the shared state built on it, in a folder of its own, for the station CLI-0A1B2C.
class SyncFixture : public ::testing::Test {
 protected:
  SyncFixture() : config_(station_config()), state_(build_state()) { take_log_lines(); }

  static ClientConfig station_config() {
    ClientConfig config = default_client_config();
    config.client_id = "CLI-0A1B2C";
    config.callsign = "PAT-07";
    return config;
  }

  std::filesystem::path db_path() const { return dir_ / "kestrav-client.db"; }
  void exec_raw(const std::string& sql) const {
    SQLite::Database db(db_path(), SQLite::OPEN_READWRITE);
    db.exec(sql);
  }
  int64_t count_rows(const std::string& table, const std::string& where = "") const {
    SQLite::Database db(db_path(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where))
        .getInt64();
  }

  TempDir dir_;
  ClientConfig config_;
  AppState state_;

 private:
  AppState build_state() {
    Result<DbPool> pool = run_async([&] { return open_store(db_path()); });
    if (!pool.ok()) throw std::runtime_error(pool.error().chain());
    Result<AppState> state = run_async(
        [&] { return build_app_state(dir_ / "kestrav-client.json", config_, pool.value()); });
    if (!state.ok()) throw std::runtime_error(state.error().chain());
    return std::move(state).value();
  }
};

}  // namespace kestrav::test
