/*
 * Exercises the queue of offline writes at two levels: enqueue_relay_write with the HTTP answer it
 * builds, and the store functions that insert, read, count and delete rows of relay_outbox. The
 * status route is served over the same store, so a write added by a direct call shows in the next
 * GET of /api/relay/status. No peer takes part and nothing is sent on. Store failures are provoked
 * by dropping tables through a second connection while the station is running.
 */
#include "client/relay/relay_queue.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "base/time.h"
#include "client/api/local_api_test_support.h"

namespace kestrav {
namespace {

using test::run_async;
using testing::LocalApi;
using testing::RawResponse;

// Compared byte for byte, so key order and accents count. The two literals are joined with nothing
// between them; the space after "retour" closes the first one.
constexpr std::string_view kQueuedBody =
    R"({"message":"Liaison COP hors ligne : saisie conservée sur le poste, envoyée au retour )"
    R"(de la liaison.","queued":true})";

// A row as SQLite holds it, read with plain SQL so that the storage type of the body can be
// checked as well as its bytes.
struct StoredWrite {
  int64_t seq;
  std::string method, path;
  std::optional<std::string> content_type;
  std::string body_type;  // SQLite's typeof(body)
  std::string body;
  std::string created_at;
};

class RelayQueueTest : public ::testing::Test {
 protected:
  // Only the queue's own routes are mounted. As a member of the fixture it is built anew for each
  // test, which therefore starts with an empty queue.
  LocalApi api_{default_client_config(), [](const AppState& s) { return relay_queue_routes(s); }};

  std::filesystem::path db_path() const { return api_.dir() / "kestrav-client.db"; }

  // May hold several statements separated by semicolons, which SQLite runs in turn. The connection
  // is closed again on return, before the test goes on to use the station.
  void exec_raw(const std::string& sql) {
    SQLite::Database db(db_path(), SQLite::OPEN_READWRITE, 5000);
    db.exec(sql);
  }

  std::vector<StoredWrite> stored_writes() {
    SQLite::Database db(db_path(), SQLite::OPEN_READONLY, 5000);
    SQLite::Statement select(db,
                             "SELECT seq, method, path, content_type, typeof(body), body, "
                             "created_at FROM relay_outbox ORDER BY seq");
    std::vector<StoredWrite> rows;
    while (select.executeStep()) {
      StoredWrite row{select.getColumn(0).getInt64(),  select.getColumn(1).getString(),
                      select.getColumn(2).getString(), std::nullopt,
                      select.getColumn(4).getString(), select.getColumn(5).getString(),
                      select.getColumn(6).getString()};
      // Column 3 starts as nullopt and is filled only when it is not NULL, which keeps a missing
      // content type distinct from an empty one.
      if (!select.getColumn(3).isNull()) row.content_type = select.getColumn(3).getString();
      rows.push_back(std::move(row));
    }
    return rows;
  }

  HttpResponse enqueue(std::string method, std::string key, std::string body,
                       std::optional<std::string> content_type) {
    // The lambda refers to the parameters of this call, which stay alive because run_async hands
    // back the finished answer before the function returns.
    return run_async(
        [&] { return enqueue_relay_write(api_.state(), method, key, body, content_type); });
  }
};

TEST_F(RelayQueueTest, AStoredWriteIsAnswered202AndKeptWhole) {
  HttpResponse answer = enqueue("POST", "/api/v1/zones?bubble=B1", R"({"id":"Z1"})",
                                "application/json; charset=utf-8");
  EXPECT_EQ(answer.status, 202);
  EXPECT_EQ(answer.header("x-kestrav-queued"), "1");
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.body, kQueuedBody);

  // A DELETE without a body and without a content type.
  EXPECT_EQ(enqueue("DELETE", "/api/v1/zones/Z1", "", std::nullopt).status, 202);

  std::vector<StoredWrite> rows = stored_writes();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].method, "POST");
  // The query is kept with the path; without it, a replay would send the write to a different
  // target.
  EXPECT_EQ(rows[0].path, "/api/v1/zones?bubble=B1");
  EXPECT_EQ(rows[0].content_type, "application/json; charset=utf-8");
  // Stored as a blob, so bytes that are not valid text can be kept as they came.
  EXPECT_EQ(rows[0].body_type, "blob");
  EXPECT_EQ(rows[0].body, R"({"id":"Z1"})");
  EXPECT_EQ(rows[1].method, "DELETE");
  EXPECT_EQ(rows[1].content_type, std::nullopt);
  EXPECT_EQ(rows[1].body_type, "blob");  // an empty blob, not NULL
  EXPECT_EQ(rows[1].body, "");
  EXPECT_LT(rows[0].seq, rows[1].seq);
  for (const StoredWrite& row : rows) {
    SCOPED_TRACE(row.created_at);
    // Times are written in UTC with the offset spelled out, not with a "Z", and parse_time must be
    // able to read them back.
    EXPECT_TRUE(row.created_at.ends_with("+00:00"));
    EXPECT_TRUE(parse_time(row.created_at).ok());
  }
}

TEST_F(RelayQueueTest, TheQueueIsReadOldestFirstAndSeqIsNeverReused) {
  const DbPool& pool = api_.state().db_pool;
  // The body is a coroutine, where the plain return inside the ASSERT macros does not compile.
  // Hence the EXPECT checks, followed by a co_return before an empty result would be dereferenced.
  run_async([&]() -> boost::asio::awaitable<void> {
    auto none = co_await oldest_relay_write(pool);
    EXPECT_TRUE(none.ok() && !none->has_value());
    // The length is given because the first byte is NUL: without it the string would end up empty.
    // The four bytes are 00, FF, "{" and "}".
    const std::string bytes("\x00\xff{}", 4);
    EXPECT_TRUE(
        (co_await insert_relay_write(pool, "PUT", "/api/v1/missions/M1", "a/b", bytes)).ok());
    EXPECT_TRUE((co_await insert_relay_write(pool, "DELETE", "/api/v1/zones/Z1", {}, "")).ok());
    auto first = co_await oldest_relay_write(pool);
    EXPECT_TRUE(first.ok() && first->has_value());
    if (!first.ok() || !first->has_value()) co_return;
    // The expected row borrows seq from the row itself, so this compares the other four fields and
    // leaves the number to the checks further down.
    EXPECT_EQ(**first, (RelayOutboxRow{(*first)->seq, "PUT", "/api/v1/missions/M1", "a/b", bytes}));
    const int64_t first_seq = (*first)->seq;
    // Deleting by number is what brings the next row to the front: the following read returns the
    // DELETE that was inserted second.
    EXPECT_TRUE((co_await delete_relay_write(pool, first_seq)).ok());
    auto second = co_await oldest_relay_write(pool);
    EXPECT_TRUE(second.ok() && second->has_value());
    if (!second.ok() || !second->has_value()) co_return;
    EXPECT_EQ(**second,
              (RelayOutboxRow{(*second)->seq, "DELETE", "/api/v1/zones/Z1", std::nullopt, ""}));
    EXPECT_GT((*second)->seq, first_seq);
    // Empties the table, the case where numbering could start over: a plain SQLite rowid is one
    // more than the largest present, and begins again at 1 in an empty table.
    EXPECT_TRUE((co_await delete_relay_write(pool, (*second)->seq)).ok());
    auto count = co_await count_relay_writes(pool);
    EXPECT_TRUE(count.ok() && *count == 0);
    // After every row is gone, the next one still comes after all earlier numbers.
    EXPECT_TRUE((co_await insert_relay_write(pool, "POST", "/api/v1/landmarks", {}, "x")).ok());
    // With earlier numbers 1 and 2, for example, this row must get at least 3. The variable second
    // still holds its values, although its row is gone from the table.
    auto third = co_await oldest_relay_write(pool);
    EXPECT_TRUE(third.ok() && third->has_value() && (*third)->seq > (*second)->seq);
  });
}

TEST_F(RelayQueueTest, AWriteThatCannotBeStoredIsAnswered503) {
  // Without the table the insert fails, which stands for any failure to store the write.
  exec_raw("DROP TABLE relay_outbox");
  HttpResponse answer = enqueue("POST", "/api/v1/missions", "{}", "application/json");
  EXPECT_EQ(answer.status, 503);
  // The page must not take the write for queued, so the header that goes with a 202 is absent.
  EXPECT_EQ(answer.header("x-kestrav-queued"), std::nullopt);
  EXPECT_TRUE(
      answer.body.starts_with(R"({"error":"Liaison COP hors ligne et saisie non conservée : )"))
      << answer.body;
  // The cause is part of the message: the store's error names the table it could not find.
  EXPECT_NE(answer.body.find("relay_outbox"), std::string::npos) << answer.body;
}

TEST_F(RelayQueueTest, StatusCountsPendingWritesAndShowsTheLastRefusal) {
  EXPECT_EQ(api_.get("/api/relay/status").body, R"({"last_reject":null,"pending":0})");
  // Two identical writes count as two; the queue does not merge duplicates.
  enqueue("POST", "/api/v1/zones", "{}", std::nullopt);
  enqueue("POST", "/api/v1/zones", "{}", std::nullopt);
  // Puts a refusal in place directly, under the key the status route reads, since no replay runs
  // here.
  Result<void> stored = run_async([&] {
    return set_meta(api_.state().db_pool, "relay_last_reject",
                    "POST /api/v1/zones refusée (404) : ");
  });
  ASSERT_TRUE(stored.ok());
  RawResponse status = api_.get("/api/relay/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("Content-Type"), "application/json");
  EXPECT_EQ(status.body, R"({"last_reject":"POST /api/v1/zones refusée (404) : ","pending":2})");

  // The body and its type have no effect on the DELETE, which succeeds with an empty 204.
  RawResponse cleared = api_.request("DELETE", "/api/relay/status", "text/plain", "ignored");
  EXPECT_EQ(cleared.status, 204);
  EXPECT_EQ(cleared.body, "");
  // Only the refusal is cleared; both pending writes are still there.
  EXPECT_EQ(api_.get("/api/relay/status").body, R"({"last_reject":null,"pending":2})");
  // Clearing stores an empty string and keeps the key, and the status route shows that empty
  // string as null.
  auto kept = run_async([&] { return get_meta(api_.state().db_pool, "relay_last_reject"); });
  EXPECT_TRUE(kept.ok() && *kept == std::optional<std::string>(""));
}

TEST_F(RelayQueueTest, AFailingStoreReadsAsNothingPendingAndClearingAnswers500) {
  // Drops both tables the status depends on: the outbox for the count and sync_meta for the last
  // refusal.
  exec_raw("DROP TABLE relay_outbox; DROP TABLE sync_meta");
  RawResponse status = api_.get("/api/relay/status");
  EXPECT_EQ(status.status, 200);
  // The same body as for an empty queue, so the page cannot tell the two cases apart from this
  // answer.
  EXPECT_EQ(status.body, R"({"last_reject":null,"pending":0})");
  // Clearing has to write to sync_meta, so unlike the read it cannot hide the failure.
  RawResponse cleared = api_.request("DELETE", "/api/relay/status");
  EXPECT_EQ(cleared.status, 500);
  EXPECT_EQ(cleared.body, "");
}

}  // namespace
}  // namespace kestrav
