/*
 * Checks the client's SQLite store: its tables, tracks, outgoing messages, meta entries and relay
 * cache. A test opens a pool on a fresh temporary file, runs store coroutines to their end with
 * run_async, then looks at the file through a separate plain connection. Such connections also
 * plant odd tables, rows and triggers: before opening when the store must find a table already
 * there, after it when a working store must start to fail. Outgoing messages are queued with a
 * signal, fetched in pages by sequence number and deleted up to a number. The last test runs
 * writers in parallel on several threads.
 */
#include "client/store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/signals.h"
#include "client/store_test_support.h"

namespace kestrav {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using test::run_async;
using test::TempDir;

// The values are fixed, so two calls with the same arguments compare equal and a loaded track can
// be checked against a new one. The label is built from t.id because id has already been moved
// from, and its accented letter takes non-ASCII text through the JSON and back.
Track make_track(std::string id, UtcTime updated_at = UtcTime::from_unix(1'700'000'000)) {
  Track t;
  t.id = std::move(id);
  t.track_type = TrackType::manual;
  t.classification = Classification::neutral;
  t.label = "Bouée " + t.id;
  t.position.latitude = 48.1;
  t.position.longitude = -4.5;
  t.position.timestamp = updated_at;
  t.source_id = "CLI-ABC123";
  t.updated_at = updated_at;
  return t;
}

// A message the outbox can hold, told apart by its track id.
ClientMessage del(std::string track_id) {
  ClientMessage m;
  m.content = ClientMessage::TrackDelete{std::move(track_id)};
  return m;
}

// A pool of the fixture's database, opened through the store.
DbPool open_pool(const std::filesystem::path& path) {
  Result<DbPool> pool = run_async([&] { return open_store(path); });
  EXPECT_TRUE(pool.ok()) << (pool.ok() ? "" : pool.error().chain());
  return std::move(pool).value();
}

// Runs one statement on a separate plain connection, as another program editing the file would.
void exec_raw(const std::filesystem::path& path, const std::string& sql) {
  // The create flag lets a test plant tables before the store has ever opened the file. The 5000
  // ms is a busy timeout: if a pool connection holds the lock, this one waits for it instead of
  // failing at once.
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
  // The text may hold several statements separated by semicolons; they run in order.
  db.exec(sql);
}

int64_t count_rows(const std::filesystem::path& path, const std::string& table) {
  SQLite::Database db(path, SQLite::OPEN_READONLY, 5000);
  // A table name cannot be bound as a parameter, so it is joined into the SQL. A missing table
  // throws here, so a count of 0 also proves that the table exists.
  return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
}

// Whether a permit is pending on n: a pending permit is taken at once, long before the timer.
awaitable<bool> permit_pending(Notify& n) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A true answer takes the permit, so a second call without a new signal gives false. A false
  // answer costs the whole 200 ms.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::milliseconds(200));
  auto winner = co_await (n.notified() || timer.async_wait(use_awaitable));
  co_return winner.index() == 0;
}

// The path names a file that does not exist yet: the first open_store or exec_raw of a test
// creates it, so a test can choose which of them comes first.
class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir_ / "kestrav-client.db"; }
  TempDir dir_;
};

TEST_F(StoreTest, OpeningCreatesTheFiveTablesWithTheirColumns) {
  ASSERT_FALSE(std::filesystem::exists(db_path()));
  DbPool pool = open_pool(db_path());
  ASSERT_TRUE(std::filesystem::exists(db_path()));

  struct Column {
    std::string table, name, type;
    bool not_null;
    int pk;
  };
  // The order matters, as rows are compared by index: tables in the order of the loop below,
  // columns in the order they were declared. The TEXT keys show not_null false because SQLite
  // reports only a declared NOT NULL, which a primary key does not imply.
  const std::vector<Column> expected = {
      {"tracks", "id", "TEXT", false, 1},
      {"tracks", "json", "TEXT", true, 0},
      {"tracks", "updated_at", "TEXT", true, 0},
      {"outbox", "seq", "INTEGER", false, 1},
      {"outbox", "payload", "TEXT", true, 0},
      {"outbox", "created_at", "TEXT", true, 0},
      {"sync_meta", "key", "TEXT", false, 1},
      {"sync_meta", "value", "TEXT", true, 0},
      {"relay_cache", "key", "TEXT", false, 1},
      {"relay_cache", "content_type", "TEXT", true, 0},
      {"relay_cache", "body", "BLOB", true, 0},
      {"relay_cache", "stored_at", "TEXT", true, 0},
      {"relay_outbox", "seq", "INTEGER", false, 1},
      {"relay_outbox", "method", "TEXT", true, 0},
      {"relay_outbox", "path", "TEXT", true, 0},
      {"relay_outbox", "content_type", "TEXT", false, 0},
      {"relay_outbox", "body", "BLOB", true, 0},
      {"relay_outbox", "created_at", "TEXT", true, 0},
  };
  SQLite::Database db(db_path(), SQLite::OPEN_READONLY);
  std::vector<Column> actual;
  for (std::string table : {"tracks", "outbox", "sync_meta", "relay_cache", "relay_outbox"}) {
    SQLite::Statement info(db, "PRAGMA table_info(" + table + ")");
    while (info.executeStep()) {
      actual.push_back({table, info.getColumn("name").getString(),
                        info.getColumn("type").getString(), info.getColumn("notnull").getInt() != 0,
                        info.getColumn("pk").getInt()});
    }
  }
  // An assertion rather than an expectation, since the loop below indexes both lists by the size
  // of expected.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].table + "." + expected[i].name);
    EXPECT_EQ(actual[i].name, expected[i].name);
    EXPECT_EQ(actual[i].type, expected[i].type);
    EXPECT_EQ(actual[i].not_null, expected[i].not_null);
    EXPECT_EQ(actual[i].pk, expected[i].pk);
  }
  // AUTOINCREMENT keeps seqs from being reused; it shows as the sqlite_sequence table.
  EXPECT_EQ(
      db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_sequence'").getInt(),
      1);
  // WAL mode is recorded in the database file, so this separate connection sees what the store
  // set. In this mode readers can go on while one connection writes.
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

// The first pool goes out of scope before the file is opened again, so the second opening meets
// existing tables and must leave their rows alone.
TEST_F(StoreTest, ReopeningKeepsEveryRow) {
  {
    DbPool pool = open_pool(db_path());
    run_async([&]() -> awaitable<void> {
      EXPECT_TRUE((co_await upsert_track_row(pool, make_track("MAN-1"))).ok());
      EXPECT_TRUE((co_await set_meta(pool, "account_id", "u-7")).ok());
      Notify notify;
      // The payload is given as JSON text here, while most other tests queue a ClientMessage built
      // by del.
      EXPECT_TRUE((co_await queue_outgoing(pool, notify, R"({"type":"request_sync"})")).ok());
      EXPECT_TRUE(
          (co_await cache_relay_answer(pool, "/api/v1/zones", "application/json", "[]")).ok());
    });
  }
  DbPool pool = open_pool(db_path());
  run_async([&]() -> awaitable<void> {
    auto tracks = co_await load_tracks(pool);
    EXPECT_TRUE(tracks.ok());
    // An ASSERT macro would use a plain return, which a coroutine may not contain. Hence an
    // expectation followed by a guard before the value is used, here and in the coroutines below.
    if (tracks.ok()) {
      EXPECT_EQ(tracks->size(), 1u);
    }
    auto meta = co_await get_meta(pool, "account_id");
    EXPECT_TRUE(meta.ok() && *meta == std::optional<std::string>("u-7"));
    auto count = co_await count_outbox(pool);
    EXPECT_TRUE(count.ok() && *count == 1);
    auto cached = co_await cached_relay_answer(pool, "/api/v1/zones");
    EXPECT_TRUE(cached.ok() && cached->has_value());
  });
}

TEST_F(StoreTest, OpeningAFileThatIsNotADatabaseFails) {
  {
    std::ofstream out(db_path(), std::ios::binary);
    // 4096 bytes without SQLite's file header. SQLite reads the header only when it first needs
    // the file, so the error may come from the first statement rather than from opening the
    // connection.
    out << std::string(4096, 'x');
  }
  Result<DbPool> pool = run_async([&] { return open_store(db_path()); });
  ASSERT_FALSE(pool.ok());
  EXPECT_NE(pool.error().chain().find("not a database"), std::string::npos) << pool.error().chain();
}

// Tables and indexes share one set of names in SQLite, so an index called outbox makes the
// creation of the outbox table fail, even if it is only to be created when missing.
TEST_F(StoreTest, AFailedTableCreationCarriesItsContext) {
  // An index already holds the name of one of the tables.
  exec_raw(db_path(), "CREATE TABLE other (x TEXT); CREATE INDEX outbox ON other (x);");
  Result<DbPool> pool = run_async([&] { return open_store(db_path()); });
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().message(), "Échec de création des tables locales");
  // The error has two levels: the outer message says what the store was doing, the cause holds
  // SQLite's own text, which names the object in the way.
  ASSERT_NE(pool.error().cause(), nullptr);
  EXPECT_NE(pool.error().cause()->message().find("outbox"), std::string::npos);
}

TEST_F(StoreTest, UpsertKeepsOneRowWithTheLastTextAndTheTracksOwnTime) {
  DbPool pool = open_pool(db_path());
  Track first = make_track("MAN-1");
  // 1'746'100'800 is 2025-05-01 12:00:00 UTC, and the second argument adds half a second in
  // nanoseconds. The fraction shows that milliseconds survive in both stored forms of the time.
  Track second = make_track("MAN-1", UtcTime::from_unix(1'746'100'800, 500'000'000));
  second.label = "Épave";
  run_async([&]() -> awaitable<void> {
    EXPECT_TRUE((co_await upsert_track_row(pool, first)).ok());
    EXPECT_TRUE((co_await upsert_track_row(pool, second)).ok());
  });
  SQLite::Database db(db_path(), SQLite::OPEN_READONLY);
  SQLite::Statement rows(db, "SELECT id, json, updated_at FROM tracks");
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(0).getString(), "MAN-1");
  EXPECT_EQ(rows.getColumn(1).getString(), track_to_json(second));
  EXPECT_NE(rows.getColumn(1).getString().find("\"2025-05-01T12:00:00.500Z\""), std::string::npos);
  // The column writes the offset as +00:00 while the JSON above ends in Z. The value is the
  // track's own updated_at, not the time of the write.
  EXPECT_EQ(rows.getColumn(2).getString(), "2025-05-01T12:00:00.500+00:00");
  // No second row: the second upsert replaced the first instead of adding to it.
  EXPECT_FALSE(rows.executeStep());
}

// Loading gives the good tracks and succeeds even if other rows are unusable, so one damaged row
// cannot hide the rest. Seven bad rows and one good one must give exactly one track.
TEST_F(StoreTest, LoadingSkipsEveryRowThatIsNotOneWholeTrack) {
  // A table left without NOT NULL by another program, so that NULL can be stored too.
  exec_raw(db_path(), "CREATE TABLE tracks (id TEXT PRIMARY KEY, json TEXT, updated_at TEXT)");
  DbPool pool = open_pool(db_path());
  // This text is joined into SQL literals below, so a single quote in one of the track's fields
  // would break those statements.
  const std::string good = track_to_json(make_track("MAN-1"));
  SQLite::Database db(db_path(), SQLite::OPEN_READWRITE);
  struct Row {
    const char* name;
    std::string sql;
  };
  // Each row breaks one condition. The column has TEXT affinity, so the integer 42 is stored as
  // the text '42', which is valid JSON but no track. A blob is not converted: that row has the
  // right bytes and is refused for its storage type alone.
  const std::array<Row, 7> bad = {{
      {"empty object", "INSERT INTO tracks VALUES ('a', '{}', 'x')"},
      {"not JSON", "INSERT INTO tracks VALUES ('b', 'not json', 'x')"},
      {"text after the track", "INSERT INTO tracks VALUES ('c', '" + good + " {}', 'x')"},
      {"NULL", "INSERT INTO tracks VALUES ('d', NULL, 'x')"},
      {"integer", "INSERT INTO tracks VALUES ('e', 42, 'x')"},
      {"blob holding a track",
       "INSERT INTO tracks VALUES ('f', CAST('" + good + "' AS BLOB), 'x')"},
      {"empty text", "INSERT INTO tracks VALUES ('g', '', 'x')"},
  }};
  for (const Row& row : bad) {
    SCOPED_TRACE(row.name);
    db.exec(row.sql);
  }
  // Trailing white space is allowed by JSON, so this row still counts as one whole track, unlike
  // the row with a second object behind it.
  db.exec("INSERT INTO tracks VALUES ('MAN-1', '" + good + " \n\t\r', 'x')");
  auto tracks = run_async([&] { return load_tracks(pool); });
  ASSERT_TRUE(tracks.ok());
  ASSERT_EQ(tracks->size(), 1u);
  EXPECT_EQ((*tracks)[0], make_track("MAN-1"));
}

TEST_F(StoreTest, DeletingATrackRemovesItsRowAndAMissingIdIsNoError) {
  DbPool pool = open_pool(db_path());
  run_async([&]() -> awaitable<void> {
    EXPECT_TRUE((co_await upsert_track_row(pool, make_track("MAN-1"))).ok());
    EXPECT_TRUE((co_await upsert_track_row(pool, make_track("MAN-2"))).ok());
    EXPECT_TRUE((co_await delete_track_row(pool, "MAN-1")).ok());
    // Deleting an id with no row succeeds, so a caller need not check first. Of the two rows
    // stored, only MAN-2 is left.
    EXPECT_TRUE((co_await delete_track_row(pool, "NOPE")).ok());
  });
  EXPECT_EQ(count_rows(db_path(), "tracks"), 1);
}

// Every track id in the table, sorted.
std::vector<std::string> track_ids(const std::filesystem::path& path) {
  // Sorted by the query, so a test can compare the result with a fixed list whatever order the
  // rows were written in.
  SQLite::Database db(path, SQLite::OPEN_READONLY, 5000);
  SQLite::Statement stmt(db, "SELECT id FROM tracks ORDER BY id");
  std::vector<std::string> ids;
  while (stmt.executeStep()) ids.push_back(stmt.getColumn(0).getString());
  return ids;
}

// Starting from MAN-1 and MAN-2, the first change removes MAN-1, adds MAN-3 and queues two
// messages. The second would remove MAN-2 and add MAN-4 but fails on its message, so MAN-2 and
// MAN-3 remain, with two rows in the outbox.
TEST_F(StoreTest, ATrackChangeIsWrittenWithItsMessagesOrNotAtAll) {
  DbPool pool = open_pool(db_path());
  run_async([&]() -> awaitable<void> {
    Notify notify;
    EXPECT_TRUE((co_await upsert_track_row(pool, make_track("MAN-1"))).ok());
    EXPECT_TRUE((co_await upsert_track_row(pool, make_track("MAN-2"))).ok());

    // Passed by pointer below, so it has to stay alive until the awaited call has finished; as a
    // local of this coroutine it does.
    const Track third = make_track("MAN-3");
    std::vector<std::string> removed{"MAN-1"};
    std::vector<ClientMessage> messages;
    messages.push_back(del("MAN-1"));
    messages.push_back(del("X"));
    Result<void> stored =
        co_await store_track_change(pool, notify, std::move(removed), &third, std::move(messages));
    EXPECT_TRUE(stored.ok());
    EXPECT_TRUE(co_await permit_pending(notify));
    EXPECT_FALSE(co_await permit_pending(notify));  // one signal for the whole change
    auto batch = co_await fetch_outbox_batch(pool, 0, 200);
    EXPECT_TRUE(batch.ok() && batch->entries.size() == 2);
    if (batch.ok() && batch->entries.size() == 2) {
      EXPECT_EQ(batch->entries[0].message, del("MAN-1"));
      EXPECT_EQ(batch->entries[1].message, del("X"));
    }

    // The outbox refuses the message: the deletion and the row are rolled back with it.
    exec_raw(db_path(),
             "CREATE TRIGGER refuse BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'plein'); "
             "END");
    const Track fourth = make_track("MAN-4");
    std::vector<std::string> removed_again{"MAN-2"};
    std::vector<ClientMessage> refused;
    refused.push_back(del("MAN-2"));
    Result<void> failed = co_await store_track_change(pool, notify, std::move(removed_again),
                                                      &fourth, std::move(refused));
    EXPECT_FALSE(failed.ok());
    // A change that was rolled back must not signal either, as it left nothing new to send.
    EXPECT_FALSE(co_await permit_pending(notify));
  });
  EXPECT_EQ(track_ids(db_path()), (std::vector<std::string>{"MAN-2", "MAN-3"}));
  EXPECT_EQ(count_rows(db_path(), "outbox"), 2);
}

TEST_F(StoreTest, OutboxKeepsOrderAndNeverReusesASeq) {
  DbPool pool = open_pool(db_path());
  run_async([&]() -> awaitable<void> {
    Notify notify;
    auto empty = co_await count_outbox(pool);
    EXPECT_TRUE(empty.ok() && *empty == 0);
    for (const char* id : {"m1", "m2", "m3"}) {
      EXPECT_TRUE((co_await queue_outgoing(pool, notify, del(id))).ok());
    }
    auto batch = co_await fetch_outbox_batch(pool, 0, 200);
    EXPECT_TRUE(batch.ok());
    if (!batch.ok()) co_return;
    EXPECT_EQ(batch->entries.size(), 3u);
    if (batch->entries.size() != 3u) co_return;
    // Deleting through a number includes that row: with the second message's number, m1 and m2 go
    // and m3 stays.
    const int64_t s2 = batch->entries[1].seq;
    EXPECT_TRUE((co_await delete_outbox_through(pool, s2)).ok());
    auto rest = co_await fetch_outbox_batch(pool, 0, 200);
    EXPECT_TRUE(rest.ok());
    if (!rest.ok()) co_return;
    const std::vector<OutboxEntry> third = {{batch->entries[2].seq, del("m3")}};
    EXPECT_EQ(rest->entries, third);

    // Empties the table on purpose. Without AUTOINCREMENT SQLite would number the next row from 1
    // again, and a delete through an older number could then remove a message that was never sent.
    // So m4 must get a higher number than m3 had.
    EXPECT_TRUE((co_await delete_outbox_through(pool, rest->read_through)).ok());
    auto none = co_await count_outbox(pool);
    EXPECT_TRUE(none.ok() && *none == 0);
    EXPECT_TRUE((co_await queue_outgoing(pool, notify, del("m4"))).ok());
    auto after = co_await fetch_outbox_batch(pool, 0, 200);
    EXPECT_TRUE(after.ok() && after->entries.size() == 1);
    if (after.ok() && after->entries.size() == 1) {
      EXPECT_GT(after->entries[0].seq, batch->entries[2].seq);
    }
  });
}

TEST_F(StoreTest, TheBatchHonoursItsLimit) {
  DbPool pool = open_pool(db_path());
  run_async([&]() -> awaitable<void> {
    Notify notify;
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE((co_await queue_outgoing(pool, notify, del(fmt::format("m{}", i)))).ok());
    }
    auto batch = co_await fetch_outbox_batch(pool, 0, 2);
    EXPECT_TRUE(batch.ok());
    if (!batch.ok()) co_return;
    EXPECT_EQ(batch->entries.size(), 2u);
    if (batch->entries.size() != 2u) co_return;
    EXPECT_EQ(batch->entries[0].message, del("m0"));
    EXPECT_EQ(batch->entries[1].message, del("m1"));
    // read_through is the last row this page looked at, not the end of the table, so a next fetch
    // from there would begin with m2.
    EXPECT_EQ(batch->read_through, batch->entries[1].seq);
  });
}

// The signal follows the insert: a waiter that wakes finds the row, and a failed insert wakes
// nobody.
TEST_F(StoreTest, QueuingSignalsOnlyAfterASuccessfulInsert) {
  DbPool pool = open_pool(db_path());
  run_async([&]() -> awaitable<void> {
    Notify notify;
    EXPECT_FALSE(co_await permit_pending(notify));

    EXPECT_TRUE((co_await queue_outgoing(pool, notify, del("m1"))).ok());
    EXPECT_TRUE(co_await permit_pending(notify));
    EXPECT_FALSE(co_await permit_pending(notify));  // the one permit was taken

    // Dropped through another connection while the pool is open, so the next insert fails on a
    // store that was working.
    exec_raw(db_path(), "DROP TABLE outbox");
    EXPECT_FALSE((co_await queue_outgoing(pool, notify, del("m2"))).ok());
    EXPECT_FALSE(co_await permit_pending(notify));
  });
}

TEST_F(StoreTest, UnreadableRowsAtTheHeadNeverBlockTheRowsBehind) {
  // Payloads that are no message: NULL (the table comes from another program without NOT NULL),
  // blobs, and text that is not one whole ClientMessage. The next page starts after them, and the
  // first row sent behind them carries them away.
  exec_raw(db_path(),
           "CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, payload TEXT, "
           "created_at TEXT NOT NULL)");
  DbPool pool = open_pool(db_path());
  {
    SQLite::Database db(db_path(), SQLite::OPEN_READWRITE);
    // One transaction for the 200 inserts, so SQLite commits once instead of once per row.
    SQLite::Transaction tx(db);
    // Used in turn, 50 times each. The last one is a valid message followed by a second object,
    // which makes the text as a whole unreadable.
    const std::array<const char*, 4> payloads = {"NULL", "x'00ff'", "'not json'",
                                                 "'{\"type\":\"request_sync\"} {}'"};
    for (int i = 0; i < 200; ++i) {
      db.exec(fmt::format("INSERT INTO outbox (payload, created_at) VALUES ({}, 'x')",
                          payloads[i % payloads.size()]));
    }
    tx.commit();
  }
  run_async([&]() -> awaitable<void> {
    Notify notify;
    // The new table numbers its rows from 1, so the planted rows hold 1 to 200 and this message
    // gets 201.
    EXPECT_TRUE((co_await queue_outgoing(pool, notify, del("good"))).ok());

    auto head = co_await fetch_outbox_batch(pool, 0, 200);
    EXPECT_TRUE(head.ok());
    if (!head.ok()) co_return;
    EXPECT_TRUE(head->entries.empty());
    EXPECT_EQ(head->unreadable.size(), 200u);
    // The page is full of unreadable rows, yet read_through still moves to 200. A reader going
    // only by entries would see an empty page and, starting again at 0, meet the same 200 rows
    // each time.
    EXPECT_EQ(head->read_through, 200);

    auto next = co_await fetch_outbox_batch(pool, head->read_through, 200);
    EXPECT_TRUE(next.ok());
    if (!next.ok()) co_return;
    const std::vector<OutboxEntry> good = {{201, del("good")}};
    EXPECT_EQ(next->entries, good);
    EXPECT_TRUE(next->unreadable.empty());
    // Takes the unreadable numbers gathered from the earlier page together with the last number
    // sent, 201. Afterwards the outbox is empty, the bad rows included.
    EXPECT_TRUE((co_await complete_outbox_batch(pool, head->unreadable, 201)).ok());
    auto count = co_await count_outbox(pool);
    EXPECT_TRUE(count.ok() && *count == 0);
  });
}

TEST_F(StoreTest, AnUnreadableRowBetweenReadableOnesIsDeletedWithTheBatch) {
  DbPool pool = open_pool(db_path());
  run_async([&]() -> awaitable<void> {
    Notify notify;
    EXPECT_TRUE((co_await queue_outgoing(pool, notify, del("a"))).ok());
    // Valid JSON whose type is a number, so it is no message. It takes number 2, between a with 1
    // and c with 3.
    exec_raw(db_path(), "INSERT INTO outbox (payload, created_at) VALUES ('{\"type\":1}', 'x')");
    EXPECT_TRUE((co_await queue_outgoing(pool, notify, del("c"))).ok());
    auto batch = co_await fetch_outbox_batch(pool, 0, 200);
    EXPECT_TRUE(batch.ok());
    if (!batch.ok()) co_return;
    const std::vector<OutboxEntry> readable = {{1, del("a")}, {3, del("c")}};
    EXPECT_EQ(batch->entries, readable);
    EXPECT_EQ(batch->unreadable, (std::vector<int64_t>{2}));
    // Deletes through 3, the last readable row. Row 2 lies below that number and goes too, without
    // being named.
    EXPECT_TRUE((co_await delete_outbox_through(pool, batch->entries.back().seq)).ok());
    auto count = co_await count_outbox(pool);
    EXPECT_TRUE(count.ok() && *count == 0);
  });
}

// Reading an entry has three outcomes to keep apart: no row is a success without a value, an empty
// text is a success with an empty value, and a NULL value is an error. The table is planted
// without NOT NULL so that the NULL can be stored.
TEST_F(StoreTest, MetaEntries) {
  exec_raw(db_path(), "CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value TEXT)");
  DbPool pool = open_pool(db_path());
  exec_raw(db_path(), "INSERT INTO sync_meta VALUES ('broken', NULL)");
  run_async([&]() -> awaitable<void> {
    auto never = co_await get_meta(pool, "relay_last_reject");
    EXPECT_TRUE(never.ok() && !never->has_value());
    EXPECT_TRUE((co_await set_meta(pool, "relay_last_reject", "")).ok());
    auto empty = co_await get_meta(pool, "relay_last_reject");
    EXPECT_TRUE(empty.ok() && *empty == std::optional<std::string>(""));
    EXPECT_TRUE((co_await set_meta(pool, "relay_last_reject", "refus 409")).ok());
    auto replaced = co_await get_meta(pool, "relay_last_reject");
    EXPECT_TRUE(replaced.ok() && *replaced == std::optional<std::string>("refus 409"));
    // A key made of SQL stays a key.
    EXPECT_TRUE((co_await set_meta(pool, "x'); DROP TABLE tracks; --", "v")).ok());
    auto broken = co_await get_meta(pool, "broken");
    EXPECT_FALSE(broken.ok());
  });
  // Also shows that the tracks table is still there, since counting a missing table would throw:
  // the SQL inside the key was never run.
  EXPECT_EQ(count_rows(db_path(), "tracks"), 0);
  // The planted broken row, relay_last_reject, written twice but kept once, and the key made of
  // SQL.
  EXPECT_EQ(count_rows(db_path(), "sync_meta"), 3);
}

TEST_F(StoreTest, RelayCacheKeepsBytesAndTheNewestFiveHundredRows) {
  DbPool pool = open_pool(db_path());
  {
    // 500 rows stored in the past, "k000" the oldest.
    SQLite::Database db(db_path(), SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(db);
    // The body is an SQL blob literal, not text, because reading a cache row whose body is text
    // fails.
    SQLite::Statement insert(db, "INSERT INTO relay_cache VALUES (?, 'text/plain', x'00', ?)");
    for (int i = 0; i < 500; ++i) {
      insert.bind(1, fmt::format("k{:03}", i));
      insert.bind(2, format_store_time(UtcTime::from_unix(1'600'000'000 + i)));
      insert.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert.reset();
    }
    tx.commit();
  }
  // The length is given because the first byte is zero: a string built from the bare literal would
  // be empty. Three bytes plus the five of " body" make 8.
  const std::string bytes("\x00\xff\x01 body", 8);
  run_async([&]() -> awaitable<void> {
    // An existing key is replaced: nothing else goes.
    EXPECT_TRUE((co_await cache_relay_answer(pool, "k000", "image/png", bytes)).ok());
    EXPECT_EQ(count_rows(db_path(), "relay_cache"), 500);
    auto replaced = co_await cached_relay_answer(pool, "k000");
    EXPECT_TRUE(replaced.ok() && replaced->has_value());
    if (replaced.ok() && replaced->has_value()) {
      EXPECT_EQ((*replaced)->content_type, "image/png");
      EXPECT_EQ((*replaced)->body, bytes);
      EXPECT_TRUE(parse_time((*replaced)->stored_at).ok());
      EXPECT_TRUE((*replaced)->stored_at.ends_with("+00:00"));
    }
    // A new key pushes out the oldest, now "k001".
    EXPECT_TRUE((co_await cache_relay_answer(pool, "new", "application/json", "")).ok());
    // The new key makes 501 rows for a moment's count, and one has to go: back to 500, with k001
    // gone and k002 kept.
    EXPECT_EQ(count_rows(db_path(), "relay_cache"), 500);
    auto gone = co_await cached_relay_answer(pool, "k001");
    EXPECT_TRUE(gone.ok() && !gone->has_value());
    auto kept = co_await cached_relay_answer(pool, "k002");
    EXPECT_TRUE(kept.ok() && kept->has_value());
    auto empty_body = co_await cached_relay_answer(pool, "new");
    // An empty body is still a stored answer and must not read as a missing one.
    EXPECT_TRUE(empty_body.ok() && empty_body->has_value() && (*empty_body)->body.empty());
  });
}

// One row for each column of the wrong kind: a NULL content type, a text body and a blob as time.
// SQLite keeps these kinds as given, because neither column type converts them. The store reports
// an error rather than a missing row.
TEST_F(StoreTest, ARelayCacheRowOfTheWrongKindIsAFailedRead) {
  exec_raw(db_path(),
           "CREATE TABLE relay_cache (key TEXT PRIMARY KEY, content_type TEXT, body BLOB, "
           "stored_at TEXT)");
  DbPool pool = open_pool(db_path());
  exec_raw(
      db_path(),
      "INSERT INTO relay_cache VALUES ('null-type', NULL, x'00', '2025-01-01T00:00:00+00:00');"
      "INSERT INTO relay_cache VALUES ('text-body', 'a/b', 'abc', '2025-01-01T00:00:00+00:00');"
      "INSERT INTO relay_cache VALUES ('blob-time', 'a/b', x'00', x'35');");
  run_async([&]() -> awaitable<void> {
    for (const char* key : {"null-type", "text-body", "blob-time"}) {
      SCOPED_TRACE(key);
      auto row = co_await cached_relay_answer(pool, key);
      EXPECT_FALSE(row.ok());
    }
    // The prefix fits only the null-type row, so the search has to report that row's error instead
    // of passing over it.
    auto like = co_await latest_relay_answer_like(pool, "null");
    EXPECT_FALSE(like.ok());
  });
}

// The characters that are wildcards in LIKE must stand for themselves. As a LIKE pattern, /a_b
// would also fit the row /a\b/5, which is newer than /a_b/3 and would win; /a%b would fit /ab/6 in
// the same way. Where several rows do share the prefix, the newest one is returned.
TEST_F(StoreTest, PrefixSearchIsByteExact) {
  DbPool pool = open_pool(db_path());
  {
    SQLite::Database db(db_path(), SQLite::OPEN_READWRITE);
    SQLite::Statement insert(db, "INSERT INTO relay_cache VALUES (?, 'text/plain', ?, ?)");
    // Each key comes with a number of seconds that sets its age. Of the two grid rows, lat=2 has 9
    // and lat=1 has 7, so the shared prefix must give lat=2.
    const std::array<std::pair<const char*, int>, 8> rows = {{
        {"/a%b/1", 1},
        {"/aXb/2", 2},
        {"/a_b/3", 3},
        {"/aYb/4", 4},
        {"/a\\b/5", 5},
        {"/ab/6", 6},
        {"/api/v1/weather/grid?lat=1", 7},
        {"/api/v1/weather/grid?lat=2", 9},
    }};
    for (const auto& [key, second] : rows) {
      insert.bind(1, key);
      // The key is stored as the body too, which lets the checks tell which row was found. The
      // cast to a void pointer picks the overload that binds a blob; a text body would make the
      // read fail.
      insert.bind(2, static_cast<const void*>(key), static_cast<int>(std::strlen(key)));
      insert.bind(3, format_store_time(UtcTime::from_unix(1'700'000'000 + second)));
      insert.exec();
      insert.reset();
    }
  }
  struct Case {
    const char* prefix;
    std::optional<std::string> key;
  };
  const std::array<Case, 9> cases = {{
      {"/a%b", "/a%b/1"},
      {"/a_b", "/a_b/3"},
      {"/a\\b", "/a\\b/5"},
      {"/api/v1/weather/grid?", "/api/v1/weather/grid?lat=2"},
      {"/api/v1/weather/grid?lat=1", "/api/v1/weather/grid?lat=1"},
      {"/a%c", std::nullopt},
      {"/zzz", std::nullopt},
      // Letter case counts, unlike SQLite's LIKE.
      {"/API/v1/weather/grid?", std::nullopt},
      {"/AXB", std::nullopt},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto row = run_async([&] { return latest_relay_answer_like(pool, c.prefix); });
    ASSERT_TRUE(row.ok());
    // A prefix that fits no row is a success without a value, not an error.
    if (!c.key) {
      EXPECT_FALSE(row->has_value());
    } else {
      ASSERT_TRUE(row->has_value());
      EXPECT_EQ((*row)->body, *c.key);
    }
  }
}

// Clearing removes the tracks, the cached answers, the queued relay requests and the last_sync
// entry. Messages waiting in the outbox and the other two meta entries stay.
TEST_F(StoreTest, ClearingSyncedDataKeepsTheOutboxAndOtherMeta) {
  DbPool pool = open_pool(db_path());
  exec_raw(db_path(),
           "INSERT INTO relay_outbox (method, path, content_type, body, created_at) "
           "VALUES ('POST', '/api/v1/missions', NULL, x'7b7d', 'x')");
  run_async([&]() -> awaitable<void> {
    Notify notify;
    EXPECT_TRUE((co_await upsert_track_row(pool, make_track("MAN-1"))).ok());
    EXPECT_TRUE((co_await cache_relay_answer(pool, "/api/v1/zones", "a/b", "x")).ok());
    EXPECT_TRUE((co_await queue_outgoing(pool, notify, del("m1"))).ok());
    for (const char* key : {"last_sync", "account_id", "relay_last_reject"}) {
      EXPECT_TRUE((co_await set_meta(pool, key, std::string("v-") + key)).ok());
    }
    EXPECT_TRUE((co_await clear_synced_data(pool)).ok());
    auto last_sync = co_await get_meta(pool, "last_sync");
    EXPECT_TRUE(last_sync.ok() && !last_sync->has_value());
    auto account = co_await get_meta(pool, "account_id");
    EXPECT_TRUE(account.ok() && *account == std::optional<std::string>("v-account_id"));
    auto reject = co_await get_meta(pool, "relay_last_reject");
    EXPECT_TRUE(reject.ok() && *reject == std::optional<std::string>("v-relay_last_reject"));
  });
  EXPECT_EQ(count_rows(db_path(), "tracks"), 0);
  EXPECT_EQ(count_rows(db_path(), "relay_cache"), 0);
  EXPECT_EQ(count_rows(db_path(), "relay_outbox"), 0);
  EXPECT_EQ(count_rows(db_path(), "outbox"), 1);
}

TEST_F(StoreTest, AFailingClearChangesNothing) {
  DbPool pool = open_pool(db_path());
  run_async([&]() -> awaitable<void> {
    EXPECT_TRUE((co_await upsert_track_row(pool, make_track("MAN-1"))).ok());
    EXPECT_TRUE((co_await cache_relay_answer(pool, "k", "a/b", "x")).ok());
  });
  // The third delete fails: the first two must be rolled back.
  exec_raw(db_path(), "DROP TABLE relay_outbox");
  auto cleared = run_async([&] { return clear_synced_data(pool); });
  EXPECT_FALSE(cleared.ok());
  // Both rows are still there, so the deletes share one transaction; done one by one, they would
  // have left the data half cleared.
  EXPECT_EQ(count_rows(db_path(), "tracks"), 1);
  EXPECT_EQ(count_rows(db_path(), "relay_cache"), 1);
}

// Many coroutines on a multi-threaded runtime write through all four connections at once; every
// write must succeed and be there afterwards ("database is locked" would show as a failure).
TEST_F(StoreTest, ConcurrentWritersOnAllConnectionsNeverFail) {
  DbPool pool = open_pool(db_path());
  constexpr int kTasks = 32;
  constexpr int kWritesPerTask = 3;
  boost::asio::thread_pool runtime(4);
  Notify notify;
  // The coroutines run on several threads at once, so the counters are atomic and the set of error
  // texts has its own mutex. The set keeps one copy of each distinct text.
  std::atomic<int> failures{0};
  std::atomic<int> done{0};
  std::mutex errors_mutex;
  std::set<std::string> errors;
  auto note = [&](const Result<void>& r) {
    if (r.ok()) return;
    ++failures;
    std::lock_guard lock(errors_mutex);
    errors.insert(r.error().chain());
  };
  for (int t = 0; t < kTasks; ++t) {
    // The lambda itself is handed over, not the coroutine it returns, so co_spawn keeps the
    // captures alive while the coroutine runs. The task number is captured by value because the
    // loop variable changes; the references stay valid because join is called before the locals go
    // away.
    boost::asio::co_spawn(
        runtime,
        [&, t]() -> awaitable<void> {
          for (int i = 0; i < kWritesPerTask; ++i) {
            const std::string id = fmt::format("T{}-{}", t, i);
            note(co_await queue_outgoing(pool, notify, del(id)));
            note(co_await upsert_track_row(pool, make_track(id)));
            // Each task rewrites its own key three times, so sync_meta ends with one row per task,
            // 32 in all.
            note(co_await set_meta(pool, fmt::format("task-{}", t), id));
            note(co_await cache_relay_answer(pool, "/k/" + id, "a/b", id));
            auto count = co_await count_outbox(pool);
            if (!count.ok()) ++failures;
          }
          // Reached only if no exception ended the task. The detached token drops exceptions, so a
          // task that threw would show only as a done count below 32.
          ++done;
        },
        boost::asio::detached);
  }
  // Waits until every spawned coroutine has finished. The counters, the error set and the row
  // counts are final only after this.
  runtime.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : *errors.begin());
  // Shows that the load really opened as many connections as the pool allows; with fewer, the test
  // would say little about writers competing for the lock.
  EXPECT_EQ(pool.open_connections(), DbPool::kMaxConnections);
  // 32 tasks with 3 writes each make 96 rows, every id being different.
  EXPECT_EQ(count_rows(db_path(), "outbox"), kTasks * kWritesPerTask);
  EXPECT_EQ(count_rows(db_path(), "tracks"), kTasks * kWritesPerTask);
  EXPECT_EQ(count_rows(db_path(), "sync_meta"), kTasks);
  // The cache drops old rows above its limit, so the expected count is the smaller of that limit
  // and the 96 answers written.
  EXPECT_EQ(count_rows(db_path(), "relay_cache"),
            std::min<int64_t>(kRelayCacheRows, kTasks * kWritesPerTask));
}

}  // namespace
}  // namespace kestrav
