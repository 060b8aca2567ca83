// The one writer of the COP link's state in the shared SyncStatus: the state, the outbox count
// taken with it, and last_error by the link's rule.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/state.h"

namespace kestrav {

// Counts the outbox first (a failed count shows 0, silently), then, under the status lock alone,
// sets link and pending_ops. An error text replaces last_error; without one, online clears it and
// every other state keeps it, so the last failure stays shown while the next attempt connects.
// last_sync and server_version are left alone.
boost::asio::awaitable<void> set_sync_status(const AppState& state, LinkState link,
                                             std::optional<std::string> error);

// The changes that the server refused and that wait aside, shown whatever the link's state.
void set_set_aside(const AppState& state, std::vector<SetAsideChange> changes);

}  // namespace kestrav
