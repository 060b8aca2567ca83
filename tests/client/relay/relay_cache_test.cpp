/*
 * Checks what the relay answers from its SQLite cache when it has no live link: the stored copy,
 * for weather grids the newest other grid, or a 503 with a reason. The fixture first opens the
 * store, which provides the table, then tests plant rows over a separate connection and read them
 * back through the pool. Going around the store's own writing lets them choose storage times and
 * damage the table.
 */
#include "client/relay/relay_cache.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "base/time.h"
#include "client/state.h"
#include "client/store.h"
#include "client/store_test_support.h"

namespace kestrav {
namespace {

using test::run_async;

class RelayCacheTest : public ::testing::Test {
 protected:
  // Must run before store_copy, which opens an existing database and expects its table. A failed
  // ASSERT here keeps the test body from running with an empty pool.
  void SetUp() override {
    Result<DbPool> pool = run_async([&] { return open_store(db_path()); });
    ASSERT_TRUE(pool.ok());
    pool_.emplace(std::move(pool).value());
  }

  std::filesystem::path db_path() const { return dir_ / "kestrav-client.db"; }

  // A copy stored at a chosen time, as an earlier successful read would have left it.
  void store_copy(const std::string& key, const std::string& body, int64_t unix_seconds,
                  const char* content_type = "application/json") {
    // Opened without the create flag, so a database that does not exist throws instead of
    // appearing empty. The 5000 is the time in milliseconds to wait for a lock held by another
    // connection.
    SQLite::Database db(db_path(), SQLite::OPEN_READWRITE, 5000);
    SQLite::Statement insert(db, "INSERT INTO relay_cache VALUES (?, ?, ?, ?)");
    insert.bind(1, key);
    insert.bind(2, content_type);
    // The pointer and size pick the blob overload; a string would be bound as text. An empty
    // string still has a non-null data pointer, so it is stored as an empty blob and not as NULL.
    insert.bind(3, static_cast<const void*>(body.data()), static_cast<int>(body.size()));
    insert.bind(4, format_store_time(UtcTime::from_unix(unix_seconds)));
    insert.exec();
  }

  HttpResponse serve(std::string key) {
    return run_async([&] { return serve_from_cache(*pool_, key, "aucune session ouverte"); });
  }

  test::TempDir dir_;
  // Declared after the directory so that it is destroyed first, while the database's folder is
  // still there.
  std::optional<DbPool> pool_;
};

// The words in the inner parentheses are the reason that serve passes in.
constexpr std::string_view kNoCopy =
    R"({"error":"Liaison COP hors ligne et aucune copie locale (aucune session ouverte)."})";

TEST_F(RelayCacheTest, ACopyIsServedAs200WithItsStoredTime) {
  store_copy("/api/v1/zones", R"([{"id":"Z1"}])", 1'700'000'000);
  store_copy("/api/v1/photos/P1", "", 1'700'000'001, "image/jpeg");
  HttpResponse zones = serve("/api/v1/zones");
  EXPECT_EQ(zones.status, 200);
  EXPECT_EQ(zones.header("Content-Type"), "application/json");
  // 1'700'000'000 seconds written as UTC: the header gives the time the copy was stored, not the
  // time it was served.
  EXPECT_EQ(zones.header("x-kestrav-cache"), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(zones.body, R"([{"id":"Z1"}])");
  // An empty answer (a 204 stored earlier) comes back as 200 with an empty body.
  HttpResponse photo = serve("/api/v1/photos/P1");
  EXPECT_EQ(photo.status, 200);
  EXPECT_EQ(photo.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(photo.body, "");
}

TEST_F(RelayCacheTest, KeysAreComparedWholeAndOnlyWeatherGridsFallBack) {
  store_copy("/api/v1/zones", "zones", 1'700'000'000);
  store_copy("/api/v1/weather/grid?min_lat=2", "older grid", 1'700'000'100);
  store_copy("/api/v1/weather/grid?min_lat=3", "newer grid", 1'700'000'200);
  // The newest row of all, and its path begins like a grid's. A fallback that compared the prefix
  // without the "?" would return it.
  store_copy("/api/v1/weather/gridx?min_lat=4", "not a grid", 1'700'000'300);
  struct Case {
    const char* key;
    std::optional<std::string> body;  // none: no copy
  };
  // With min_lat=1 no key matches, so the latest grid is served. With min_lat=2 the exact copy
  // wins although a newer grid exists. The bare grid path and the upper-case path get no fallback;
  // an SQL LIKE, which ignores ASCII case by default, would accept the latter.
  const std::array<Case, 6> cases = {{
      {"/api/v1/zones?bubble=B1", std::nullopt},
      {"/api/v1/zones/", std::nullopt},
      {"/api/v1/weather/grid?min_lat=1", "newer grid"},
      {"/api/v1/weather/grid?min_lat=2", "older grid"},
      {"/api/v1/weather/grid", std::nullopt},
      {"/api/v1/WEATHER/grid?min_lat=1", std::nullopt},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    HttpResponse r = serve(c.key);
    if (c.body) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, *c.body);
    } else {
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, kNoCopy);
    }
  }
  HttpResponse newest = serve("/api/v1/weather/grid?min_lat=1");
  EXPECT_EQ(newest.header("x-kestrav-cache"), format_store_time(UtcTime::from_unix(1'700'000'200)));
}

TEST_F(RelayCacheTest, AnUnreadableCopyIsA503WithoutFallingBack) {
  {
    // A damaged row under the exact key (a NULL where the station always writes text), beside a
    // readable grid that the fallback would otherwise return.
    SQLite::Database db(db_path(), SQLite::OPEN_READWRITE, 5000);
    // The table is rebuilt with columns that accept NULL so that the damaged row can be inserted.
    db.exec("DROP TABLE relay_cache");
    db.exec(
        "CREATE TABLE relay_cache (key TEXT PRIMARY KEY, content_type TEXT, body BLOB, "
        "stored_at TEXT)");
    db.exec(
        "INSERT INTO relay_cache VALUES ('/api/v1/weather/grid?a=1', NULL, x'00', "
        "'2025-01-01T00:00:00+00:00')");
  }
  store_copy("/api/v1/weather/grid?a=2", "grid", 1'700'000'000);
  HttpResponse r = serve("/api/v1/weather/grid?a=1");
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"Cache local illisible : )")) << r.body;

  SQLite::Database db(db_path(), SQLite::OPEN_READWRITE, 5000);
  // An absent table counts as an unreadable cache, not as having no copy: both give 503, but the
  // text differs.
  db.exec("DROP TABLE relay_cache");
  HttpResponse missing_table = serve("/api/v1/zones");
  EXPECT_EQ(missing_table.status, 503);
  EXPECT_TRUE(missing_table.body.starts_with(R"({"error":"Cache local illisible : )"))
      << missing_table.body;
}

}  // namespace
}  // namespace kestrav
