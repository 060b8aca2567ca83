// The local station routes: the table of known stations of the tactical network, listed and
// filled one record at a time. The table lives in memory only and is never sent anywhere.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "client/server/http.h"
#include "client/server/router.h"

namespace kestrav {

struct AppState;

// GET /api/clients: every station record, in the table's order, as one JSON array.
boost::asio::awaitable<HttpResponse> list_clients(AppState state, HttpRequest& request);
// POST /api/clients: stores the record unchanged under its id, replacing the record held there;
// 200 with the record.
boost::asio::awaitable<HttpResponse> post_client(AppState state, HttpRequest& request);

// The rows of the station routes under "/api/clients" and "/api/v1/clients", bound to the state.
std::vector<Route> station_routes(const AppState& state);

}  // namespace kestrav
