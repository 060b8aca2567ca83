// Who is acting on this station: the acting identity that the local API stamps on track changes
// and tests before a deletion, read from the account state (the signed-in user) or, before any
// login, from the configuration; and the JSON error answer of the account-facing routes.
#pragma once

#include <string>

#include "client/server/http.h"

namespace kestrav {

struct AppState;

// The acting identity: a name (possibly empty) and whether it holds the supervisor role.
struct Actor {
  std::string name;
  bool is_supervisor = false;

  bool operator==(const Actor&) const = default;
};

// With a signed-in user: the user's callsign when present and not empty (no trimming), otherwise
// the display name; supervisor exactly when the role is supervisor. With nobody signed in: the
// configured callsign, never a supervisor. Takes the account lock, then the configuration lock
// inside it (the one order in which both are ever held); both are released before it returns.
Actor current_actor(const AppState& state);

// The given status with the body {"error": message}, compact, in "application/json".
HttpResponse json_error(int status, std::string_view message);

}  // namespace kestrav
