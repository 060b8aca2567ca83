// The station that the request fuzz targets talk to: the real store and shared state in a data
// folder of this process's own, and the whole local route table over them, on a runtime of one
// thread. No acquisition and no COP link run: a fuzzed configuration saved through the
// configuration route never opens a port, a serial device, a replay file or a connection.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/config.h"
#include "client/lib.h"
#include "client/server/router.h"
#include "client/server/server.h"
#include "client/state.h"
#include "client/store.h"
#include "fuzz_support.h"

// AddressSanitizer keeps freed memory out of use for a while to catch late uses; with its default
// 256 MiB every input of the station, which allocates a lot, meets fresh pages, and page faults
// cost more than the input. A smaller quarantine keeps the targets fast. Not inline: the runtime's
// own weak definition must give way (each fuzz program includes this header in one file only).
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace kestrav::fuzz {

class FuzzStation {
 public:
  // The one station of the process, started at first use.
  static FuzzStation& get() {
    static FuzzStation* station = new FuzzStation();
    return *station;
  }

  // Before each input: the track table, chat, stations, link status, account, tables and live
  // configuration as at the start, so that each input meets the same station. The tables are
  // emptied only when another connection has committed since they were last emptied: most inputs
  // write nothing, and the check costs no trip through the pool.
  void reset() {
    state_->client_config->replace(config_);
    TrackTable tracks;
    tracks.emplace(own_track_.id, own_track_);
    state_->track_table->replace(std::move(tracks));
    state_->chat_log->replace({});
    state_->client_table->replace({});
    state_->sync_status->replace({});
    state_->account_state->write([](AccountState& account) { account = {}; });
    try {
      const int64_t version = reset_db_->execAndGet("PRAGMA data_version").getInt64();
      if (version != cleared_version_) {
        reset_db_->exec(
            "BEGIN IMMEDIATE; DELETE FROM tracks; DELETE FROM outbox; DELETE FROM sync_meta; "
            "DELETE FROM relay_cache; DELETE FROM relay_outbox; COMMIT");
        cleared_version_ = version;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      require(false, "the tables can be cleared");
    }
  }

  // Serves one request through the guard, the router and the handlers, as a connection does.
  HttpResponse handle(HttpRequest& request) {
    auto serve = [this, &request]() -> boost::asio::awaitable<HttpResponse> {
      co_return co_await router_->handle(request);
    };
    return run(serve());
  }

  // A GET of the target from the page, served as handle() does.
  HttpResponse get(std::string target) {
    HttpRequest request;
    request.method = "GET";
    request.target = std::move(target);
    split_target(request.target, request.path, request.query);
    request.headers = {{"Host", "127.0.0.1"}};
    return handle(request);
  }

  // Returns once the runtime has run every handler queued before the call. With its one thread,
  // a task that has just handed back its value, or a connection that the client has just seen
  // closed, has then ended and let go of its memory too: inside the input that started it, where
  // libFuzzer's count of allocations and frees expects it.
  void settle() {
    auto nothing = []() -> boost::asio::awaitable<bool> { co_return true; };
    (void)run(nothing());
  }

  // The open session of the signed-in account, or none.
  void set_session(std::optional<OpenSession> session) {
    state_->account_state->write(
        [&](AccountState& account) { account.session = std::move(session); });
  }

  // The port of the local HTTP server, started on 127.0.0.1 at the first call.
  unsigned short port() {
    if (!port_) {
      auto listener =
          bind_listener(io_.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
      require(listener.ok(), "the listener binds");
      auto address = listener_address(*listener);
      require(address.ok(), "the listener has an address");
      port_ = address->port();
      boost::asio::co_spawn(io_, serve_task(std::move(listener).value(), *router_),
                            boost::asio::detached);
    }
    return *port_;
  }

  const AppState& state() const { return *state_; }

  // Runs the task on a strand of the runtime, as the station runs each of its tasks, and waits for
  // its value. A task that never ends is a finding too: libFuzzer's own time-out reports it.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // use_future needs a default-constructible value; T may not be one.
    std::optional<T> out;
    auto keep = [&out](boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> {
      out.emplace(co_await std::move(t));
    };
    boost::asio::co_spawn(boost::asio::make_strand(io_), keep(std::move(task)),
                          boost::asio::use_future)
        .get();
    return std::move(*out);
  }

 private:
  FuzzStation() : work_(io_.get_executor()) {
    install_silent_logger();
    std::filesystem::path base = std::filesystem::temp_directory_path();
    // A memory-backed folder when there is one: every configuration save and SQLite commit
    // flushes to disk.
    if (std::filesystem::is_directory("/dev/shm")) base = "/dev/shm";
    std::string pattern = (base / "kestrav-fuzz-station-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr, "the data folder is made");
    dir_ = pattern;
    std::atexit([] { std::filesystem::remove_all(get().dir_); });
    // One runtime thread: each input waits for the station anyway, and a second thread only adds
    // wake-ups between them.
    threads_.emplace_back([this] { io_.run(); });

    config_ = default_client_config();
    config_.offline_mode = true;
    const std::filesystem::path config_path = dir_ / "kestrav-client.json";
    require(save_config(config_, config_path).ok(), "the configuration is saved");
    Result<DbPool> pool = run(open_store(dir_ / "kestrav-client.db"));
    require(pool.ok(), "the store opens");
    // The connection that empties the tables between inputs, on this thread; it waits for the
    // pool's writers as they wait for each other.
    reset_db_.emplace(dir_ / "kestrav-client.db", SQLite::OPEN_READWRITE, DbPool::kBusyTimeoutMs);
    Result<AppState> state = run(build_app_state(config_path, config_, *pool));
    require(state.ok(), "the state is built");
    state_.emplace(std::move(state).value());
    own_track_ = state_->track_table->read(
        [&](const TrackTable& table) { return table.at(own_track_id(config_)); });
    router_.emplace(build_router(*state_));
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::filesystem::path dir_;
  ClientConfig config_;
  std::optional<AppState> state_;
  Track own_track_;
  std::optional<Router> router_;
  std::optional<SQLite::Database> reset_db_;
  // The data_version of reset_db_ when it last emptied the tables: another connection's commit
  // changes it.
  int64_t cleared_version_ = -1;
  std::optional<unsigned short> port_;
};

}  // namespace kestrav::fuzz
