#include "client/store.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/time.h"
#include "client/blocking_work.h"
#include "client/signals.h"

namespace kestrav {

namespace {

constexpr std::string_view kLogTarget = "kestrav_client::store";

// The five tables, created when missing; rows survive restarts.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS tracks (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    json TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS outbox (\n"
    "    seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    payload TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS sync_meta (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS relay_cache (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    content_type TEXT NOT NULL,\n"
    "    body BLOB NOT NULL,\n"
    "    stored_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS relay_outbox (\n"
    "    seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    method TEXT NOT NULL,\n"
    "    path TEXT NOT NULL,\n"
    "    content_type TEXT,\n"
    "    body BLOB NOT NULL,\n"
    "    created_at TEXT NOT NULL\n"
    ");\n";

constexpr const char* kSelectTracks = "SELECT json FROM tracks";
constexpr const char* kUpsertTrack =
    "INSERT INTO tracks (id, json, updated_at) VALUES (?, ?, ?)\n"
    "             ON CONFLICT(id) DO UPDATE SET json = excluded.json, updated_at = "
    "excluded.updated_at";
constexpr const char* kDeleteTrack = "DELETE FROM tracks WHERE id = ?";
constexpr const char* kInsertOutbox = "INSERT INTO outbox (payload, created_at) VALUES (?, ?)";
constexpr const char* kSelectOutbox =
    "SELECT seq, payload FROM outbox WHERE seq > ? ORDER BY seq ASC LIMIT ?";
constexpr const char* kDeleteOutboxThrough = "DELETE FROM outbox WHERE seq <= ?";
constexpr const char* kDeleteOutboxBetween = "DELETE FROM outbox WHERE seq > ? AND seq < ?";
constexpr const char* kCountOutbox = "SELECT COUNT(*) FROM outbox";
constexpr const char* kSelectMeta = "SELECT value FROM sync_meta WHERE key = ?";
constexpr const char* kUpsertMeta =
    "INSERT INTO sync_meta (key, value) VALUES (?, ?)\n"
    "             ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr const char* kUpsertRelayCache =
    "INSERT INTO relay_cache (key, content_type, body, stored_at) VALUES (?, ?, ?, ?)\n"
    "             ON CONFLICT(key) DO UPDATE SET content_type = excluded.content_type,\n"
    "             body = excluded.body, stored_at = excluded.stored_at";
constexpr const char* kPruneRelayCache =
    "DELETE FROM relay_cache WHERE key NOT IN (SELECT key FROM relay_cache ORDER BY stored_at DESC "
    "LIMIT ?)";
constexpr const char* kSelectRelayCache =
    "SELECT content_type, body, stored_at FROM relay_cache WHERE key = ?";
// A byte-exact prefix test: LIKE would ignore letter case and take "%" and "_" as wildcards.
constexpr const char* kSelectRelayCacheByPrefix =
    "SELECT content_type, body, stored_at FROM relay_cache\n"
    "             WHERE substr(CAST(key AS BLOB), 1, length(CAST(?1 AS BLOB))) = CAST(?1 AS BLOB)\n"
    "             ORDER BY stored_at DESC LIMIT 1";
constexpr const char* kClearSynced[] = {
    "DELETE FROM relay_cache",
    "DELETE FROM tracks",
    "DELETE FROM relay_outbox",
    "DELETE FROM sync_meta WHERE key = 'last_sync'",
};

void bind_text(SQLite::Statement& stmt, int index, const std::string& text) {
  stmt.bind(index, text);  // copied by SQLite (SQLITE_TRANSIENT)
}

// A blob of zero bytes is still a blob, never NULL: data() of a std::string is never null.
void bind_bytes(SQLite::Statement& stmt, int index, const std::string& bytes) {
  stmt.bind(index, static_cast<const void*>(bytes.data()), static_cast<int>(bytes.size()));
}

// A column the store wrote as text, or nothing when another program left a NULL, a number or a
// blob there.
std::optional<std::string> text_column(const SQLite::Column& column) {
  if (!column.isText()) return std::nullopt;
  return column.getString();
}

std::optional<std::string> blob_column(const SQLite::Column& column) {
  if (!column.isBlob()) return std::nullopt;
  const void* data = column.getBlob();
  const int size = column.getBytes();
  if (size <= 0 || data == nullptr) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// One track per readable row of "SELECT json FROM tracks"; a row whose json is not text or not one
// whole track is skipped.
std::vector<Track> decode_track_rows(SQLite::Statement& stmt) {
  std::vector<Track> tracks;
  while (stmt.executeStep()) {
    std::optional<std::string> text = text_column(stmt.getColumn(0));
    if (!text) continue;
    Result<Track, json::JsonError> track = read_track_text(*text);
    if (track.ok()) tracks.push_back(std::move(track).value());
  }
  return tracks;
}

// One outbox row into the batch: its message when the payload is text holding one whole
// ClientMessage, its seq among the unreadable ones otherwise. A readable row whose text would take
// the entries past byte_limit is left for the next page: false, and the batch is unchanged.
bool read_outbox_payload(SQLite::Statement& stmt, OutboxBatch& batch, std::size_t byte_limit) {
  const int64_t seq = stmt.getColumn(0).getInt64();
  const SQLite::Column column = stmt.getColumn(1);
  const auto size = static_cast<std::size_t>(column.getBytes());
  if (column.isText() && !batch.entries.empty() &&
      (batch.bytes >= byte_limit || size > byte_limit - batch.bytes)) {
    return false;
  }
  batch.read_through = std::max(batch.read_through, seq);
  std::optional<std::string> payload = text_column(column);
  if (payload) {
    Result<ClientMessage, json::JsonError> message = read_client_message(*payload);
    if (message.ok()) {
      batch.entries.push_back({seq, std::move(message).value()});
      batch.bytes += size;
      return true;
    }
  }
  batch.unreadable.push_back(seq);
  return true;
}

Result<RelayCacheRow> read_relay_cache_row(SQLite::Statement& stmt) {
  std::optional<std::string> content_type = text_column(stmt.getColumn("content_type"));
  std::optional<std::string> body = blob_column(stmt.getColumn("body"));
  std::optional<std::string> stored_at = text_column(stmt.getColumn("stored_at"));
  if (!content_type || !body || !stored_at) {
    return Error("Réponse en cache illisible : colonne vide ou d'un autre type");
  }
  return RelayCacheRow{std::move(*content_type), std::move(*body), std::move(*stored_at)};
}

Result<std::optional<RelayCacheRow>> read_optional_relay_cache_row(SQLite::Statement& stmt) {
  if (!stmt.executeStep()) return std::optional<RelayCacheRow>();
  Result<RelayCacheRow> row = read_relay_cache_row(stmt);
  if (!row.ok()) return std::move(row).error();
  return std::optional<RelayCacheRow>(std::move(row).value());
}

}  // namespace

// ---- The pool.

struct DbPool::Impl {
  explicit Impl(std::filesystem::path p) : path(std::move(p)) {}
  ~Impl() { threads.join(); }

  // A free connection, opening a new one while fewer than the maximum exist. Only the pool's own
  // threads call it, and there are as many threads as connections, so one is always free.
  std::unique_ptr<SQLite::Database> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto db = std::move(idle.back());
        idle.pop_back();
        return db;
      }
      ++opened;
    }
    try {
      return connect();
    } catch (...) {
      std::lock_guard lock(mutex);
      --opened;
      throw;
    }
  }

  void give_back(std::unique_ptr<SQLite::Database> db) {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(db));
  }

  std::unique_ptr<SQLite::Database> connect() const {
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                 kBusyTimeoutMs);
    // The write-ahead log lets readers go on while one connection writes, and the busy time-out
    // makes a writer wait for another instead of failing with "database is locked". The mode is
    // kept in the file, so setting it again on later connections costs nothing. Reading the mode
    // also reads the file's header, so a file that is not a database is refused here.
    db->exec("PRAGMA journal_mode = WAL");
    return db;
  }

  const std::filesystem::path path;
  boost::asio::thread_pool threads{kMaxConnections};
  std::mutex mutex;
  std::vector<std::unique_ptr<SQLite::Database>> idle;
  int opened = 0;
};

const std::filesystem::path& DbPool::path() const { return impl_->path; }

int DbPool::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->opened;
}

namespace {

Result<void> run_on_connection(DbPool::Impl& impl,
                               const std::function<void(SQLite::Database&)>& job) {
  std::unique_ptr<SQLite::Database> db;
  try {
    db = impl.take();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  Result<void> result;
  try {
    job(*db);
  } catch (const std::exception& e) {
    result = Error(e.what());
  }
  impl.give_back(std::move(db));
  return result;
}

}  // namespace

boost::asio::awaitable<Result<void>> DbPool::run_job(
    std::function<void(SQLite::Database&)> job) const {
  // This frame keeps the pool alive until the job has ended and the caller is resumed, so the
  // pool is never freed from one of its own threads.
  std::shared_ptr<Impl> keep = impl_;
  auto initiation = [keep, job = std::move(job)](auto handler) mutable {
    // Held by the posting thread as well: once queued, the job may end and resume the caller on
    // another thread, which may drop the last handle while this post is still waking the pool.
    const std::shared_ptr<Impl> posting = keep;
    Impl* impl = posting.get();
    RuntimeReturn back(boost::asio::get_associated_executor(handler));
    boost::asio::post(impl->threads, [impl, job = std::move(job), handler = std::move(handler),
                                      back = std::move(back)]() mutable {
      Result<void> result = run_on_connection(*impl, job);
      // What the job holds ends here, before the runtime is let go.
      job = nullptr;
      std::move(back).complete(
          [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
    });
  };
  Result<void> result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                             void(Result<void>)>(
      std::move(initiation), boost::asio::use_awaitable);
  co_return result;
}

// ---- Opening.

boost::asio::awaitable<Result<DbPool>> open_store(std::filesystem::path path) {
  DbPool pool(std::make_shared<DbPool::Impl>(std::move(path)));
  // The first job opens the first connection, which creates a missing file.
  auto job = [](SQLite::Database& db) -> Result<void> {
    try {
      db.exec(kSchema);
    } catch (const std::exception& e) {
      return Error("Échec de création des tables locales", Error(e.what()));
    }
    return {};
  };
  Result<void> schema = co_await pool.run(std::move(job));
  if (!schema.ok()) co_return std::move(schema).error();
  co_return pool;
}

// ---- Tracks.

boost::asio::awaitable<Result<std::vector<Track>>> load_tracks(const DbPool& pool) {
  auto job = [](SQLite::Database& db) -> Result<std::vector<Track>> {
    SQLite::Statement stmt(db, kSelectTracks);
    return decode_track_rows(stmt);
  };
  co_return co_await pool.run(std::move(job));
}

namespace {

// A track's row as written: its id, its JSON text and its time.
struct TrackRow {
  std::string id;
  std::string json;
  std::string updated_at;
};

TrackRow track_row(const Track& track) {
  TrackRow row{track.id, {}, format_store_time(track.updated_at)};
  write_track(track, row.json);
  return row;
}

void exec_upsert_track(SQLite::Database& db, const TrackRow& row) {
  SQLite::Statement stmt(db, kUpsertTrack);
  bind_text(stmt, 1, row.id);
  bind_text(stmt, 2, row.json);
  bind_text(stmt, 3, row.updated_at);
  stmt.exec();
}

void exec_delete_track(SQLite::Database& db, const std::string& id) {
  SQLite::Statement stmt(db, kDeleteTrack);
  bind_text(stmt, 1, id);
  stmt.exec();
}

void exec_insert_outbox(SQLite::Database& db, const std::string& payload,
                        const std::string& created_at) {
  SQLite::Statement stmt(db, kInsertOutbox);
  bind_text(stmt, 1, payload);
  bind_text(stmt, 2, created_at);
  stmt.exec();
}

}  // namespace

boost::asio::awaitable<Result<void>> upsert_track_row(const DbPool& pool, const Track& track) {
  auto job = [row = track_row(track)](SQLite::Database& db) -> Result<void> {
    exec_upsert_track(db, row);
    return {};
  };
  co_return co_await pool.run(std::move(job));
}

boost::asio::awaitable<Result<void>> delete_track_row(const DbPool& pool, std::string id) {
  auto job = [id = std::move(id)](SQLite::Database& db) -> Result<void> {
    exec_delete_track(db, id);
    return {};
  };
  co_return co_await pool.run(std::move(job));
}

boost::asio::awaitable<Result<void>> store_track_change(const DbPool& pool, Notify& outbox_notify,
                                                        std::vector<std::string> removed_ids,
                                                        const Track* row,
                                                        std::vector<ClientMessage> messages) {
  std::optional<TrackRow> written;
  if (row) written = track_row(*row);
  std::vector<std::string> payloads;
  payloads.reserve(messages.size());
  for (const ClientMessage& message : messages) payloads.push_back(write_client_message(message));
  const bool queues = !payloads.empty();
  auto job = [removed_ids = std::move(removed_ids), written = std::move(written),
              payloads = std::move(payloads), created_at = format_store_time(UtcTime::now())](
                 SQLite::Database& db) -> Result<void> {
    // Rolled back when a statement throws.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    for (const std::string& id : removed_ids) exec_delete_track(db, id);
    if (written) exec_upsert_track(db, *written);
    for (const std::string& payload : payloads) exec_insert_outbox(db, payload, created_at);
    transaction.commit();
    return {};
  };
  Result<void> stored = co_await pool.run(std::move(job));
  if (!stored.ok()) co_return stored;
  // Only now: a sender woken by this signal always finds the rows.
  if (queues) outbox_notify.notify_one();
  co_return Result<void>();
}

// ---- Outbox.

boost::asio::awaitable<Result<void>> queue_outgoing(const DbPool& pool, Notify& outbox_notify,
                                                    std::string message_text) {
  std::string created_at = format_store_time(UtcTime::now());
  auto job = [payload = std::move(message_text),
              created_at = std::move(created_at)](SQLite::Database& db) -> Result<void> {
    exec_insert_outbox(db, payload, created_at);
    return {};
  };
  Result<void> inserted = co_await pool.run(std::move(job));
  if (!inserted.ok()) co_return inserted;
  // Only now: a sender woken by this signal always finds the row.
  outbox_notify.notify_one();
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> queue_outgoing(const DbPool& pool, Notify& outbox_notify,
                                                    const ClientMessage& message) {
  std::string text = write_client_message(message);
  co_return co_await queue_outgoing(pool, outbox_notify, std::move(text));
}

boost::asio::awaitable<Result<OutboxBatch>> fetch_outbox_batch(const DbPool& pool,
                                                               int64_t after_seq, int64_t limit,
                                                               std::size_t byte_limit) {
  auto job = [after_seq, limit, byte_limit](SQLite::Database& db) -> Result<OutboxBatch> {
    SQLite::Statement stmt(db, kSelectOutbox);
    stmt.bind(1, after_seq);
    stmt.bind(2, limit);
    OutboxBatch batch;
    int64_t rows = 0;
    bool full = false;
    while (!full && stmt.executeStep()) {
      full = !read_outbox_payload(stmt, batch, byte_limit);
      ++rows;
    }
    batch.at_end = !full && rows < limit;
    return batch;
  };
  co_return co_await pool.run(std::move(job));
}

boost::asio::awaitable<Result<void>> delete_outbox_through(const DbPool& pool, int64_t seq) {
  auto job = [seq](SQLite::Database& db) -> Result<void> {
    SQLite::Statement stmt(db, kDeleteOutboxThrough);
    stmt.bind(1, seq);
    stmt.exec();
    return {};
  };
  co_return co_await pool.run(std::move(job));
}

boost::asio::awaitable<Result<void>> complete_outbox_batch(const DbPool& pool,
                                                           const std::vector<int64_t>& unreadable,
                                                           int64_t sent_through,
                                                           std::vector<int64_t> kept) {
  std::erase_if(kept, [sent_through](int64_t seq) { return seq > sent_through; });
  Result<void> deleted;
  if (kept.empty()) {
    deleted = co_await delete_outbox_through(pool, sent_through);
  } else {
    // The rows between the kept ones, in one transaction.
    std::sort(kept.begin(), kept.end());
    auto job = [sent_through, kept = std::move(kept)](SQLite::Database& db) -> Result<void> {
      SQLite::Transaction transaction(db);
      SQLite::Statement stmt(db, kDeleteOutboxBetween);
      int64_t after = std::numeric_limits<int64_t>::min();
      for (int64_t before : kept) {
        stmt.bind(1, after);
        stmt.bind(2, before);
        stmt.exec();
        stmt.reset();
        after = before;
      }
      stmt.bind(1, after);
      stmt.bind(2, sent_through + 1);
      stmt.exec();
      transaction.commit();
      return {};
    };
    deleted = co_await pool.run(std::move(job));
  }
  if (!deleted.ok()) co_return deleted;
  for (int64_t seq : unreadable) {
    if (seq > sent_through) break;  // ascending; the later ones stay
    log::warn(kLogTarget, "Message illisible retiré de la file d'envoi (seq {})", seq);
  }
  co_return Result<void>();
}

boost::asio::awaitable<Result<int64_t>> count_outbox(const DbPool& pool) {
  auto job = [](SQLite::Database& db) -> Result<int64_t> {
    SQLite::Statement stmt(db, kCountOutbox);
    stmt.executeStep();
    return stmt.getColumn(0).getInt64();
  };
  co_return co_await pool.run(std::move(job));
}

// ---- sync_meta.

boost::asio::awaitable<Result<std::optional<std::string>>> get_meta(const DbPool& pool,
                                                                    std::string key) {
  auto job = [key = std::move(key)](SQLite::Database& db) -> Result<std::optional<std::string>> {
    SQLite::Statement stmt(db, kSelectMeta);
    bind_text(stmt, 1, key);
    if (!stmt.executeStep()) return std::optional<std::string>();
    std::optional<std::string> value = text_column(stmt.getColumn(0));
    if (!value) return Error("Valeur illisible dans sync_meta : " + key);
    return value;
  };
  co_return co_await pool.run(std::move(job));
}

boost::asio::awaitable<Result<void>> set_meta(const DbPool& pool, std::string key,
                                              std::string value) {
  auto job = [key = std::move(key),
              value = std::move(value)](SQLite::Database& db) -> Result<void> {
    SQLite::Statement stmt(db, kUpsertMeta);
    bind_text(stmt, 1, key);
    bind_text(stmt, 2, value);
    stmt.exec();
    return {};
  };
  co_return co_await pool.run(std::move(job));
}

// ---- relay_cache.

boost::asio::awaitable<Result<void>> cache_relay_answer(const DbPool& pool, std::string key,
                                                        std::string content_type,
                                                        std::string body) {
  std::string stored_at = format_store_time(UtcTime::now());
  auto job = [key = std::move(key), content_type = std::move(content_type), body = std::move(body),
              stored_at = std::move(stored_at)](SQLite::Database& db) -> Result<void> {
    // Immediate: the write lock is taken at the start, so two writers queue on the busy time-out
    // instead of one failing when it upgrades a read.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement upsert(db, kUpsertRelayCache);
    bind_text(upsert, 1, key);
    bind_text(upsert, 2, content_type);
    bind_bytes(upsert, 3, body);
    bind_text(upsert, 4, stored_at);
    upsert.exec();
    SQLite::Statement prune(db, kPruneRelayCache);
    prune.bind(1, kRelayCacheRows);
    prune.exec();
    tx.commit();  // an exception before this line rolls the transaction back
    return {};
  };
  co_return co_await pool.run(std::move(job));
}

boost::asio::awaitable<Result<std::optional<RelayCacheRow>>> cached_relay_answer(const DbPool& pool,
                                                                                 std::string key) {
  auto job = [key = std::move(key)](SQLite::Database& db) -> Result<std::optional<RelayCacheRow>> {
    SQLite::Statement stmt(db, kSelectRelayCache);
    bind_text(stmt, 1, key);
    return read_optional_relay_cache_row(stmt);
  };
  co_return co_await pool.run(std::move(job));
}

boost::asio::awaitable<Result<std::optional<RelayCacheRow>>> latest_relay_answer_like(
    const DbPool& pool, std::string prefix) {
  auto job = [prefix =
                  std::move(prefix)](SQLite::Database& db) -> Result<std::optional<RelayCacheRow>> {
    SQLite::Statement stmt(db, kSelectRelayCacheByPrefix);
    bind_text(stmt, 1, prefix);
    return read_optional_relay_cache_row(stmt);
  };
  co_return co_await pool.run(std::move(job));
}

// ---- The wipe.

boost::asio::awaitable<Result<void>> clear_synced_data(const DbPool& pool) {
  auto job = [](SQLite::Database& db) -> Result<void> {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    for (const char* sql : kClearSynced) db.exec(sql);
    tx.commit();
    return {};
  };
  co_return co_await pool.run(std::move(job));
}

}  // namespace kestrav
