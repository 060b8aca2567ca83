/*
 * Both functions have their values ready before they change the shared status in one write call,
 * whose lambda then only assigns.
 */
#include "client/sync/status.h"

#include <cstdint>
#include <utility>

#include "client/store.h"

namespace kestrav {

boost::asio::awaitable<void> set_sync_status(const AppState& state, LinkState link,
                                             std::optional<std::string> error) {
  Result<int64_t> counted = co_await count_outbox(state.db_pool);
  const int64_t pending = counted.ok() ? *counted : 0;
  state.sync_status->write([&](SyncStatus& status) {
    status.link = link;
    status.pending_ops = pending;
    // The test is whether a text was given, so an empty one also replaces last_error.
    if (error) {
      status.last_error = std::move(error);
    } else if (link == LinkState::online) {
      status.last_error.reset();
    }
  });
}

void set_set_aside(const AppState& state, std::vector<SetAsideChange> changes) {
  state.sync_status->write([&](SyncStatus& status) { status.set_aside = std::move(changes); });
}

}  // namespace kestrav
