/*
 * Drives connect_cop end to end against a local fake server: login over HTTPS, channel listing,
 * publication of the session in state_, then the WebSocket upgrade that carries the token. The
 * fixture keeps one server for the whole suite and puts its accounts and the configuration back
 * before a test starts. Tests change config_ or the server's answers, attempt a connection, then
 * compare the result with the requests the server recorded, the account state, the database and
 * the log. The test of the replay lock runs its own runtime on a second thread, because its
 * coroutines must overlap. The closing test checks the URL and body helpers with no server.
 */
#include "client/sync/connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "client/account.h"
#include "client/net/tls.h"
#include "client/sync/sync_test_support.h"
#include "client/sync/websocket.h"
#include "fake_cop/fake_cop.h"

namespace kestrav {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeCop;
using testing::FakeWsMode;

// Expected bodies, headers and targets below repeat these two values as literals, so a change here
// must be made there too. They are distinctive enough to be searched for in error chains and log
// lines.
constexpr std::string_view kPassword = "pw-s3cret";
constexpr std::string_view kToken = "tok-A1";

class ConnectCopTest : public test::SyncFixture {
 protected:
  // The order matters: the trust setup is built from the CA file that the running server supplies.
  static void SetUpTestSuite() {
    peer_ = new FakeCop();
    trust_ = new testing::TrustOnly(peer_->ca_file());
  }
  // Reverse order of creation, so the trust setup goes before the server whose CA file it was
  // built from.
  static void TearDownTestSuite() {
    delete trust_;
    delete peer_;
  }

  // Runs before a test as usual, and is also called by hand between the cases of
  // EachFailureHasItsText. Whatever a test changes on the shared server or in config_ must
  // therefore be undone here.
  void SetUp() override {
    peer_->reset();
    peer_->add_user("op", kPassword, kToken, testing::fake_profile_json("U1", "op"));
    peer_->add_user("other", "pw-2", "tok-B2", testing::fake_profile_json("U2", "other"));
    peer_->set_channels(
        R"([{"id":"GENERAL","name":"Général","member_ids":["U1"],"created_by":"U1",)"
        R"("created_at":"2025-03-01T08:30:00Z"}])");
    // The extra slashes are deliberate: the recorded target must still be /api/v1/auth/login, and
    // the published base_url must equal https_url() without them.
    config_.server_url = peer_->https_url() + "///";
    config_.ws_url = peer_->wss_url();
    config_.username = "op";
    config_.password = std::string(kPassword);
    // The result is dropped on purpose: taking the lines empties the log, so a test that expects
    // an exact list of messages sees only those of its own attempts.
    test::take_log_lines();
  }

  // One attempt; the link, when it opens, is dropped at once.
  Result<void> attempt(const ClientConfig& config) {
    // The coroutine reads its captures through the lambda object, which run_async holds as its
    // make parameter until io.run() returns; the references stay valid for the whole attempt.
    return test::run_async([&]() -> boost::asio::awaitable<Result<void>> {
      auto link = co_await connect_cop(state_, config);
      if (!link.ok()) co_return link.error();
      co_return Result<void>();
    });
  }

  // Two layers are unwrapped: the Result says whether the read worked, the optional inside is
  // empty while no account has been stored. EXPECT is used because gtest's ASSERT macros cannot
  // return from a function that gives a value.
  std::optional<std::string> stored_account_id() {
    auto id = test::run_async([&] { return get_meta(state_.db_pool, "account_id"); });
    EXPECT_TRUE(id.ok());
    return *id;
  }

  // Static because SetUpTestSuite runs before any fixture object exists; the tests of the suite
  // share both objects.
  static FakeCop* peer_;
  static testing::TrustOnly* trust_;
};
FakeCop* ConnectCopTest::peer_ = nullptr;
testing::TrustOnly* ConnectCopTest::trust_ = nullptr;

TEST_F(ConnectCopTest, AnOpeningLogsInPublishesTheSessionAndUpgradesWithTheToken) {
  ASSERT_TRUE(attempt(config_).ok());

  auto seen = peer_->requests();
  // The exact count pins the sequence login, channel listing, upgrade; an additional request would
  // fail here before the indexes below are used.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/auth/login");
  EXPECT_EQ(seen[0].body, R"({"username":"op","password":"pw-s3cret"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[1].target, "/api/v1/chat/channels");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-A1");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].target, "/ws?token=tok-A1");
  std::vector<std::string> names;
  // Header names are case-insensitive and their order is free, so they are lowercased and sorted
  // before the comparison. Comparing the whole list also proves that nothing else is sent, for
  // instance an Authorization header beside the token in the query.
  for (const auto& [name, value] : seen[2].headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    names.push_back(lower);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));
  EXPECT_EQ(seen[2].header("Sec-WebSocket-Version"), "13");

  AccountState account = state_.account_state->snapshot();
  ASSERT_TRUE(account.user.has_value());
  EXPECT_EQ(account.user->id, "U1");
  ASSERT_EQ(account.channels.size(), 1u);
  EXPECT_EQ(account.channels[0].id, "GENERAL");
  ASSERT_TRUE(account.session.has_value());
  EXPECT_EQ(account.session->base_url, peer_->https_url());
  EXPECT_EQ(account.session->token, kToken);
  EXPECT_EQ(stored_account_id(), "U1");

  // One line for a whole successful opening, and it shows the configured address, not the one with
  // the token appended.
  EXPECT_EQ(test::take_log_messages(),
            std::vector<std::string>{"INFO kestrav_client::sync: Liaison COP établie (U1) avec " +
                                     peer_->wss_url()});
}

TEST_F(ConnectCopTest, TheWebSocketAddressTakesTheTokenAsItsLastParameter) {
  // The token holds a space, an ampersand and an equals sign, which would break the request line
  // or split the query; they must arrive as %20, %26 and %3D.
  peer_->add_user("odd", "pw", "a b&c=d", testing::fake_profile_json("U3", "odd"));
  struct Case {
    const char* name;
    std::string ws_url;
    std::string username;
    std::string target;
  };
  const Case cases[] = {
      {"plain ws beside an https login", peer_->ws_url(), "op", "/ws?token=tok-A1"},
      {"a query already", peer_->wss_url("/ws?v=2"), "op", "/ws?v=2&token=tok-A1"},
      {"a token that a request line cannot carry", peer_->wss_url(), "odd",
       "/ws?token=a%20b%26c%3Dd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike reset(), this keeps the accounts, so the "odd" user added above can still log in
    // during the last case.
    peer_->clear();
    ClientConfig config = config_;
    config.ws_url = c.ws_url;
    config.username = c.username;
    config.password = c.username == "odd" ? "pw" : std::string(kPassword);
    auto opened = attempt(config);
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    auto seen = peer_->requests();
    ASSERT_FALSE(seen.empty());
    // The upgrade is the last request of an attempt, after the login and the channel listing.
    EXPECT_EQ(seen.back().target, c.target);
  }
}

TEST_F(ConnectCopTest, EachFailureHasItsText) {
  const std::string login = "/api/v1/auth/login";
  struct Case {
    const char* name;
    // Applied after SetUp() has restored the defaults; it may alter the configuration copy, the
    // server's answers, or both.
    std::function<void(ClientConfig&)> prepare;
    std::string message;
    std::optional<std::string> cause;  // the cause's own message, when fixed
    // Kept apart from cause: true with an empty cause means that a cause must exist but that its
    // wording is left open, as for connection and TLS failures.
    bool has_cause;
  };
  const std::vector<Case> cases = {
      {"no user name",
       [](ClientConfig& c) { c.username.reset(); },
       "Identifiants Kestrav absents de la configuration (username / password)",
       {},
       false},
      {"no password",
       [](ClientConfig& c) { c.password.reset(); },
       "Identifiants Kestrav absents de la configuration (username / password)",
       {},
       false},
      {"wrong password",
       [](ClientConfig& c) { c.password = "nope"; },
       "Authentification refusée (401 Unauthorized)",
       {},
       false},
      {"empty credentials are sent and refused",
       [](ClientConfig& c) {
         // Empty is not absent: the two cases that reset the optionals stop with the missing
         // credentials text, whereas empty strings go to the server and come back as a 401.
         c.username = "";
         c.password = "";
       },
       "Authentification refusée (401 Unauthorized)",
       {},
       false},
      {"nobody listening",
       [](ClientConfig& c) { c.server_url = "https://127.0.0.1:1/"; },
       "Serveur injoignable (https://127.0.0.1:1" + login + ")",
       {},
       true},
      {"a server that speaks only TLS 1.2",
       [&](ClientConfig& c) { c.server_url = peer_->tls12_url() + "//"; },
       "Serveur injoignable (" + peer_->tls12_url() + login + ")",
       {},
       true},
      {"no server address",
       [](ClientConfig& c) { c.server_url = ""; },
       "Serveur injoignable (" + login + ")",
       {},
       true},
      {"a redirect is answered, not followed",
       [&](ClientConfig&) {
         // The target is on the same trusted server, so a client that followed the redirect would
         // reach it and report another status than 307.
         peer_->route(
             "POST", login,
             {{.status = 307, .headers = {{"Location", peer_->https_url() + "/ailleurs"}}}});
       },
       "Authentification refusée (307 Temporary Redirect)",
       {},
       false},
      {"a login answer without its token",
       [&](ClientConfig&) {
         peer_->route("POST", login,
                      {{.status = 200,
                        .body = R"({"user":)" + testing::fake_profile_json("U1", "op") + "}"}});
       },
       "error decoding response body", "missing field `token` at line 1 column ", true},
      {"no WebSocket address",
       [](ClientConfig& c) { c.ws_url = ""; },
       "Connexion WebSocket refusée",
       {},
       true},
      {"an upgrade refused", [&](ClientConfig&) { peer_->set_ws({.status = 403}); },
       "Connexion WebSocket refusée", "403 Forbidden", true},
      {"an unknown WebSocket path", [&](ClientConfig& c) { c.ws_url = peer_->wss_url("/nope"); },
       "Connexion WebSocket refusée", "404 Not Found", true},
      {"an unknown WebSocket scheme",
       [&](ClientConfig& c) { c.ws_url = "http://127.0.0.1:1/ws"; },
       "Connexion WebSocket refusée",
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest calls SetUp once per test, not per case. Without this call the 307 route or the 403
    // upgrade of one case would leak into the next ones.
    SetUp();
    ClientConfig config = config_;
    c.prepare(config);
    auto result = attempt(config);
    ASSERT_FALSE(result.ok());
    const Error& error = result.error();
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.cause() != nullptr, c.has_cause);
    if (c.cause) {
      ASSERT_NE(error.cause(), nullptr);
      // Only the start is compared, because the JSON error ends with a column number that depends
      // on the body's length.
      EXPECT_TRUE(error.cause()->message().starts_with(*c.cause)) << error.cause()->message();
    }
    // Neither secret ever travels in an error.
    EXPECT_EQ(error.chain().find(kPassword), std::string::npos);
    EXPECT_EQ(error.chain().find(kToken), std::string::npos);
    for (const std::string& line : test::take_log_lines()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos);
      EXPECT_EQ(line.find(kToken), std::string::npos);
    }
  }
}

// The session is published between login and upgrade. A refused login leaves both memory and
// database untouched, while a refused upgrade leaves the new token and account id in place.
TEST_F(ConnectCopTest, AFailedLoginChangesNothingAFailedUpgradeKeepsTheNewSession) {
  config_.password = "nope";
  ASSERT_FALSE(attempt(config_).ok());
  EXPECT_FALSE(state_.account_state->snapshot().session.has_value());
  EXPECT_EQ(stored_account_id(), std::nullopt);

  config_.password = std::string(kPassword);
  peer_->set_ws({.status = 403});
  ASSERT_FALSE(attempt(config_).ok());
  EXPECT_EQ(state_.account_state->snapshot().session->token, kToken);
  EXPECT_EQ(stored_account_id(), "U1");
}

TEST_F(ConnectCopTest, ABodyCutShortGivesTheClientsReadingError) {
  // A lone brace is also invalid JSON, so the checks below tell two failures apart: a body that
  // breaks off while being read must not be reported as a decoding error, nor as an unreachable
  // server.
  peer_->route("POST", "/api/v1/auth/login", {{.status = 200, .body = "{", .short_body = true}});
  auto result = attempt(config_);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().message().starts_with("Serveur injoignable"));
  EXPECT_NE(result.error().message(), "error decoding response body");
}

TEST_F(ConnectCopTest, WithoutTrustRootsNothingElseIsTried) {
  // Opening and closing the stream creates an empty file, hence a CA file with no certificate in
  // it.
  std::ofstream(dir_ / "empty.pem").close();
  testing::TrustOnly none(dir_ / "empty.pem");
  // A missing user name has its own error, and a plain ws address needs no certificates. The trust
  // error must win over the first and not be skipped because of the second.
  config_.username.reset();
  config_.ws_url = peer_->ws_url();
  auto result = attempt(config_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain(), "Aucune autorité de certification système disponible");
  EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(ConnectCopTest, AChannelListingFailureIsLoggedAndTheLinkStillOpens) {
  // Only the listing fails. The login before it and the upgrade after it still work, so the result
  // is a success with an empty channel list and a warning as the first of two log lines.
  peer_->route("GET", "/api/v1/chat/channels", {{.status = 500}});
  ASSERT_TRUE(attempt(config_).ok());
  EXPECT_TRUE(state_.account_state->snapshot().channels.empty());
  auto lines = test::take_log_messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "WARN kestrav_client::account: Canaux de chat indisponibles : Canaux refusés par le "
            "serveur (500 Internal Server Error)");
}

TEST_F(ConnectCopTest, AnotherAccountWipesTheLocalPictureFirst) {
  auto seed = [&] {
    exec_raw(
        "INSERT INTO tracks (id, json, updated_at) VALUES ('TRK-1', '{}', '2025-03-01T08:30:00Z')");
    exec_raw(
        "INSERT INTO relay_cache (key, content_type, body, stored_at) "
        "VALUES ('/api/v1/missions', 'application/json', '[]', '2025-03-01T08:30:00+00:00')");
  };
  seed();
  // With no account id stored yet, the seeded rows are kept and U1 is recorded; the later logins
  // are compared with that id.
  ASSERT_TRUE(attempt(config_).ok());  // first login: nothing to compare with
  EXPECT_EQ(count_rows("tracks"), 1);
  EXPECT_EQ(stored_account_id(), "U1");

  ASSERT_TRUE(attempt(config_).ok());  // the same account again
  EXPECT_EQ(count_rows("tracks"), 1);

  config_.username = "other";
  config_.password = "pw-2";
  ASSERT_TRUE(attempt(config_).ok());
  EXPECT_EQ(count_rows("tracks"), 0);
  EXPECT_EQ(count_rows("relay_cache"), 0);
  EXPECT_EQ(stored_account_id(), "U2");
  AccountState account = state_.account_state->snapshot();
  EXPECT_EQ(account.user->id, "U2");
  EXPECT_EQ(account.session->token, "tok-B2");
}

TEST_F(ConnectCopTest, APeerWhoseChainIsNotTrustedIsRefusedByTheLoginAndTheWebSocket) {
  const std::filesystem::path other = dir_ / "other-ca.pem";
  // A self-signed authority unrelated to the server's, valid for one day. The test needs the
  // openssl command on the machine; its output is discarded, so only the exit status checked below
  // tells whether it worked.
  const std::string make_ca =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=Other -keyout '" +
      (dir_ / "other-ca.key").string() + "' -out '" + other.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_ca.c_str()), 0);
  {
    // The block limits this trust setup to the login half; the WebSocket half below is given its
    // TLS configuration explicitly.
    testing::TrustOnly other_only(other);
    auto result = attempt(config_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(),
              "Serveur injoignable (" + peer_->https_url() + "/api/v1/auth/login)");
    ASSERT_NE(result.error().cause(), nullptr);
  }
  auto tls = build_tls_config(TrustSources{{other}, {}});
  ASSERT_TRUE(tls.ok());
  auto opened = test::run_async([&]() -> boost::asio::awaitable<Result<void>> {
    auto link = co_await WebSocketLink::open(peer_->wss_url() + "?token=tok-A1", *tls, 10s);
    if (!link.ok()) co_return link.error();
    co_return Result<void>();
  });
  EXPECT_FALSE(opened.ok());
  // The handshake fails before any HTTP is exchanged, so neither the credentials nor the token in
  // the query reached the server.
  EXPECT_TRUE(peer_->requests().empty());
  EXPECT_EQ(peer_->frames().accepted, 0);
}

// A relay replay pass that holds the replay lock keeps the account switch from wiping until it
// ends; a pass never finds the wiped store with the old session.
TEST_F(ConnectCopTest, AnAccountSwitchWipesAndPublishesTheNewSessionInOneTurnOfTheReplayLock) {
  ASSERT_TRUE(attempt(config_).ok());
  exec_raw(
      "INSERT INTO relay_outbox (method, path, content_type, body, created_at) "
      "VALUES ('POST', '/api/v1/missions', 'application/json', '{}', '2025-03-01T08:30:00Z')");
  config_.username = "other";
  config_.password = "pw-2";
  peer_->clear();

  boost::asio::io_context io;
  // Keeps io.run() from returning while no handler is pending, for example between the end of one
  // coroutine and the start of the next.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  std::promise<void> held;
  // The guard lives outside the coroutine that takes it, so the lock stays held after that
  // coroutine ends, until pass.reset().
  std::optional<AsyncMutex::Guard> pass;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        pass.emplace(co_await state_.relay_replay_lock->lock());
        held.set_value();
      },
      boost::asio::detached);
  // The login may only start once the lock is held; otherwise it could take the lock first and
  // switch accounts at once.
  held.get_future().wait();

  std::promise<bool> switched;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto link = co_await connect_cop(state_, config_);
        switched.set_value(link.ok());
      },
      boost::asio::detached);
  ASSERT_TRUE(FakeCop::wait_until([&] { return !peer_->requests().empty(); }));
  // Gives the login time to get from its request to the lock. A slow machine cannot make the
  // checks below fail, since the lock is still held; they would merely run before the login got
  // there.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count_rows("relay_outbox"), 1);
  EXPECT_EQ(stored_account_id(), "U1");
  EXPECT_EQ(state_.account_state->snapshot().session->token, kToken);

  struct Seen {
    int64_t kept_writes;
    std::string token;
  };
  std::promise<Seen> next_pass;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto turn = co_await state_.relay_replay_lock->lock();
        // Both values are read in one turn of the lock with no suspension between them, so they
        // describe the same moment.
        next_pass.set_value({count_rows("relay_outbox"), current_session(state_)->token});
      },
      boost::asio::detached);
  std::this_thread::sleep_for(100ms);
  // Posted so that the guard is released on the runner thread, where the coroutines waiting for
  // the lock run.
  boost::asio::post(io, [&] { pass.reset(); });

  EXPECT_TRUE(switched.get_future().get());
  // Queued, as a rule, behind the login waiting for the lock, it runs after the switch; were it
  // ahead, it would find the old account whole. Never the wiped store with the old session.
  Seen seen = next_pass.get_future().get();
  EXPECT_TRUE((seen.kept_writes == 0 && seen.token == "tok-B2") ||
              (seen.kept_writes == 1 && seen.token == kToken))
      << seen.kept_writes << " " << seen.token;
  // Dropping the guard lets run() return once the remaining work is done. The join must come
  // before the end of the scope, as the coroutines refer to locals of this test.
  work.reset();
  runner.join();
}

TEST_F(ConnectCopTest, AServerThatNeverAnswersTheUpgradeIsGivenUpOnInTime) {
  peer_->set_ws({.silent = true});
  auto tls = build_tls_config(TrustSources{{peer_->ca_file()}, {}});
  ASSERT_TRUE(tls.ok());
  // Plain and TLS links must both respect the 500 ms limit and report it with the same text.
  for (const std::string& url : {peer_->ws_url() + "?token=x", peer_->wss_url() + "?token=x"}) {
    SCOPED_TRACE(url);
    auto opened = test::run_async([&]() -> boost::asio::awaitable<Result<void>> {
      auto link = co_await WebSocketLink::open(url, *tls, 500ms);
      if (!link.ok()) co_return link.error();
      co_return Result<void>();
    });
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "The socket was closed due to a timeout");
  }
}

TEST(LoginTexts, UrlsAndBody) {
  // Only trailing slashes are removed. Spaces are kept, and an empty address leaves the bare path,
  // which is what the "no server address" case above shows in its error.
  EXPECT_EQ(login_url("https://cop.example///"), "https://cop.example/api/v1/auth/login");
  EXPECT_EQ(login_url(""), "/api/v1/auth/login");
  EXPECT_EQ(login_url(" https://cop "), " https://cop /api/v1/auth/login");

  const std::pair<std::string_view, std::string_view> urls[] = {
      {"wss://h/ws", "wss://h/ws?token=t"},
      {"wss://h/ws?x=1", "wss://h/ws?x=1&token=t"},
      {"wss://h/ws?", "wss://h/ws?&token=t"},
      {"", "?token=t"},
  };
  for (const auto& [ws_url, expected] : urls) EXPECT_EQ(websocket_url(ws_url, "t"), expected);
  // Letters, digits and the marks . - _ ~ pass unchanged, so a token made only of these stays
  // readable; the next check shows CR and LF encoded, which would otherwise end the request line.
  EXPECT_EQ(websocket_url("wss://h/ws", "eyJ.a-b_c~"), "wss://h/ws?token=eyJ.a-b_c~");
  EXPECT_EQ(websocket_url("wss://h/ws", "a b&c\r\n"), "wss://h/ws?token=a%20b%26c%0D%0A");

  ClientConfig config;
  config.username = "op";
  config.password = "p\"w\\";
  EXPECT_EQ(login_request_body(config), R"({"username":"op","password":"p\"w\\"})");
  config.username = "";
  config.password = "";
  EXPECT_EQ(login_request_body(config), R"({"username":"","password":""})");
}

}  // namespace
}  // namespace kestrav
