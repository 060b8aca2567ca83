#include "client/sync/supervisor.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "base/json.h"
#include "client/net/name_lookup.h"
#include "client/signals.h"
#include "client/sync/sync_test_support.h"
#include "fake_cop/fake_cop.h"
#include "records/client_message.h"
#include "support/silent_names.h"

namespace kestrav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeCop;

// Records every back-off delay asked for. The first `passing` waits end at once; every later one
// ends only when released (or cancelled).
class GateTimer final : public BackoffTimer {
 public:
  explicit GateTimer(std::size_t passing = 0) : passing_(passing) {}
  asio::awaitable<void> wait(std::chrono::nanoseconds delay) override {
    bool held;
    {
      std::lock_guard lock(mutex_);
      delays_.push_back(delay);
      held = delays_.size() > passing_;
    }
    if (held) co_await release_.notified();
  }
  void release() { release_.notify_one(); }
  // Every wait from now on holds.
  void hold() {
    std::lock_guard lock(mutex_);
    passing_ = delays_.size();
  }
  std::vector<std::chrono::nanoseconds> delays() {
    std::lock_guard lock(mutex_);
    return delays_;
  }

 private:
  std::size_t passing_;
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> delays_;
  Notify release_;
};

std::string type_of(const std::string& frame) {
  auto v = json::parse_value(frame);
  if (!v.ok() || v->find("type") == nullptr) return "?";
  return v->find("type")->s;
}

class SupervisorTest : public test::SyncFixture {
 protected:
  static void SetUpTestSuite() {
    peer_ = new FakeCop();
    trust_ = new testing::TrustOnly(peer_->ca_file());
  }
  static void TearDownTestSuite() {
    delete trust_;
    delete peer_;
  }

  void SetUp() override {
    peer_->reset();
    peer_->add_user("op", "pw", "tok-A1", testing::fake_profile_json("U1", "op"));
    config_.server_url = peer_->https_url();
    config_.ws_url = peer_->wss_url();
    config_.username = "op";
    config_.password = "pw";
    state_.client_config->replace(config_);
  }
  void TearDown() override { stop(); }

  // Starts the supervisor with a gate timer that lets `passing` waits through; the timer is the
  // fixture's, so it outlives the supervisor, which may still be waiting on it when a test ends.
  GateTimer& start(std::size_t passing = 0) {
    GateTimer& timer = timer_.emplace(passing);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    asio::co_spawn(strand_, run_sync(clone_app_state(state_), timer),
                   asio::bind_cancellation_slot(
                       stop_.slot(), [this](std::exception_ptr) { ended_.set_value(); }));
    return timer;
  }
  void stop() {
    if (threads_.empty()) return;
    asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(ended_.get_future().wait_for(20s), std::future_status::ready);
    work_.reset();
    io_.stop();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  void change_config(const std::function<void(ClientConfig&)>& edit) {
    state_.client_config->write(edit);
    state_.config_changes->signal();
  }
  void queue(std::string track_id) {
    ClientMessage message{ClientMessage::TrackDelete{std::move(track_id)}};
    auto queued = test::run_async(
        [&] { return queue_outgoing(state_.db_pool, *state_.outbox_notify, message); });
    ASSERT_TRUE(queued.ok());
  }
  LinkState link() { return state_.sync_status->snapshot().link; }
  bool online_with(int accepted) {
    return link() == LinkState::online && peer_->frames().accepted == accepted;
  }
  // The types of the text frames that connection conn sent.
  std::vector<std::string> types_on(int conn) {
    std::vector<std::string> out;
    for (const testing::RecordedFrame& f : peer_->frames().frames) {
      if (f.conn == conn && f.opcode == 1) out.push_back(type_of(f.text));
    }
    return out;
  }

  static FakeCop* peer_;
  static testing::TrustOnly* trust_;
  std::optional<GateTimer> timer_;  // outlives the context that may hold a wait on it
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  asio::strand<asio::io_context::executor_type> strand_{io_.get_executor()};
  asio::cancellation_signal stop_;
  std::promise<void> ended_;
  std::vector<std::thread> threads_;
};
FakeCop* SupervisorTest::peer_ = nullptr;
testing::TrustOnly* SupervisorTest::trust_ = nullptr;

TEST_F(SupervisorTest, OpeningSendsRegisterTheOutboxSyncSinceThenTheFirstHeartbeat) {
  queue("TRK-1");
  queue("TRK-2");
  GateTimer& timer = start();
  ASSERT_TRUE(FakeCop::wait_until([&] { return types_on(1).size() >= 4; }));
  EXPECT_EQ(types_on(1),
            (std::vector<std::string>{"register", "offline_batch", "sync_since", "heartbeat"}));
  std::vector<std::string> texts = peer_->texts();
  EXPECT_EQ(
      texts[0],
      R"({"type":"register","payload":{"client_id":"CLI-0A1B2C","callsign":"PAT-07","token":null}})");
  EXPECT_EQ(texts[1].find("TRK-1") < texts[1].find("TRK-2"), true);
  ASSERT_TRUE(FakeCop::wait_until([&] { return link() == LinkState::online; }));
  // The rows go once the server has confirmed the batch, which may come after the link shows
  // online.
  EXPECT_TRUE(FakeCop::wait_until([&] { return count_rows("outbox") == 0; }))
      << count_rows("outbox");
  EXPECT_TRUE(timer.delays().empty());
}

TEST_F(SupervisorTest, ALostLinkGoesOfflineThenReconnectsAndSendsWhatWasQueuedMeanwhile) {
  GateTimer& timer = start();
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(1); }));
  test::take_log_lines();

  peer_->ws_drop();
  ASSERT_TRUE(FakeCop::wait_until([&] { return link() == LinkState::offline; }));
  SyncStatus status = state_.sync_status->snapshot();
  EXPECT_EQ(status.last_error, "Liaison fermée par le serveur");
  auto lines = test::take_log_messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN kestrav_client::sync: Liaison COP interrompue : Liaison fermée par le "
                      "serveur"),
            lines.end());

  queue("TRK-7");
  queue("TRK-8");
  queue("TRK-9");
  ASSERT_TRUE(FakeCop::wait_until([&] { return timer.delays().size() == 1; }));
  timer.release();
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(2) && types_on(2).size() >= 3; }));
  EXPECT_EQ(timer.delays(), std::vector<std::chrono::nanoseconds>{1s});
  std::vector<std::string> types = types_on(2);
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 3),
            (std::vector<std::string>{"register", "offline_batch", "sync_since"}));
  // The three changes made while offline go in one batch, in their order.
  std::vector<std::string> batches;
  for (const testing::RecordedFrame& f : peer_->frames().frames) {
    if (f.conn == 2 && type_of(f.text) == "offline_batch") batches.push_back(f.text);
  }
  ASSERT_EQ(batches.size(), 1u);
  const std::string& batch = batches[0];
  EXPECT_LT(batch.find("TRK-7"), batch.find("TRK-8"));
  EXPECT_LT(batch.find("TRK-8"), batch.find("TRK-9"));
  EXPECT_NE(batch.find("TRK-9"), std::string::npos);
  EXPECT_EQ(state_.sync_status->snapshot().last_error, std::nullopt);
}

// A server that refuses one operation each time it reads it, with a close frame that says so
// (against its policy, or over its size limit, 1009): the batches that carry it are narrowed
// session after session (at once for 1009), then the operation alone is set aside (logged, shown
// in the link's status, kept in the store) and the rest of the outbox and "sync_since" go. A
// reconnection request made while online sends it again in the same session.
class SetAsideTest : public SupervisorTest, public ::testing::WithParamInterface<int> {};

TEST_P(SetAsideTest, AnOperationTheServerRefusesIsSetAsideAndTheRestGoes) {
  const int code = GetParam();
  const std::string note =
      "Opération mise de côté, le serveur ferme la liaison à sa réception : track_delete TRK-3";
  peer_->ws_refuse("TRK-3", code);
  for (const char* id : {"TRK-1", "TRK-2", "TRK-3", "TRK-4", "TRK-5"}) queue(id);
  test::take_log_lines();
  GateTimer& timer = start(100);
  auto received = [&](const std::string& id) {
    for (const std::string& text : peer_->texts()) {
      if (type_of(text) == "offline_batch" && text.find("\"" + id + "\"") != text.npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(FakeCop::wait_until(
      [&] { return link() == LinkState::online && count_rows("outbox") == 1; }, 60s));
  for (const char* id : {"TRK-1", "TRK-2", "TRK-4", "TRK-5"}) EXPECT_TRUE(received(id)) << id;
  const std::vector<std::string> last_session = types_on(peer_->frames().accepted);
  EXPECT_NE(std::find(last_session.begin(), last_session.end(), "sync_since"), last_session.end());
  EXPECT_EQ(state_.sync_status->snapshot().set_aside,
            (std::vector<SetAsideChange>{{"track", "TRK-3"}}));
  EXPECT_EQ(state_.sync_status->snapshot().last_error, std::nullopt);
  EXPECT_EQ(state_.sync_status->snapshot().pending_ops, 1);
  auto lines = test::take_log_messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR kestrav_client::sync: " + note), 1);
  // A close 1009 narrows at once; other refusals only after a few sessions in a row.
  std::string ends;
  for (const std::string& line : lines) {
    if (line.find("interrompue") != std::string::npos) ends += line + "\n";
  }
  EXPECT_EQ(timer.delays().size(), code == 1009 ? 3u : 5u) << ends;

  // The server takes it now: a reconnection request sends it again, in the session under way.
  peer_->ws_refuse("");
  const int accepted = peer_->frames().accepted;
  state_.reconnect_notify->notify_one();
  ASSERT_TRUE(FakeCop::wait_until([&] { return count_rows("outbox") == 0; }));
  ASSERT_TRUE(FakeCop::wait_until([&] {
    return link() == LinkState::online && state_.sync_status->snapshot().set_aside.empty();
  }));
  EXPECT_EQ(peer_->frames().accepted, accepted);
}

INSTANTIATE_TEST_SUITE_P(ServerRefusals, SetAsideTest, ::testing::Values(1008, 1009),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Close" + std::to_string(info.param);
                         });

// A server that ends the link in a way that refuses nothing, each time it reads one operation (a
// cut, a server going away or restarting): the operation is never set aside, however often; once
// the server takes it, everything goes.
class NotARefusalTest : public SupervisorTest,
                        public ::testing::WithParamInterface<std::optional<int>> {};

TEST_P(NotARefusalTest, AnEndThatRefusesNothingNeverSetsAnOperationAside) {
  peer_->ws_refuse("TRK-2", GetParam());
  for (const char* id : {"TRK-1", "TRK-2", "TRK-3"}) queue(id);
  test::take_log_lines();
  GateTimer& timer = start(100);
  ASSERT_TRUE(FakeCop::wait_until([&] { return timer.delays().size() >= 6; }, 60s));
  EXPECT_TRUE(state_.sync_status->snapshot().set_aside.empty());
  EXPECT_EQ(count_rows("outbox"), 3);
  for (const std::string& line : test::take_log_messages()) {
    EXPECT_EQ(line.find("mise de côté"), std::string::npos) << line;
  }
  peer_->ws_refuse("");
  ASSERT_TRUE(FakeCop::wait_until(
      [&] { return link() == LinkState::online && count_rows("outbox") == 0; }, 20s));
}

INSTANTIATE_TEST_SUITE_P(Ends, NotARefusalTest,
                         ::testing::Values(std::nullopt, std::optional<int>(1001),
                                           std::optional<int>(1012)),
                         [](const ::testing::TestParamInfo<std::optional<int>>& info) {
                           return info.param ? "Close" + std::to_string(*info.param) : "Cut";
                         });

// A server with a message size limit refuses a frame over it from its head, while the station is
// still sending it: the batch is halved until its frames pass, and an operation over the limit
// alone is set aside.
TEST_F(SupervisorTest, BatchesOverTheServersSizeLimitAreHalvedUntilTheyPass) {
  constexpr std::size_t kLimit = 16 * 1024;
  peer_->ws_limit(kLimit);
  const std::string padding(1000, 'x');
  for (int i = 1; i <= 40; ++i) queue("TRK-" + std::to_string(i) + padding);
  queue("TRK-GROS" + std::string(kLimit, 'y'));
  queue("TRK-APRES");
  GateTimer& timer = start(100);
  ASSERT_TRUE(FakeCop::wait_until(
      [&] { return link() == LinkState::online && count_rows("outbox") == 1; }, 60s));
  std::size_t largest = 0;
  for (const std::string& text : peer_->texts()) largest = std::max(largest, text.size());
  EXPECT_LE(largest, kLimit);
  for (const char* id : {"TRK-1x", "TRK-40x", "TRK-APRES"}) {
    bool received = false;
    for (const std::string& text : peer_->texts()) received |= text.find(id) != text.npos;
    EXPECT_TRUE(received) << id;
  }
  const std::vector<SetAsideChange> aside = state_.sync_status->snapshot().set_aside;
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].name.starts_with("TRK-GROSyyy")) << aside[0].name;
  EXPECT_LE(timer.delays().size(), 10u);
}

// A server that resets the connection right after its close frame, while the station sends: the
// send may fail first, yet the status and the log give the close, over ws and over wss.
TEST_F(SupervisorTest, AServersCloseIsReportedAsSuchWhenASendMeetsTheResetConnection) {
  start();
  const std::pair<const char*, std::string> ways[] = {{"wss", peer_->wss_url()},
                                                      {"ws", peer_->ws_url()}};
  int accepted = 0;
  for (const auto& [name, url] : ways) {
    SCOPED_TRACE(name);
    if (accepted > 0) change_config([&url = url](ClientConfig& c) { c.ws_url = url; });
    ++accepted;
    ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(accepted); }));
    test::take_log_lines();
    peer_->ws_close_then_cut(true);
    queue("TRK-" + std::to_string(accepted));
    ASSERT_TRUE(FakeCop::wait_until([&] { return link() == LinkState::offline; }));
    EXPECT_EQ(state_.sync_status->snapshot().last_error, "Liaison fermée par le serveur");
    auto lines = test::take_log_messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "WARN kestrav_client::sync: Liaison COP interrompue : Liaison fermée par "
                        "le serveur"),
              lines.end());
  }
}

TEST_F(SupervisorTest, ConsecutiveFailuresWaitLongerUpToThirtySeconds) {
  peer_->down();
  GateTimer& timer = start(7);  // the eighth wait holds, with the link offline
  ASSERT_TRUE(FakeCop::wait_until([&] { return timer.delays().size() == 8; }));
  EXPECT_EQ(timer.delays(),
            (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  SyncStatus status = state_.sync_status->snapshot();
  EXPECT_EQ(status.link, LinkState::offline);
  ASSERT_TRUE(status.last_error.has_value());
  EXPECT_TRUE(status.last_error->starts_with("Serveur injoignable (" + peer_->https_url() +
                                             "/api/v1/auth/login): "))
      << *status.last_error;
  peer_->up();
}

TEST_F(SupervisorTest, TheReconnectSignalCutsTheWait) {
  GateTimer& timer = start();  // never released: only the signal can end a wait
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(1); }));
  peer_->ws_close();
  ASSERT_TRUE(FakeCop::wait_until([&] { return timer.delays().size() == 1; }));
  state_.reconnect_notify->notify_one();
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(2); }));

  // Given while the link is up, the signal leaves the session alone and cuts the wait after it.
  state_.reconnect_notify->notify_one();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(online_with(2));
  EXPECT_EQ(peer_->frames().open, 1);
  peer_->ws_drop();
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(3); }));
  EXPECT_EQ(timer.delays(), (std::vector<std::chrono::nanoseconds>{1s, 2s}));
}

TEST_F(SupervisorTest, AConfigurationChangeEndsTheWaitAndTheDelayStillDoubles) {
  peer_->down();
  GateTimer& timer = start();
  ASSERT_TRUE(FakeCop::wait_until([&] { return timer.delays().size() == 1; }));
  change_config([](ClientConfig& c) { c.callsign = "PAT-08"; });
  ASSERT_TRUE(FakeCop::wait_until([&] { return timer.delays().size() == 2; }));
  EXPECT_EQ(timer.delays(), (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  EXPECT_EQ(link(), LinkState::offline);
  peer_->up();
}

TEST_F(SupervisorTest, AConfigurationChangeOpensANewSessionAtOnce) {
  GateTimer& timer = start();
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(1); }));
  change_config([](ClientConfig& c) { c.callsign = "PAT-08"; });
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(2) && peer_->frames().open == 1; }));
  EXPECT_TRUE(timer.delays().empty());
  // The new session introduces the station with the new configuration.
  std::string introduced;
  for (const testing::RecordedFrame& f : peer_->frames().frames) {
    if (f.conn == 2 && type_of(f.text) == "register") introduced = f.text;
  }
  EXPECT_NE(introduced.find(R"("callsign":"PAT-08")"), std::string::npos) << introduced;
}

TEST_F(SupervisorTest, AConfigurationChangeAbortsAStalledOpeningAndStartsAgainAtOnce) {
  struct Case {
    const char* name;
    std::function<void()> stall;
    std::function<void()> unstall;
    std::string stalled_target;  // the request left unanswered
  };
  const Case cases[] = {
      {"a login left unanswered",
       [] { peer_->route("POST", "/api/v1/auth/login", {{.status = 401, .delay_s = 60}}); },
       [] { peer_->unroute("POST", "/api/v1/auth/login"); }, "/api/v1/auth/login"},
      {"an upgrade left unanswered", [] { peer_->set_ws({.silent = true}); },
       [] { peer_->set_ws({}); }, "/ws?token=tok-A1"},
  };
  GateTimer& timer = start();
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(1); }));
  int accepted = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.stall();
    std::size_t before = peer_->requests().size();
    change_config([](ClientConfig& config) { config.callsign += "+"; });
    ASSERT_TRUE(FakeCop::wait_until([&] {
      std::vector<testing::RecordedRequest> seen = peer_->requests();
      for (std::size_t i = before; i < seen.size(); ++i) {
        if (seen[i].target == c.stalled_target) return true;
      }
      return false;
    }));
    c.unstall();
    auto start_time = std::chrono::steady_clock::now();
    change_config([](ClientConfig& config) { config.callsign += "+"; });
    ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(accepted + 1); }, 10s));
    // Well within the stalled step's own limits (15 s for a request, 30 s for an opening).
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, 10s);
    ++accepted;
  }
  EXPECT_TRUE(timer.delays().empty());
}

// With a name server that never answers, a server named by host name: a configuration change
// drops the attempt stuck in the login's or in the WebSocket's look-up and connects at once, and
// the login gives up within its 15 s.
TEST_F(SupervisorTest, ANameServerThatNeverAnswersHoldsTheLinkNoLongerThanItsLimits) {
  if (!test::in_silent_names_child()) return test::run_with_silent_names(90s);
  auto named = [](const std::string& url) {
    return std::regex_replace(url, std::regex("127\\.0\\.0\\.1"), test::kSilentName);
  };
  config_.server_url = named(peer_->https_url());
  state_.client_config->replace(config_);
  start();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(link(), LinkState::connecting);
  EXPECT_TRUE(peer_->requests().empty());
  auto changed = std::chrono::steady_clock::now();
  change_config([&](ClientConfig& c) { c.server_url = peer_->https_url(); });
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(1); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 5s);

  change_config([&](ClientConfig& c) { c.ws_url = named(peer_->wss_url()); });
  ASSERT_TRUE(FakeCop::wait_until([&] {
    std::vector<testing::RecordedRequest> seen = peer_->requests();
    return std::count_if(seen.begin(), seen.end(), [](const testing::RecordedRequest& r) {
             return r.target == "/api/v1/auth/login";
           }) == 2;
  }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(link(), LinkState::connecting);
  changed = std::chrono::steady_clock::now();
  change_config([&](ClientConfig& c) { c.ws_url = peer_->wss_url(); });
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(2); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 5s);

  changed = std::chrono::steady_clock::now();
  change_config([&](ClientConfig& c) { c.server_url = named(peer_->https_url()); });
  ASSERT_TRUE(FakeCop::wait_until([&] { return link() == LinkState::offline; }, 25s));
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 17s);
  EXPECT_EQ(state_.sync_status->snapshot().last_error,
            "Serveur injoignable (" + config_.server_url +
                "/api/v1/auth/login): " + "Resolving timed out after 15000 milliseconds");
}

// With a name server that never answers, quick configuration changes that each name a server that
// never resolves abandon more look-ups than the process runs for waiting callers (32); set back to
// a name that answers at once, the link is online at once.
TEST_F(SupervisorTest, LookUpsAbandonedByQuickChangesNeverHoldUpTheLiveOne) {
  if (!test::in_silent_names_child()) return test::run_with_silent_names(90s);
  constexpr std::size_t kChanges = 40;
  const std::string port = std::to_string(peer_->https_port());
  auto stuck = [&](std::size_t i) {
    return "https://n" + std::to_string(i) + "." + test::kSilentName + ":" + port;
  };
  config_.server_url = stuck(0);
  state_.client_config->replace(config_);
  start();
  for (std::size_t i = 1; i <= kChanges; ++i) {
    // Each change comes once the last one's look-up has started.
    EXPECT_TRUE(FakeCop::wait_until([&] { return name_lookups().threads() == i; }, 2s)) << i;
    if (i < kChanges) change_config([&](ClientConfig& c) { c.server_url = stuck(i); });
  }
  EXPECT_EQ(link(), LinkState::connecting);
  auto changed = std::chrono::steady_clock::now();
  change_config([&](ClientConfig& c) { c.server_url = "https://localhost:" + port; });
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(1); }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 5s);
}

TEST_F(SupervisorTest, OfflineModeDisablesTheLinkUntilItIsCleared) {
  config_.offline_mode = true;
  state_.client_config->replace(config_);
  start();
  ASSERT_TRUE(FakeCop::wait_until([&] { return link() == LinkState::disabled; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(peer_->requests().empty());
  change_config([](ClientConfig& c) { c.offline_mode = false; });
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(1); }));
  change_config([](ClientConfig& c) { c.offline_mode = true; });
  ASSERT_TRUE(FakeCop::wait_until(
      [&] { return link() == LinkState::disabled && peer_->frames().open == 0; }));
}

TEST(NextBackoff, DoublesUpToThirtySeconds) {
  const std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> cases[] = {
      {1s, 2s}, {2s, 4s}, {16s, 30s}, {20s, 30s}, {30s, 30s}, {1500ms, 3s}};
  for (const auto& [delay, next] : cases) EXPECT_EQ(next_backoff(delay), next);
}

}  // namespace
}  // namespace kestrav
