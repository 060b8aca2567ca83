// The sync status and reconnect routes of the local API: one answer gathering the COP link's
// status, the outbox count and the sensors' freshness, and the request to retry the link at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "client/server/http.h"
#include "client/server/router.h"
#include "client/state.h"

namespace kestrav {

// The compact status object, keys in alphabetical order at each level:
// {"sensors":{"ais_active","gps_fix","last_ais","last_gps","recording"},
//  "sync":{"last_error","last_sync","link","pending_ops","server_version"}}.
// pending_ops is the given count; the freshness flags are judged at now.
std::string sync_status_answer(const SyncStatus& sync, int64_t pending_ops,
                               const SensorStatus& sensors, UtcTime now);

// GET /api/sync/status. The outbox is counted for each answer; when the count fails, the link's
// last recorded count is shown instead.
boost::asio::awaitable<HttpResponse> get_sync_status(AppState state);
// POST /api/sync/reconnect: signals reconnect_notify once and answers 202 without a body.
boost::asio::awaitable<HttpResponse> reconnect_sync(AppState state);

// The rows, in table order: GET /api/sync/status, POST /api/sync/reconnect.
std::vector<Route> sync_status_routes(const AppState& state);

}  // namespace kestrav
