// The account routes: GET /api/account (the signed-in user and the chat channels, refreshed from
// the COP server while a session is held) and the avatar upload, which passes the page's picture
// to the server and keeps the profile it sends back.
#pragma once

#include <string>
#include <vector>

#include "client/server/router.h"

namespace kestrav {

struct AppState;
struct UserProfile;

namespace json {
struct Value;
}

// The JSON text of the value, compact, with the members of every object in ascending byte order
// of their names; of repeated names the last one stays, as a map-based reader would keep it. The
// avatar upload sends the page's body to the server in this form.
std::string sorted_json(const json::Value& value);

// The profile as the avatar upload answers it: its members and those of its preferences in
// ascending order of their names.
std::string sorted_profile_json(const UserProfile& profile);

std::vector<Route> account_routes(const AppState& state);

}  // namespace kestrav
