// The offline queue of relayed writes, table relay_outbox: its statements, the storing of a write
// that could not reach the COP server, and the routes that report the queue to the page.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/server/http.h"
#include "client/server/router.h"

namespace kestrav {

class DbPool;
struct AppState;

// One stored write as the replay reads it.
struct RelayOutboxRow {
  int64_t seq = 0;
  std::string method;  // upper case: "POST", "PUT", "DELETE", "PATCH"
  std::string path;    // the request key, query included
  std::optional<std::string> content_type;
  std::string body;  // bytes

  bool operator==(const RelayOutboxRow&) const = default;
};

// The sync_meta entry holding the last write the server refused; empty once cleared.
inline constexpr const char* kRelayLastRejectKey = "relay_last_reject";

// Appends a write at the end of the queue; an empty body is stored as an empty blob.
boost::asio::awaitable<Result<void>> insert_relay_write(const DbPool& pool, std::string method,
                                                        std::string path,
                                                        std::optional<std::string> content_type,
                                                        std::string body);
// The oldest stored write, or none when the queue is empty.
boost::asio::awaitable<Result<std::optional<RelayOutboxRow>>> oldest_relay_write(
    const DbPool& pool);
boost::asio::awaitable<Result<void>> delete_relay_write(const DbPool& pool, int64_t seq);
boost::asio::awaitable<Result<int64_t>> count_relay_writes(const DbPool& pool);

// Stores the write and answers 202 with x-kestrav-queued "1" and the JSON {"message", "queued"},
// or 503 "Liaison COP hors ligne et saisie non conservée : {}" when it could not be stored.
boost::asio::awaitable<HttpResponse> enqueue_relay_write(const AppState& state, std::string method,
                                                         std::string request_key, std::string body,
                                                         std::optional<std::string> content_type);

// One replay pass: sends the kept writes oldest first while the server answers. A 2xx or another
// refusal (anything but 5xx) removes the write, a refusal being recorded under
// "relay_last_reject"; the pass stops, keeping the rest, at the first failure (no session, no
// answer, a 5xx, a store error), which it gives back. Success means the queue is empty. Waits for
// and holds relay_replay_lock for the whole pass.
boost::asio::awaitable<Result<void>> replay_relay_outbox(AppState state);
// The same pass for a caller that already holds relay_replay_lock.
boost::asio::awaitable<Result<void>> replay_relay_outbox_locked(const AppState& state);

inline constexpr std::chrono::milliseconds kReplayPeriod = std::chrono::seconds(10);

// Runs a pass every period (the first one period after the start, each next one period after the
// last ended), logging a failed pass at DEBUG. Never returns.
boost::asio::awaitable<void> replay_relay_outbox_task(
    AppState state, std::chrono::milliseconds period = kReplayPeriod);

// The server's refusal as recorded: the body as UTF-8 (invalid sequences as U+FFFD), cut to its
// first 300 characters.
std::string relay_refusal_text(std::string_view body);

// GET /api/relay/status ({"last_reject", "pending"}) and DELETE /api/relay/status (clears the
// last refusal).
std::vector<Route> relay_queue_routes(const AppState& state);

}  // namespace kestrav
