// The account signed in on the COP server as the rest of the back-end sees it: a copy of the open
// session for server calls; the acting identity that the local API stamps on track changes and
// tests before a deletion, read from the account state (the signed-in user) or, before any login,
// from the configuration; and the JSON error answer of the account-facing routes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/server/http.h"
#include "client/state.h"
#include "records/user.h"

namespace kestrav {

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

// A copy of the open session with the COP server, taken under the account lock and released at
// once, so the caller may spend as long as it likes on the network; nothing before the first
// successful login. The session outlives the link: callers learn of an outage from their own
// request's failure.
std::optional<OpenSession> current_session(const AppState& state);

// The open session and the id of the user it was opened for, read together under the account lock.
struct SignedIn {
  std::optional<OpenSession> session;
  std::optional<std::string> user_id;
};
SignedIn signed_in(const AppState& state);

// The chat channels of the signed-in user, in the server's order: GET
// {base_url}/api/v1/chat/channels with the bearer token, on the session's client. Fails with the
// client's error when no answer comes, "Canaux refusés par le serveur ({status reason})" for a
// status outside 2xx, or the client's decoding error when the body is not one array of channels (no
// partial list). Neither reads nor writes the account state.
boost::asio::awaitable<Result<std::vector<ChatChannel>>> fetch_chat_channels(OpenSession session);

// The given status with the body {"error": message}, compact, in "application/json".
HttpResponse json_error(int status, std::string_view message);

}  // namespace kestrav
