/*
 * Stores writes that could not reach the server in relay_outbox and sends them again one by one,
 * lowest seq first. A row leaves the table only after the server has accepted or refused it; a
 * failed forward or a 5xx ends the pass with that row still at the head. Passes and enqueues rely
 * on relay_replay_lock being held, which replay_relay_outbox does for the periodic task and
 * relay_request for live writes. The latest refusal is kept as a meta record, which the two status
 * routes report and clear.
 */
#include "client/relay/relay_queue.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "client/account.h"
#include "client/net/https_client.h"
#include "client/relay/forward.h"
#include "client/state.h"
#include "client/store.h"

namespace kestrav {
namespace {

constexpr const char* kInsertRelayWrite =
    "INSERT INTO relay_outbox (method, path, content_type, body, created_at) "
    "VALUES (?, ?, ?, ?, ?)";
// The replay order rests on this ORDER BY alone; created_at plays no part in it.
constexpr const char* kSelectOldestRelayWrite =
    "SELECT seq, method, path, content_type, body FROM relay_outbox ORDER BY seq ASC LIMIT 1";
constexpr const char* kDeleteRelayWrite = "DELETE FROM relay_outbox WHERE seq = ?";
constexpr const char* kCountRelayWrites = "SELECT COUNT(*) FROM relay_outbox";

constexpr std::string_view kQueueLogTarget = "kestrav_client::relay_queue";
constexpr std::size_t kRefusalChars = 300;

// The refusal as it goes into a log line: one line, whatever the server put in it.
std::string without_line_breaks(std::string text) {
  // Breaks are dropped, not replaced: "a\r\nb" is logged as "ab". The stored refusal record keeps
  // them.
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
  return text;
}

// An HTTP method is a non-empty token.
bool is_method_token(std::string_view method) {
  constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  return !method.empty() && std::all_of(method.begin(), method.end(), [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kTokenSymbols.find(c) != std::string_view::npos;
  });
}

constexpr std::string_view kQueuedMessage =
    "Liaison COP hors ligne : saisie conservée sur le poste, envoyée au retour de la liaison.";

// Read as a blob with its length, so zero bytes inside a body survive. SQLite gives a null pointer
// for a zero-length blob, hence the empty string in that case; only a NULL column gives nullopt.
std::optional<std::string> column_bytes(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  const void* data = column.getBlob();
  const int size = column.getBytes();
  if (size <= 0 || data == nullptr) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

HttpResponse queued_answer() {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("message");
  w.string(kQueuedMessage);
  w.key("queued");
  w.boolean(true);
  w.end_object();
  HttpResponse response = json_response(202, std::move(body));
  response.headers.emplace_back("x-kestrav-queued", "1");
  return response;
}

boost::asio::awaitable<HttpResponse> get_relay_status(AppState state) {
  // The page polls this: a failing store reads as nothing to report, never as an error.
  Result<std::optional<std::string>> last_reject =
      co_await get_meta(state.db_pool, kRelayLastRejectKey);
  Result<int64_t> pending = co_await count_relay_writes(state.db_pool);
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("last_reject");
  if (last_reject.ok() && last_reject->has_value() && !(*last_reject)->empty()) {
    // The record holds the stored write's method and path as the disk gave them: the report
    // stays valid JSON whatever bytes they hold.
    w.string(to_valid_utf8_lossy(**last_reject));
  } else {
    // Null stands for a failed read, a missing record and an empty one alike.
    w.null();
  }
  w.key("pending");
  w.i64(pending.ok() ? *pending : 0);
  w.end_object();
  co_return json_response(std::move(body));
}

// Touches the refusal record only: the writes still waiting in relay_outbox stay and remain
// counted as pending.
boost::asio::awaitable<HttpResponse> clear_relay_reject(AppState state) {
  Result<void> cleared = co_await set_meta(state.db_pool, kRelayLastRejectKey, "");
  co_return empty(cleared.ok() ? 204 : 500);
}

}  // namespace

boost::asio::awaitable<Result<void>> insert_relay_write(const DbPool& pool, std::string method,
                                                        std::string path,
                                                        std::optional<std::string> content_type,
                                                        std::string body) {
  // Taken before the job is handed to the pool, so the row carries the time of the request and not
  // the time the database got round to it.
  std::string created_at = format_store_time(UtcTime::now());
  auto job = [method = std::move(method), path = std::move(path),
              content_type = std::move(content_type), body = std::move(body),
              created_at = std::move(created_at)](SQLite::Database& db) -> Result<void> {
    SQLite::Statement insert(db, kInsertRelayWrite);
    insert.bind(1, method);
    insert.bind(2, path);
    if (content_type) {
      insert.bind(3, *content_type);
    } else {
      insert.bind(3);  // NULL
    }
    // data() of a std::string is never null, so an empty body is an empty blob, not NULL.
    insert.bind(4, static_cast<const void*>(body.data()), static_cast<int>(body.size()));
    insert.bind(5, created_at);
    insert.exec();
    return {};
  };
  co_return co_await pool.run(std::move(job));
}

boost::asio::awaitable<Result<std::optional<RelayOutboxRow>>> oldest_relay_write(
    const DbPool& pool) {
  auto job = [](SQLite::Database& db) -> Result<std::optional<RelayOutboxRow>> {
    SQLite::Statement select(db, kSelectOldestRelayWrite);
    // An empty queue is a success holding no row, which the replay must tell from a store error:
    // the first ends the pass well, the second fails it.
    if (!select.executeStep()) return std::optional<RelayOutboxRow>();
    RelayOutboxRow row;
    row.seq = select.getColumn(0).getInt64();
    row.method = select.getColumn(1).getString();
    row.path = select.getColumn(2).getString();
    if (!select.getColumn(3).isNull()) row.content_type = select.getColumn(3).getString();
    // A NULL body is read as an empty one, since the forward takes a plain string.
    row.body = column_bytes(select.getColumn(4)).value_or(std::string());
    return std::optional<RelayOutboxRow>(std::move(row));
  };
  co_return co_await pool.run(std::move(job));
}

// Deletes by seq rather than "the oldest", so exactly the row that was answered goes. A seq that
// is no longer there deletes nothing and still succeeds.
boost::asio::awaitable<Result<void>> delete_relay_write(const DbPool& pool, int64_t seq) {
  auto job = [seq](SQLite::Database& db) -> Result<void> {
    SQLite::Statement del(db, kDeleteRelayWrite);
    del.bind(1, seq);
    del.exec();
    return {};
  };
  co_return co_await pool.run(std::move(job));
}

boost::asio::awaitable<Result<int64_t>> count_relay_writes(const DbPool& pool) {
  auto job = [](SQLite::Database& db) -> Result<int64_t> {
    SQLite::Statement count(db, kCountRelayWrites);
    // COUNT(*) yields one row even on an empty table, so the step's result needs no check.
    count.executeStep();
    return count.getColumn(0).getInt64();
  };
  co_return co_await pool.run(std::move(job));
}

// The 202 is given only once the insert has succeeded; otherwise the page learns that its entry
// was not kept. The lock is not taken here: relay_request already holds the replay turn when it
// calls this, and taking it again would wait on itself.
boost::asio::awaitable<HttpResponse> enqueue_relay_write(const AppState& state, std::string method,
                                                         std::string request_key, std::string body,
                                                         std::optional<std::string> content_type) {
  Result<void> stored =
      co_await insert_relay_write(state.db_pool, std::move(method), std::move(request_key),
                                  std::move(content_type), std::move(body));
  if (!stored.ok()) {
    co_return relay_unavailable("Liaison COP hors ligne et saisie non conservée : " +
                                stored.error().chain());
  }
  co_return queued_answer();
}

// Cuts by code points, not bytes, so no character is split: 400 "é" make 800 bytes, the loop stops
// after 300 of them with at = 600. The conversion to valid UTF-8 must come first, because the
// decoded result is used unchecked. A shorter text is kept whole.
std::string relay_refusal_text(std::string_view body) {
  std::string text = to_valid_utf8_lossy(body);
  std::size_t chars = 0;
  std::size_t at = 0;
  while (at < text.size() && chars < kRefusalChars) {
    at += decode_utf8(std::string_view(text).substr(at))->length;
    ++chars;
  }
  text.resize(at);
  return text;
}

// Call with relay_replay_lock held. Success means that the queue was found empty; any error means
// that the pass stopped early. With rows 4, 5 and 6, a 200 for row 4 deletes it, then a 503 for
// row 5 returns an error and leaves 5 and 6 in order; relay_request then puts its new write behind
// them.
boost::asio::awaitable<Result<void>> replay_relay_outbox_locked(const AppState& state) {
  for (;;) {
    Result<std::optional<RelayOutboxRow>> next = co_await oldest_relay_write(state.db_pool);
    if (!next.ok()) co_return std::move(next).error();
    if (!next->has_value()) co_return Result<void>();
    RelayOutboxRow row = std::move(**next);

    // Looked up again for each row, so a session closed during the pass stops it before the next
    // forward. Coming after the empty-queue test, it lets an empty queue succeed even without a
    // session.
    std::optional<OpenSession> session = current_session(state);
    if (!session) co_return Error(std::string(kNoSession));
    if (!is_method_token(row.method)) {
      co_return Error("Méthode HTTP invalide : " + row.method);
    }
    // The body can be moved away because a failed row is read afresh from the store on the next
    // pass; method and path are still needed below for the log and the record.
    Result<RelayAnswer> answer = co_await forward_to_server(
        std::move(*session), row.method, row.path, row.content_type, std::move(row.body));
    if (!answer.ok()) co_return std::move(answer).error();
    const int status = answer->status;
    // A 5xx is taken as passing trouble and keeps the row. Other statuses outside 2xx, such as
    // 422, are final refusals: the row is recorded and removed, so it cannot hold up those behind
    // it.
    if (status >= 500 && status <= 599) {
      co_return Error(fmt::format("serveur COP en erreur ({})", status_with_reason(status)));
    }
    if (status >= 200 && status <= 299) {
      log::info(kQueueLogTarget, "Saisie hors ligne transmise : {} {}", row.method, row.path);
    } else {
      std::string refusal = relay_refusal_text(answer->body);
      log::warn(kQueueLogTarget, "Saisie hors ligne refusée ({}) : {} {} {}",
                status_with_reason(status), row.method, row.path, without_line_breaks(refusal));
      // Recorded before the row is deleted: if this fails, the row stays and is sent again, rather
      // than vanishing with its refusal unreported. A later refusal replaces this one.
      Result<void> recorded = co_await set_meta(
          state.db_pool, kRelayLastRejectKey,
          fmt::format("{} {} refusée ({}) : {}", row.method, row.path, status, refusal));
      if (!recorded.ok()) co_return recorded;
    }
    Result<void> deleted = co_await delete_relay_write(state.db_pool, row.seq);
    // Going on after a failed delete would fetch the same row and send it again at once, without
    // end.
    if (!deleted.ok()) co_return deleted;
  }
}

boost::asio::awaitable<Result<void>> replay_relay_outbox(AppState state) {
  // The guard lives until the coroutine ends, so the turn covers the whole pass, its waits on the
  // server included.
  AsyncMutex::Guard turn = co_await state.relay_replay_lock->lock();
  co_return co_await replay_relay_outbox_locked(state);
}

boost::asio::awaitable<void> replay_relay_outbox_task(AppState state,
                                                      std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Armed anew after each pass, so the first pass comes one period after the start and passes of
    // this task never overlap: with a period of 30 s and a pass of 5 s, they start 35 s apart.
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    Result<void> pass = co_await replay_relay_outbox(clone_app_state(state));
    // A failure does not end the task; the rows left are tried again after the next period.
    if (!pass.ok()) {
      log::debug(kQueueLogTarget, "File des saisies en attente : {}", pass.error().chain());
    }
  }
}

std::vector<Route> relay_queue_routes(const AppState& state) {
  AppState shared = clone_app_state(state);
  // Each call clones the state into the coroutine's own parameter, which stays valid while the
  // coroutine is suspended.
  Handler status = [shared](HttpRequest&) { return get_relay_status(clone_app_state(shared)); };
  Handler clear = [shared](HttpRequest&) { return clear_relay_reject(clone_app_state(shared)); };
  std::vector<Route> rows;
  rows.push_back(route("GET", "/api/relay/status", std::move(status)));
  rows.push_back(route("DELETE", "/api/relay/status", std::move(clear)));
  return rows;
}

}  // namespace kestrav
