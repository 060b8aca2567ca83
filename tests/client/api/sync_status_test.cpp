/*
 * Checks the status answer, which joins the state of the server link, the number of queued
 * operations and the freshness of the GPS and AIS data, and the reconnect request that wakes a
 * waiting task. The fixture tests write to the shared statuses in AppState and then ask over the
 * local API. The tests of sync_status_answer pass the current time in, so the freshness limits can
 * be checked to the nanosecond. signal_pending() looks at the reconnect notification from outside,
 * and consumes a signal when it finds one.
 */
#include "client/api/sync_status.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include "client/api/local_api_test_support.h"

namespace kestrav {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::LocalApi;
using testing::RawResponse;

testing::RouteGroups sync_group() {
  return [](const AppState& s) { return sync_status_routes(s); };
}

// Values not yet known appear as null and not as missing members, so a reader of the answer finds
// the same members from the start.
constexpr std::string_view kInitialAnswer =
    R"({"sensors":{"ais_active":false,"gps_fix":false,"last_ais":null,"last_gps":null,)"
    R"("recording":null},"sync":{"last_error":null,"last_sync":null,"link":"connecting",)"
    R"("pending_ops":0,"server_version":null,"set_aside":[]}})";

class SyncStatusTest : public ::testing::Test {
 protected:
  LocalApi api_{default_client_config(), sync_group()};
};

TEST_F(SyncStatusTest, AtStartTheLinkIsConnectingAndTheSensorsSilent) {
  RawResponse response = api_.get("/api/sync/status");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  EXPECT_EQ(response.body, kInitialAnswer);
}

TEST_F(SyncStatusTest, TheAnswerReflectsTheStatusesAndCountsTheOutboxNow) {
  // An hour ahead, so gps_fix stays true however long the test takes to reach its request.
  const UtcTime far_ahead = UtcTime::from_unix(UtcTime::now().seconds + 3600, 250'000'000);
  api_.state().sync_status->write([](SyncStatus& s) {
    s.link = LinkState::offline;
    s.last_error = "Connexion refusée";
    s.last_sync = UtcTime::from_unix(1'700'000'000, 5'000);
    s.server_version = "2.4.0";
    s.pending_ops = 99;  // stale: the outbox is counted for the answer
    s.set_aside = {{"track", "Chalutier \"POISON\""}, {"message", "Rendez-vous au point…"}};
  });
  api_.state().sensor_status->write([&](SensorStatus& s) {
    s.last_gps = far_ahead;                          // ahead of the clock: fresh
    s.last_ais = UtcTime::from_unix(1'600'000'000);  // long ago
    s.recording = api_.dir() / "recordings" / "nmea-20250601-081530.log";
  });
  // Two real entries in the outbox against the stale 99 above: the answer must say 2.
  for (int i = 0; i < 2; ++i) {
    Result<void> queued = test::run_async([&] {
      return queue_outgoing(api_.state().db_pool, *api_.state().outbox_notify,
                            std::string(R"({"type":"ping"})"));
    });
    ASSERT_TRUE(queued.ok());
  }

  RawResponse response = api_.get("/api/sync/status");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            R"({"sensors":{"ais_active":false,"gps_fix":true,)"
            R"("last_ais":"2020-09-13T12:26:40Z","last_gps":")" +
                format_json_time(far_ahead) + R"(","recording":")" +
                (api_.dir() / "recordings" / "nmea-20250601-081530.log").string() +
                R"("},"sync":{"last_error":"Connexion refusée",)"
                R"("last_sync":"2023-11-14T22:13:20.000005Z","link":"offline","pending_ops":2,)"
                R"("server_version":"2.4.0","set_aside":[{"kind":"track","name":"Chalutier \"POISON\""},)"
                R"({"kind":"message","name":"Rendez-vous au point…"}]}})");
}

TEST_F(SyncStatusTest, AFailedOutboxCountShowsTheLinksLastCount) {
  api_.state().sync_status->write([](SyncStatus& s) { s.pending_ops = 7; });
  {
    // A second connection drops the table so that counting the outbox fails. The inner scope
    // closes it before the request is made.
    SQLite::Database db(api_.dir() / "kestrav-client.db", SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE outbox");
  }
  RawResponse response = api_.get("/api/sync/status");
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.body.find(R"("pending_ops":7,)"), std::string::npos) << response.body;
}

TEST(SyncStatusAnswerTest, FreshnessThresholds) {
  const UtcTime now = UtcTime::from_unix(1'700'000'000, 500'000'000);
  // Borrows a second when the nanoseconds run out. For 9 s and 900,000,000 ns, 500,000,000 minus
  // 900,000,000 is -400,000,000, which becomes 600,000,000 with one second less: 1,699,999,990.6,
  // or 9.9 s before now. The difference is kept in a signed type because an unsigned one would
  // wrap around and never be negative.
  auto before = [&](int64_t seconds, uint32_t extra_nanos) {
    // now minus seconds minus extra_nanos
    int64_t s = now.seconds - seconds;
    int64_t n = static_cast<int64_t>(now.nanos) - extra_nanos;
    if (n < 0) {
      n += 1'000'000'000;
      s -= 1;
    }
    return UtcTime::from_unix(s, static_cast<uint32_t>(n));
  };
  struct Case {
    const char* name;
    UtcTime at;
    bool gps_fix;
    bool ais_active;
  };
  // Both limits are exclusive: GPS is fresh below 10 s and AIS below 120 s, so an age of exactly
  // 10 s or 120 s already counts as stale. A time ahead of the clock counts as fresh.
  const std::array<Case, 8> cases = {{
      {"just now", now, true, true},
      {"9.9 s ago", before(9, 900'000'000), true, true},
      {"a nanosecond short of 10 s", before(9, 999'999'999), true, true},
      {"10 s ago", before(10, 0), false, true},
      {"119.9 s ago", before(119, 900'000'000), false, true},
      {"120 s ago", before(120, 0), false, false},
      {"an hour ago", before(3600, 0), false, false},
      {"ahead of the clock", UtcTime::from_unix(now.seconds + 500), true, true},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensorStatus sensors;
    // Both sensors get the same time, so each row tests the two limits at once.
    sensors.last_gps = c.at;
    sensors.last_ais = c.at;
    const std::string answer = sync_status_answer(SyncStatus{}, 0, sensors, now);
    const std::string expected_flags = std::string(R"({"sensors":{"ais_active":)") +
                                       (c.ais_active ? "true" : "false") + R"(,"gps_fix":)" +
                                       (c.gps_fix ? "true" : "false") + ",";
    EXPECT_TRUE(answer.starts_with(expected_flags)) << answer;
  }
}

TEST(SyncStatusAnswerTest, LinkStatesAndARecordingNameThatIsNotUtf8) {
  SyncStatus sync;
  SensorStatus sensors;
  // The byte FF cannot occur in UTF-8. The answer must replace it with U+FFFD, the bytes EF BF BD
  // expected below, and so stay valid JSON text.
  sensors.recording = std::filesystem::path("/data/rec-\xff.log");
  for (auto [state, text] :
       {std::pair{LinkState::disabled, "disabled"}, std::pair{LinkState::connecting, "connecting"},
        std::pair{LinkState::online, "online"}, std::pair{LinkState::offline, "offline"}}) {
    SCOPED_TRACE(text);
    sync.link = state;
    // The count is passed as -1 to show that it is written as given, without being raised to zero.
    const std::string answer = sync_status_answer(sync, -1, sensors, UtcTime{});
    EXPECT_NE(answer.find(std::string(R"("link":")") + text + R"(","pending_ops":-1,)"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find("\"recording\":\"/data/rec-\xEF\xBF\xBD.log\""), std::string::npos)
        << answer;
  }
}

// Whether a wait on the notification completes before a short timer: true when a signal was
// pending or arrives meanwhile.
bool signal_pending(Notify& notify) {
  boost::asio::io_context io;
  // The coroutine reaches its captures through this lambda object, so the lambda is a named local
  // that outlives io.run().
  auto wait = [&]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(50));
    auto timer_wait = timer.async_wait(boost::asio::use_awaitable);
    auto notified = notify.notified();
    // The || operator finishes with the first wait to complete and cancels the other. Index 0 is
    // the notification, index 1 the timer.
    std::variant<std::monostate, std::monostate> which =
        co_await (std::move(notified) || std::move(timer_wait));
    co_return which.index() == 0;
  };
  std::future<bool> result = boost::asio::co_spawn(io, wait(), boost::asio::use_future);
  io.run();
  return result.get();
}

TEST_F(SyncStatusTest, ReconnectWakesAWaitingTask) {
  boost::asio::io_context io;
  auto waiter = [&]() -> boost::asio::awaitable<void> {
    co_await api_.state().reconnect_notify->notified();
  };
  std::future<void> woken = boost::asio::co_spawn(io, waiter(), boost::asio::use_future);
  // The waiter runs on its own thread because the request below blocks this one. It does not
  // matter whether the waiter is already waiting when the signal comes, since a signal without a
  // waiter stays pending.
  std::thread runner([&] { io.run(); });

  RawResponse response = api_.request("POST", "/api/sync/reconnect");
  EXPECT_EQ(response.status, 202);
  EXPECT_TRUE(response.body.empty());
  EXPECT_FALSE(response.header("Content-Type").has_value());

  // Bounded only so that a missing wake-up fails instead of hanging.
  EXPECT_EQ(woken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // If the wake-up never came, the context is stopped so that run() returns and the join below
  // cannot hang.
  if (woken.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.stop();
  runner.join();
}

TEST_F(SyncStatusTest, ReconnectSignalsWithoutAWaiterLeaveOnePending) {
  Notify& notify = *api_.state().reconnect_notify;
  // With a body and any content type the answer is the same.
  RawResponse first = api_.request("POST", "/api/sync/reconnect", "text/plain", "now please");
  RawResponse second = api_.request("POST", "/api/sync/reconnect");
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(second.status, 202);
  // Two requests leave a single signal: the first look consumes it and the second finds nothing.
  EXPECT_TRUE(signal_pending(notify));
  EXPECT_FALSE(signal_pending(notify));
}

TEST_F(SyncStatusTest, OtherMethodsAreRefused) {
  // Both paths exist but with another method, so the expected answer is 405 and not 404.
  EXPECT_EQ(api_.get("/api/sync/reconnect").status, 405);
  EXPECT_EQ(api_.request("POST", "/api/sync/status").status, 405);
}

}  // namespace
}  // namespace kestrav
