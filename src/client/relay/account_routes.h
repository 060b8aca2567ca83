// The account routes: GET /api/account (the signed-in user and the chat channels, refreshed from
// the COP server while a session is held) and the avatar upload, which passes the page's picture
// to the server and keeps the profile it sends back.
#pragma once

#include <vector>

#include "client/server/router.h"

namespace kestrav {

struct AppState;

std::vector<Route> account_routes(const AppState& state);

}  // namespace kestrav
