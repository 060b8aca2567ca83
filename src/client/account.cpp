/*
 * Gives the back-end its view of the signed-in account. The state readers copy values out under
 * the account lock, so callers hold no lock afterwards. The channel request works from such a copy
 * alone and reports each failure as an Error.
 */
#include "client/account.h"

#include "base/json.h"
#include "client/net/https_client.h"
#include "client/state.h"

namespace kestrav {

Actor current_actor(const AppState& state) {
  return state.account_state->read([&](const AccountState& account) {
    Actor actor;
    if (account.user) {
      const UserProfile& user = *account.user;
      // An empty callsign falls back to the display name, but one holding a single space is kept.
      actor.name = user.callsign && !user.callsign->empty() ? *user.callsign : user.display_name;
      actor.is_supervisor = user.role == UserRole::supervisor;
    } else {
      // Still under the account lock, so a login cannot slip in between the two reads.
      actor.name = state.client_config->read([](const ClientConfig& c) { return c.callsign; });
    }
    return actor;
  });
}

std::optional<OpenSession> current_session(const AppState& state) {
  return state.account_state->read([](const AccountState& account) { return account.session; });
}

SignedIn signed_in(const AppState& state) {
  return state.account_state->read([](const AccountState& account) {
    return SignedIn{account.session,
                    account.user ? std::optional<std::string>(account.user->id) : std::nullopt};
  });
}

// Taken by value so that the coroutine owns the token and client across its suspension.
boost::asio::awaitable<Result<std::vector<ChatChannel>>> fetch_chat_channels(OpenSession session) {
  HttpsRequest request{.method = "GET",
                       .url = session.base_url + "/api/v1/chat/channels",
                       .headers = {{"Authorization", "Bearer " + session.token}}};
  auto answer = co_await session.http->send(std::move(request));
  if (!answer.ok()) co_return std::move(answer).error().error;
  // A 204 passes this test, but its body must still decode as channels.
  if (answer->status < 200 || answer->status > 299) {
    co_return Error("Canaux refusés par le serveur (" + status_with_reason(answer->status) + ")");
  }
  auto channels = read_chat_channels(answer->body);
  if (!channels.ok()) co_return body_decoding_error(channels.error());
  co_return std::move(channels).value();
}

HttpResponse json_error(int status, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.string(message);
  w.end_object();
  // The writer fills body in place, so the object is closed before body is moved.
  return json_response(status, std::move(body));
}

}  // namespace kestrav
