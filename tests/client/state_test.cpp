/*
 * Checks how the client's shared state is built from a store and a configuration, and what its
 * copies have in common. Each store test opens the temporary database first, since opening creates
 * the tables, may then change rows through a second connection, and only then builds the state,
 * which reads the tracks. The copy tests write through one AppState and read through the other.
 * The last two tests check pure functions and need no store.
 */
#include "client/state.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <latch>
#include <thread>

#include "client/store_test_support.h"

namespace kestrav {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using test::run_async;
using test::TempDir;

// googletest makes a new fixture for each test, so no database file or configuration change
// carries over from one test to the next.
class StateTest : public ::testing::Test {
 protected:
  StateTest() {
    config_.client_id = "CLI-0A1B2C";
    config_.callsign = "PAT-07";
    config_path_ = dir_ / "kestrav-client.json";
  }

  DbPool open_pool() {
    Result<DbPool> pool = run_async([&] { return open_store(dir_ / "kestrav-client.db"); });
    EXPECT_TRUE(pool.ok());
    // Moves the pool out of the Result, so the caller ends up as its owner.
    return std::move(pool).value();
  }

  // Stores a row as the sync link would, keyed by the given row id.
  void store_row(const std::string& row_id, const std::string& json) {
    // Opened without the create flag: the file and its tables must already exist, so open_pool has
    // to run before this.
    SQLite::Database db(dir_ / "kestrav-client.db", SQLite::OPEN_READWRITE);
    // The third column gets 'x', which is no time. The rows load all the same, so loading does not
    // depend on that column.
    SQLite::Statement insert(db, "INSERT INTO tracks VALUES (?, ?, 'x')");
    insert.bind(1, row_id);
    insert.bind(2, json);
    insert.exec();
  }

  AppState build(DbPool pool) {
    Result<AppState> state =
        run_async([&] { return build_app_state(config_path_, config_, pool); });
    EXPECT_TRUE(state.ok());
    return std::move(state).value();
  }

  TempDir dir_;
  // The constructor replaces only the client id and the callsign; the other settings keep their
  // defaults.
  ClientConfig config_ = default_client_config();
  std::filesystem::path config_path_;
};

// The trail gets one point and the time lies in the past, so a stored own ship can be told from a
// freshly built one, whose trail is empty.
Track stored_track(std::string id, std::string label) {
  Track t;
  t.id = std::move(id);
  t.label = std::move(label);
  t.trail.push_back(t.position);
  t.updated_at = UtcTime::from_unix(1'700'000'000);
  return t;
}

// Four rows end as two tracks. The table is keyed by the id inside the JSON, not by the row id, so
// row-2 replaces row-1 under MAN-1; row-3 gives way to the own ship built from the configuration;
// row-4 is no track and is skipped.
TEST_F(StateTest, ANewStateHoldsTheStoredTracksTheOwnShipAndInitialValues) {
  DbPool pool = open_pool();
  store_row("row-1", track_to_json(stored_track("MAN-1", "first")));
  store_row("row-2", track_to_json(stored_track("MAN-1", "second")));  // same id inside
  store_row("row-3", track_to_json(stored_track("OWN-CLI-0A1B2C", "stale own ship")));
  store_row("row-4", "{}");
  // Taken before the build, so the checks below can order the times: before, then the position's
  // timestamp, then updated_at, equal values allowed.
  const UtcTime before = UtcTime::now();
  AppState state = build(pool);

  EXPECT_EQ(state.config_path, config_path_);
  EXPECT_EQ(state.data_dir, dir_.path());
  EXPECT_EQ(own_track_id(state), "OWN-CLI-0A1B2C");

  TrackTable tracks = state.track_table->snapshot();
  ASSERT_EQ(tracks.size(), 2u);
  ASSERT_EQ(tracks.count("MAN-1"), 1u);
  EXPECT_EQ(tracks.at("MAN-1").label, "second");
  const Track& own = tracks.at("OWN-CLI-0A1B2C");
  EXPECT_EQ(own.track_type, TrackType::ownship);
  EXPECT_EQ(own.classification, Classification::friendly);
  EXPECT_EQ(own.label, "PAT-07");
  EXPECT_EQ(own.callsign, std::optional<std::string>("PAT-07"));
  EXPECT_EQ(own.vessel_type, std::optional<std::string>("Patrol / Unit"));
  EXPECT_EQ(own.stanag1166, std::optional<std::string>("TU"));
  EXPECT_EQ(own.nationality, std::optional<std::string>("FRA"));
  EXPECT_EQ(own.source_id, "CLI-0A1B2C");
  EXPECT_EQ(own.position.latitude, 48.35);
  EXPECT_EQ(own.position.longitude, -4.55);
  EXPECT_FALSE(own.position.speed_knots.has_value());
  EXPECT_TRUE(own.trail.empty());
  EXPECT_FALSE(own.mmsi.has_value());
  EXPECT_GE(own.position.timestamp, before);
  EXPECT_GE(own.updated_at, own.position.timestamp);

  EXPECT_EQ(state.sync_status->snapshot(), SyncStatus{});
  EXPECT_EQ(to_string(state.sync_status->snapshot().link), std::string("connecting"));
  EXPECT_EQ(state.sensor_status->snapshot(), SensorStatus{});
  AccountState account = state.account_state->snapshot();
  EXPECT_FALSE(account.user.has_value());
  EXPECT_TRUE(account.channels.empty());
  EXPECT_FALSE(account.session.has_value());
  EXPECT_TRUE(state.chat_log->snapshot().empty());
  EXPECT_TRUE(state.client_table->snapshot().empty());
  EXPECT_EQ(state.config_changes->version(), 0u);
}

TEST_F(StateTest, AFailedTrackQueryIsTheOnlyFailure) {
  DbPool pool = open_pool();
  {
    // The drop has to follow open_pool, because opening a store creates the tables that are
    // missing.
    SQLite::Database db(dir_ / "kestrav-client.db", SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE tracks");
  }
  Result<AppState> state = run_async([&] { return build_app_state(config_path_, config_, pool); });
  EXPECT_FALSE(state.ok());
}

TEST_F(StateTest, CopiesShareEveryMemberButThePaths) {
  AppState state = build(open_pool());
  AppState copy = clone_app_state(state);

  // A configuration change made through the original is read through the copy.
  state.client_config->write([](ClientConfig& c) { c.client_id = "CLI-FFFFFF"; });
  EXPECT_EQ(own_track_id(copy), "OWN-CLI-FFFFFF");

  // A track inserted by a handler's copy is seen at once by the heartbeat's copy.
  copy.track_table->write([](TrackTable& t) { t.emplace("MAN-9", stored_track("MAN-9", "x")); });
  EXPECT_EQ(state.track_table->read([](const TrackTable& t) { return t.count("MAN-9"); }), 1u);

  copy.sync_status->write([](SyncStatus& s) { s.link = LinkState::online; });
  EXPECT_EQ(state.sync_status->snapshot().link, LinkState::online);
  EXPECT_EQ(copy.db_pool.path(), state.db_pool.path());
  // Compares the handles themselves: both copies must point to one notification, not to two that
  // look alike.
  EXPECT_EQ(copy.outbox_notify, state.outbox_notify);
  EXPECT_EQ(copy.relay_replay_lock, state.relay_replay_lock);

  // The paths are plain values held by each copy, so this change must not show in the original.
  copy.data_dir = "elsewhere";
  EXPECT_EQ(state.data_dir, dir_.path());
}

TEST_F(StateTest, OwnTrackIdWaitsForAWriterAndGivesTheNewId) {
  AppState state = build(open_pool());
  // Makes the order certain: the main thread reads the id only once the writer is inside its
  // callback, holding the lock with the new id set.
  std::latch locked(1);
  std::thread writer([&] {
    state.client_config->write([&](ClientConfig& c) {
      c.client_id = "CLI-123456";
      locked.count_down();
      // The configuration route holds the lock across its file write.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
  });
  locked.wait();
  EXPECT_EQ(own_track_id(state), "OWN-CLI-123456");
  // The thread uses state and locked by reference, so it must end before they are destroyed;
  // destroying a joinable std::thread would also terminate the program.
  writer.join();
}

TEST_F(StateTest, ASignalGivenThroughOneCopyIsTakenThroughAnother) {
  DbPool pool = open_pool();
  run_async([&]() -> awaitable<void> {
    Result<AppState> state = co_await build_app_state(config_path_, config_, pool);
    EXPECT_TRUE(state.ok());
    // ASSERT_TRUE leaves by a plain return, which a coroutine may not contain, so the early exit
    // is written out.
    if (!state.ok()) co_return;
    AppState copy = clone_app_state(*state);
    // Two signals while nobody waits: one pending permit.
    state->reconnect_notify->notify_one();
    state->reconnect_notify->notify_one();
    co_await copy.reconnect_notify->notified();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(100));
    // The first permit is gone by now, so the timer has to win: index 0 would be the notification,
    // 1 is the timer.
    auto winner = co_await (copy.reconnect_notify->notified() ||
                            timer.async_wait(boost::asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
    // The outbox notification is a separate one.
    state->outbox_notify->notify_one();
    co_await copy.outbox_notify->notified();
  });
}

// EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
TEST(LinkStateTest, Texts) {
  EXPECT_STREQ(to_string(LinkState::disabled), "disabled");
  EXPECT_STREQ(to_string(LinkState::connecting), "connecting");
  EXPECT_STREQ(to_string(LinkState::online), "online");
  EXPECT_STREQ(to_string(LinkState::offline), "offline");
}

// The second argument of from_unix is in nanoseconds, so "9.999 s" is one nanosecond short of 10
// and gives 9. A start 0.5 s ahead gives 0, where rounding down would give -1. The far apart case
// is 1.6e22 nanoseconds, beyond int64_t, so the result cannot come from a 64-bit nanosecond count.
TEST(SensorFreshnessTest, WholeSecondsDropTheFractionTowardZero) {
  struct Case {
    const char* name;
    UtcTime since;
    UtcTime now;
    int64_t expected;
  };
  const std::array<Case, 5> cases = {{
      {"same instant", UtcTime::from_unix(100, 5), UtcTime::from_unix(100, 5), 0},
      {"9.999 s", UtcTime::from_unix(100, 1), UtcTime::from_unix(110, 0), 9},
      {"10 s", UtcTime::from_unix(100, 7), UtcTime::from_unix(110, 7), 10},
      {"0.5 s ahead", UtcTime::from_unix(100, 500'000'000), UtcTime::from_unix(100, 0), 0},
      {"far apart", UtcTime::from_unix(-8'000'000'000'000), UtcTime::from_unix(8'000'000'000'000),
       16'000'000'000'000},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whole_seconds_elapsed(c.since, c.now), c.expected);
  }
}

}  // namespace
}  // namespace kestrav
