// Test support for the relay against the fake COP server: the relay's, the queue's and the
// account's routes served over a real store on 127.0.0.1, with a signed-in account whose session
// reaches the fake peer over HTTPS (trusting only the peer's test CA).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/api/local_api_test_support.h"
#include "client/net/peer_client_support.h"
#include "client/relay/account_routes.h"
#include "client/relay/relay.h"
#include "client/relay/relay_queue.h"
#include "fake_cop/fake_cop.h"
#include "records/user.h"
#include "support/log_capture.h"

namespace kestrav::testing {

inline constexpr std::string_view kToken = "tok-relay";

// Every line that the relay's and the account's log targets write, for the whole process.
inline test::LogCapture& relay_log() {
  return test::LogCapture::installed(
      "kestrav_client::relay=debug,kestrav_client::relay_queue=debug,"
      "kestrav_client::account=debug");
}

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
    relay_log().clear();
  }

  FakeCop& peer() { return *peer_; }
  AppState& state() { return api_.state(); }
  LocalApi& api() { return api_; }

  // A session on the peer, as a login leaves it.
  OpenSession session(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return OpenSession{peer_->https_url(), std::string(kToken), peer_client(*peer_, limit)};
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
