/*
 * Answers the page's account request and relays its avatar upload, both working on the shared
 * account state. Each handler first copies the session and user id it needs, then awaits the COP
 * server, and writes the result back only if same_account still holds for that id. The state is
 * touched only in short read and write calls before and after the wait, so the account may change
 * in between. The JSON helpers at the top fix the member order of the upload's body and of its
 * answer.
 */
#include "client/relay/account_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "client/account.h"
#include "client/net/https_client.h"
#include "client/state.h"
#include "records/user.h"

namespace kestrav {
namespace {

// Writes a JSON value as sorted_json describes.
void write_sorted(json::Writer& w, const json::Value& value) {
  if (value.kind == json::Value::Kind::array) {
    w.begin_array();
    for (const json::Value& item : value.items) write_sorted(w, item);
    w.end_array();
    return;
  }
  if (value.kind != json::Value::Kind::object) {
    w.value(value);
    return;
  }
  // Pointers are sorted instead of the members, so no subtree is copied and the const value keeps
  // its own order.
  std::vector<const json::Member*> members;
  for (const json::Member& m : value.members) members.push_back(&m);
  // The sort must be stable: members of equal name stay in document order, which the loop below
  // relies on to find the last one.
  std::stable_sort(
      members.begin(), members.end(),
      [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
  w.begin_object();
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Skips a member when the next has the same name. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3;
    // b:1 is skipped and {"a":2,"b":3} is written.
    if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
    w.key(members[i]->first);
    write_sorted(w, members[i]->second);
  }
  w.end_object();
}

}  // namespace

std::string sorted_json(const json::Value& value) {
  std::string out;
  json::Writer w(out);
  write_sorted(w, value);
  return out;
}

std::string sorted_profile_json(const UserProfile& profile) {
  // The profile is written, parsed back and written again in sorted order; if its own text does
  // not parse, that text is returned unsorted.
  Result<json::Value, json::JsonError> held = json::parse_value(user_profile_to_json(profile));
  return held.ok() ? sorted_json(*held) : user_profile_to_json(profile);
}

namespace {

// Whether the signed-in account is still the one a request was made for: a login in between
// must not take over what was fetched for the previous user.
bool same_account(const AccountState& account, const std::string& user_id) {
  return account.user && account.user->id == user_id;
}

boost::asio::awaitable<HttpResponse> get_account(AppState state) {
  struct Asked {
    std::optional<OpenSession> session;
    std::string user_id;
  };
  // Session and user id are taken in one read, so that they belong to the same login. The id is
  // empty when no user is set.
  Asked asked = state.account_state->read([](const AccountState& account) {
    return Asked{account.session, account.user ? account.user->id : std::string()};
  });
  if (asked.session) {
    Result<std::vector<ChatChannel>> fetched = co_await fetch_chat_channels(*asked.session);
    // A failed refresh leaves the stored list; the answer does not depend on it.
    if (fetched.ok()) {
      state.account_state->write([&](AccountState& account) {
        // The comparison sits in the same write as the assignment; made earlier, it could be
        // outdated by the time the list is stored.
        if (same_account(account, asked.user_id)) account.channels = std::move(*fetched);
      });
    }
  }
  std::string body;
  // Read afresh after the wait, so the answer shows the account as it is now, even if another user
  // has signed in meanwhile. With no user the text begins {"user":null,"channels":.
  state.account_state->read([&body](const AccountState& account) {
    body = "{\"user\":";
    if (account.user) {
      write_user_profile(*account.user, body);
    } else {
      body += "null";
    }
    body += ",\"channels\":";
    write_chat_channels(account.channels, body);
    body += '}';
  });
  co_return json_response(std::move(body));
}

// The refusals come first, so nothing is sent for a wrong content type, unreadable JSON, a missing
// session or another user's id. The request is a reference and is not used after the send; the id
// is copied for that reason too.
boost::asio::awaitable<HttpResponse> upload_avatar(AppState state, HttpRequest& request) {
  if (!has_json_content_type(request)) co_return not_json_content_type();
  Result<json::Value, json::JsonError> document = json::parse_value(request.body);
  if (!document.ok()) co_return json_body_refusal(document.error());

  SignedIn who = signed_in(state);
  if (!who.session || !who.user_id) {
    co_return json_error(503, "Liaison COP hors ligne : photo non modifiable.");
  }
  const std::string id(request.param("id"));
  if (id != *who.user_id) {
    co_return json_error(403, "Seule la photo du compte connecté est modifiable.");
  }

  OpenSession& session = *who.session;
  HttpsRequest upload;
  upload.method = "POST";
  // The id is one path segment: encoded, a "/" or "?" in it cannot reach another route.
  upload.url = session.base_url + "/api/v1/profiles/" + percent_encode_component(id) + "/avatar";
  upload.headers.emplace_back("Authorization", "Bearer " + session.token);
  upload.headers.emplace_back("Content-Type", "application/json");
  upload.body = sorted_json(*document);
  Result<HttpsResponse, HttpsFailure> sent = co_await session.http->send(std::move(upload));
  if (!sent.ok()) co_return json_error(502, sent.error().error.chain());
  // Any status outside 200 to 299 becomes a 502 whose text names it: a 413 from the server reaches
  // the page as 502.
  if (sent->status < 200 || sent->status > 299) {
    co_return json_error(
        502, fmt::format("Image refusée par le serveur ({})", status_with_reason(sent->status)));
  }
  // Parsed before the state is touched, so an unreadable answer leaves the stored user as it was.
  Result<UserProfile, json::JsonError> profile = read_user_profile(sent->body);
  if (!profile.ok()) co_return json_error(502, body_decoding_error(profile.error()).chain());

  state.account_state->write([&](AccountState& account) {
    // Copied, not moved, because the answer below still needs the profile; it is sent even when
    // the account has changed.
    if (same_account(account, id)) account.user = *profile;
  });
  co_return json_response(sorted_profile_json(*profile));
}

}  // namespace

std::vector<Route> account_routes(const AppState& state) {
  // The handlers own this clone and give each request a further one, so a running coroutine does
  // not depend on the caller's state.
  AppState shared = clone_app_state(state);
  Handler account = [shared](HttpRequest&) { return get_account(clone_app_state(shared)); };
  Handler avatar = [shared](HttpRequest& request) {
    return upload_avatar(clone_app_state(shared), request);
  };
  std::vector<Route> rows;
  rows.push_back(route("GET", "/api/account", std::move(account)));
  rows.push_back(route("POST", "/api/v1/profiles/{id}/avatar", std::move(avatar)));
  return rows;
}

}  // namespace kestrav
