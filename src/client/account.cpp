#include "client/account.h"

#include "base/json.h"
#include "client/state.h"

namespace kestrav {

Actor current_actor(const AppState& state) {
  return state.account_state->read([&](const AccountState& account) {
    Actor actor;
    if (account.user) {
      const UserProfile& user = *account.user;
      actor.name = user.callsign && !user.callsign->empty() ? *user.callsign : user.display_name;
      actor.is_supervisor = user.role == UserRole::supervisor;
    } else {
      // Still under the account lock, so a login cannot slip in between the two reads.
      actor.name = state.client_config->read([](const ClientConfig& c) { return c.callsign; });
    }
    return actor;
  });
}

HttpResponse json_error(int status, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.string(message);
  w.end_object();
  return json_response(status, std::move(body));
}

}  // namespace kestrav
