#include "client/sync/connect.h"

#include <optional>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "client/account.h"
#include "client/net/https_client.h"
#include "client/net/tls.h"
#include "client/signals.h"
#include "client/store.h"
#include "client/sync/link.h"
#include "client/sync/picture.h"

namespace kestrav {
namespace {

constexpr std::string_view kAccountLogTarget = "kestrav_client::account";

}  // namespace

// A missing value would be written as an empty string, so login_cop checks both credentials before
// it calls this.
std::string login_request_body(const ClientConfig& config) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("username");
  w.string(config.username.value_or(""));
  w.key("password");
  w.string(config.password.value_or(""));
  w.end_object();
  return out;
}

std::string login_url(std::string_view server_url) {
  return std::string(without_trailing_slashes(server_url)) + "/api/v1/auth/login";
}

std::string websocket_url(std::string_view ws_url, std::string_view token) {
  std::string url(ws_url);
  url += ws_url.find('?') == std::string_view::npos ? "?" : "&";
  url += "token=";
  url += percent_encode_component(token);
  return url;
}

boost::asio::awaitable<Result<CopLogin>> login_cop(const ClientConfig& config,
                                                   std::shared_ptr<const TlsConfig> tls) {
  if (!config.username || !config.password) co_return Error(std::string(kMissingCredentials));
  auto http = make_https_client(std::move(tls), kServerRequestLimit);
  if (!http.ok()) co_return http.error();

  // Kept apart from the request, which is moved into the send, because the unreachable-server
  // error still has to quote it.
  std::string url = login_url(config.server_url);
  HttpsRequest request{.method = "POST",
                       .url = url,
                       .headers = {{"Content-Type", "application/json"}},
                       .body = login_request_body(config)};
  auto answer = co_await (*http)->send(std::move(request));
  if (!answer.ok()) {
    HttpsFailure failure = std::move(answer).error();
    // The failure's status means something only once a response head has arrived, so this case
    // must be settled before the status is read.
    if (!failure.head_received) {
      co_return Error("Serveur injoignable (" + url + ")", std::move(failure.error));
    }
    // A refusal is a refusal even when its body, which is never read, was cut short.
    if (failure.status < 200 || failure.status > 299) {
      co_return Error("Authentification refusée (" + status_with_reason(failure.status) + ")");
    }
    // Here the status was 2xx but the body could not be read: the server did not refuse the login,
    // so the client's own error goes back unchanged.
    co_return std::move(failure.error);
  }
  if (answer->status < 200 || answer->status > 299) {
    co_return Error("Authentification refusée (" + status_with_reason(answer->status) + ")");
  }
  auto login = read_login_response(answer->body);
  if (!login.ok()) co_return body_decoding_error(login.error());
  co_return CopLogin{std::move(http).value(), std::move(login).value()};
}

// The channels are fetched with the session before it is published, so readers of the account
// state see the old account or the complete new one, never a session still waiting for its
// channels.
boost::asio::awaitable<void> open_account_session(Guarded<AccountState>& account,
                                                  std::string_view server_url,
                                                  std::shared_ptr<HttpsClient> http,
                                                  std::string token, UserProfile user) {
  OpenSession session{std::string(without_trailing_slashes(server_url)), std::move(token),
                      std::move(http)};
  std::vector<ChatChannel> channels;
  auto fetched = co_await fetch_chat_channels(session);
  if (fetched.ok()) {
    channels = std::move(fetched).value();
  } else {
    log::warn(kAccountLogTarget, "Canaux de chat indisponibles : {}", fetched.error().chain());
  }
  // All the slow work is finished by now, which leaves a mere swap to do under the write lock.
  AccountState next{std::move(user), std::move(channels), std::move(session)};
  account.write([&](AccountState& current) { std::swap(current, next); });
  // The previous value (in next now) is dropped here, outside the lock.
}

boost::asio::awaitable<Result<std::unique_ptr<WebSocketLink>>> connect_cop(
    const AppState& state, const ClientConfig& config) {
  auto tls = co_await load_tls_config();
  if (!tls.ok()) co_return tls.error();

  auto login = co_await login_cop(config, *tls);
  if (!login.ok()) co_return login.error();
  // A reference into login, whose user is moved away when the account session is opened; the id
  // needed after that is copied out first.
  const UserProfile& user = login->answer.user;

  auto stored = co_await get_meta(state.db_pool, "account_id");
  if (!stored.ok()) co_return stored.error();
  // On an account switch the relay's replay is held off from the wipe until the new session is in
  // place: no row queued under the old account can leave with the new account's token, and no
  // replay pass sees the old session after the picture was wiped.
  std::optional<AsyncMutex::Guard> replay_held;
  // With "a1" stored and "b2" logging in, the picture is wiped. The same id, or no stored id as on
  // a first run, keeps it.
  if (stored->has_value() && **stored != user.id) {
    replay_held.emplace(co_await state.relay_replay_lock->lock());
    auto wiped = co_await wipe_local_data(state);
    if (!wiped.ok()) co_return wiped.error();
  }
  // Written only after the wipe has succeeded: if the wipe fails, the old id stays in the table
  // and the next attempt sees the switch again.
  auto written = co_await set_meta(state.db_pool, "account_id", user.id);
  if (!written.ok()) co_return written.error();

  std::string user_id = user.id;
  std::string token = login->answer.token;
  co_await open_account_session(*state.account_state, config.server_url, login->http, token,
                                std::move(login->answer.user));
  // Released before the WebSocket opening, which may last up to kWebSocketOpeningLimit, so that
  // the replay is not held up by it. On the early error returns the guard's destructor releases
  // the lock.
  replay_held.reset();

  // Only a "wss://" address gets the attempt's TLS configuration.
  std::shared_ptr<const TlsConfig> link_tls;
  if (config.ws_url.starts_with("wss://")) link_tls = *tls;
  auto link = co_await WebSocketLink::open(websocket_url(config.ws_url, token), std::move(link_tls),
                                           kWebSocketOpeningLimit);
  if (!link.ok()) co_return Error(std::string(kWebSocketRefused), link.error());

  // Logs the configured address, not the one built for the opening, which contains the token.
  log::info(kSyncLogTarget, "Liaison COP établie ({}) avec {}", user_id, config.ws_url);
  co_return std::move(link).value();
}

}  // namespace kestrav
