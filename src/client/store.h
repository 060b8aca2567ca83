// The local SQLite database "kestrav-client.db": its pool of connections (blocking work kept off
// the runtime's threads), its five tables and every statement the back-end runs on them, except
// those of the relay_outbox queue, which belong to the relay queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "records/client_message.h"
#include "records/track.h"

namespace SQLite {
class Database;
}

namespace kestrav {

class Notify;

// A shared handle on at most kMaxConnections SQLite connections to one file. Every statement runs
// on one of the pool's own threads, never on a runtime thread; each thread owns one connection at
// a time, so a job waits for a free connection simply by waiting for a free thread. Copies share
// the one pool, which lives as long as its last handle.
class DbPool {
 public:
  static constexpr int kMaxConnections = 4;
  // How long a connection waits for another connection's write to end before giving up.
  static constexpr int kBusyTimeoutMs = 10'000;

  const std::filesystem::path& path() const;

  // Runs fn(connection) on a pool thread and resumes the caller on its own executor with what fn
  // returns. fn must return a Result; an exception thrown by fn (a SQLite error) comes back as
  // that Result's error. Pass fn as a named lambda (std::move(job)): g++ 12 destroys a lambda or
  // brace-initialised temporary written inside a co_await expression twice.
  template <class F>
  auto run(F fn) const -> boost::asio::awaitable<std::invoke_result_t<F&, SQLite::Database&>> {
    using R = std::invoke_result_t<F&, SQLite::Database&>;
    // Held by the job as well as by this frame, so the job never writes into a freed frame.
    auto out = std::make_shared<std::optional<R>>();
    // Named rather than a temporary of the co_await expression: g++ 12 may destroy such
    // temporaries twice.
    std::function<void(SQLite::Database&)> job =
        [out, f = std::move(fn)](SQLite::Database& db) mutable { out->emplace(f(db)); };
    Result<void> done = co_await run_job(std::move(job));
    if (!done.ok()) co_return R(std::move(done).error());
    co_return std::move(**out);
  }

  // The number of connections opened so far, at most kMaxConnections.
  int open_connections() const;

  struct Impl;

 private:
  friend boost::asio::awaitable<Result<DbPool>> open_store(std::filesystem::path path);
  explicit DbPool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  boost::asio::awaitable<Result<void>> run_job(std::function<void(SQLite::Database&)> job) const;

  std::shared_ptr<Impl> impl_;
};

// One outbox row read back: its order number and its message.
struct OutboxEntry {
  int64_t seq = 0;
  ClientMessage message;

  bool operator==(const OutboxEntry&) const = default;
};

// One page of the outbox. read_through is the largest seq read, readable or not (0 when the page
// was empty): the next page starts after it.
struct OutboxBatch {
  std::vector<OutboxEntry> entries;  // seq ascending
  std::vector<int64_t> unreadable;   // seqs of the rows whose payload is not one whole message
  int64_t read_through = 0;
  std::size_t bytes = 0;  // the size of the entries' stored texts
  bool at_end = false;    // no row follows read_through
};

// The three columns of one relay_cache row, as the relay serves them.
struct RelayCacheRow {
  std::string content_type;
  std::string body;  // bytes
  std::string stored_at;

  bool operator==(const RelayCacheRow&) const = default;
};

// Largest number of cached relay answers kept.
inline constexpr int64_t kRelayCacheRows = 500;

// Opens the pool on path: its first connection at once (the file created when missing), each
// connection in write-ahead-log mode with a busy time-out, so that the four connections read
// while one writes and a writer waits for another instead of failing with "database is locked".
// Then creates the five tables when missing; a failure there carries the context "Échec de
// création des tables locales".
boost::asio::awaitable<Result<DbPool>> open_store(std::filesystem::path path);

// Every track of the tracks table that reads as one whole track; unreadable rows are skipped.
boost::asio::awaitable<Result<std::vector<Track>>> load_tracks(const DbPool& pool);
boost::asio::awaitable<Result<void>> upsert_track_row(const DbPool& pool, const Track& track);
boost::asio::awaitable<Result<void>> delete_track_row(const DbPool& pool, std::string id);

// One local change of the picture, all or nothing: the rows of removed_ids deleted, the track's
// row written when row is given, and the messages appended to the outbox in order, in one
// transaction, so that a crash never leaves a changed row whose message is not queued. Signals
// outbox_notify once after the commit when a message was queued.
boost::asio::awaitable<Result<void>> store_track_change(const DbPool& pool, Notify& outbox_notify,
                                                        std::vector<std::string> removed_ids,
                                                        const Track* row,
                                                        std::vector<ClientMessage> messages);

// Appends a message to the outbox as its compact JSON text, then signals outbox_notify once (only
// after the insert has succeeded, so a woken sender always finds the row).
boost::asio::awaitable<Result<void>> queue_outgoing(const DbPool& pool, Notify& outbox_notify,
                                                    const ClientMessage& message);
// The same for a message already written as JSON text.
boost::asio::awaitable<Result<void>> queue_outgoing(const DbPool& pool, Notify& outbox_notify,
                                                    std::string message_text);
// The oldest rows of the outbox whose seq is above after_seq, at most limit, seq ascending; a row
// whose payload is not one whole ClientMessage is left out of the entries and listed in unreadable.
// The page also ends before the readable row whose stored text would take the entries past
// byte_limit, unless it would be the first entry.
boost::asio::awaitable<Result<OutboxBatch>> fetch_outbox_batch(
    const DbPool& pool, int64_t after_seq, int64_t limit,
    std::size_t byte_limit = std::numeric_limits<std::size_t>::max());
boost::asio::awaitable<Result<void>> delete_outbox_through(const DbPool& pool, int64_t seq);
// Ends the sending of a batch: deletes the rows through sent_through (the last entry sent) but
// those listed in kept, and logs at WARN each of the unreadable rows (seq ascending) deleted that
// way.
boost::asio::awaitable<Result<void>> complete_outbox_batch(const DbPool& pool,
                                                           const std::vector<int64_t>& unreadable,
                                                           int64_t sent_through,
                                                           std::vector<int64_t> kept = {});
boost::asio::awaitable<Result<int64_t>> count_outbox(const DbPool& pool);

boost::asio::awaitable<Result<std::optional<std::string>>> get_meta(const DbPool& pool,
                                                                    std::string key);
boost::asio::awaitable<Result<void>> set_meta(const DbPool& pool, std::string key,
                                              std::string value);

// Stores a relayed answer under key and prunes the cache to its newest kRelayCacheRows rows, in
// one transaction.
boost::asio::awaitable<Result<void>> cache_relay_answer(const DbPool& pool, std::string key,
                                                        std::string content_type, std::string body);
boost::asio::awaitable<Result<std::optional<RelayCacheRow>>> cached_relay_answer(const DbPool& pool,
                                                                                 std::string key);
// The most recently stored answer whose key starts with prefix, byte for byte (letter case
// counts; "%", "_" and "\" are plain characters).
boost::asio::awaitable<Result<std::optional<RelayCacheRow>>> latest_relay_answer_like(
    const DbPool& pool, std::string prefix);

// Empties tracks, relay_cache and relay_outbox and forgets "last_sync", all or nothing. The
// outbox and the other sync_meta entries stay.
boost::asio::awaitable<Result<void>> clear_synced_data(const DbPool& pool);

}  // namespace kestrav
