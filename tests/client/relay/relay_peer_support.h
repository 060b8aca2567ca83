// Test support for the relay against the fake COP server: the relay's, the queue's and the
// account's routes served over a real store on 127.0.0.1, with a signed-in account whose session
// reaches the fake peer over HTTPS (trusting only the peer's test CA).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "client/api/local_api_test_support.h"
#include "client/net/https_client.h"
#include "client/net/tls.h"
#include "client/relay/account_routes.h"
#include "client/relay/relay.h"
#include "client/relay/relay_queue.h"
#include "fake_cop/fake_cop.h"
#include "records/user.h"

namespace kestrav::testing {

inline constexpr std::string_view kToken = "tok-relay";

// Every line that the relay's and the account's log targets write, for the whole process.
class RelayLog {
 public:
  static RelayLog& get() {
    static RelayLog* capture = [] {
      auto* c = new RelayLog();
      Result<log::Filter> filter = log::Filter::parse(
          "kestrav_client::relay=debug,kestrav_client::relay_queue=debug,"
          "kestrav_client::account=debug");
      if (!filter.ok()) throw std::runtime_error("log filter");
      (void)log::install(log::Logger(*filter, false, [c](std::string_view line) {
        std::lock_guard lock(c->mutex_);
        c->lines_.emplace_back(line);
      }));
      return c;
    }();
    return *capture;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> matching(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A runtime on two threads for tasks that run until it is destroyed.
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

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline std::vector<Route> relay_groups(const AppState& state) {
  std::vector<Route> rows;
  append_routes(rows, account_routes(state));
  append_routes(rows, relay_router(state));
  append_routes(rows, relay_queue_routes(state));
  return rows;
}

// One peer for a whole suite (it makes its certificates once); each test gets a fresh station.
class RelayPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new FakeCop(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    peer_->clear();
    RelayLog::get().clear();
  }

  FakeCop& peer() { return *peer_; }
  AppState& state() { return api_.state(); }
  LocalApi& api() { return api_; }

  // A session on the peer, as a login leaves it.
  OpenSession session(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto tls = build_tls_config(TrustSources{{peer_->ca_file()}, {}});
    EXPECT_TRUE(tls.ok());
    auto client = make_https_client(*tls, limit);
    EXPECT_TRUE(client.ok());
    return OpenSession{peer_->https_url(), std::string(kToken), *client};
  }

  UserProfile user(std::string id = "U1") {
    auto profile = read_user_profile(fake_profile_json(id, "alice"));
    EXPECT_TRUE(profile.ok());
    return *profile;
  }

  // Signs the station in as the user, with a session on the peer.
  void sign_in(std::string id = "U1") {
    OpenSession s = session();
    UserProfile u = user(std::move(id));
    state().account_state->write([&](AccountState& a) {
      a.user = u;
      a.session = s;
    });
  }

  int64_t pending() {
    auto count = test::run_async([&] { return count_relay_writes(state().db_pool); });
    EXPECT_TRUE(count.ok());
    return count.ok() ? *count : -1;
  }

  static FakeCop* peer_;
  LocalApi api_{default_client_config(), relay_groups};
};

inline FakeCop* RelayPeerTest::peer_ = nullptr;

}  // namespace kestrav::testing
