// The opening of each attempt to reach the COP server: the attempt's trust roots, the login over
// HTTPS, the account switch (the local picture wiped when another account logs in), the account
// session published for server access, and the WebSocket opened with the bearer token.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/config.h"
#include "client/state.h"
#include "client/sync/websocket.h"
#include "records/user.h"

namespace kestrav {

class HttpsClient;
class TlsConfig;

inline constexpr std::string_view kMissingCredentials =
    "Identifiants Kestrav absents de la configuration (username / password)";
inline constexpr std::string_view kWebSocketRefused = "Connexion WebSocket refusée";

// Every request on the login's client, the login included, ends within this limit.
inline constexpr std::chrono::seconds kServerRequestLimit{15};
// Name resolution, connection, TLS handshake and upgrade of the WebSocket together: a server that
// accepts and then stays silent cannot hold the link for good.
inline constexpr std::chrono::seconds kWebSocketOpeningLimit{30};

// The login's new client and the server's answer.
struct CopLogin {
  std::shared_ptr<HttpsClient> http;
  LoginResponse answer;
};

// {"username":…,"password":…}, compact; the configuration must hold both.
std::string login_request_body(const ClientConfig& config);
// server_url without its trailing "/" and "/api/v1/auth/login".
std::string login_url(std::string_view server_url);
// ws_url, then "&" when it holds a "?" and "?" otherwise, then "token=" and the token with every
// byte outside A-Z, a-z, 0-9 and "-._~" percent-encoded, so that no token can break the request
// line or add a parameter of its own.
std::string websocket_url(std::string_view ws_url, std::string_view token);

// POST of the credentials on a new client of the attempt's TLS configuration. Errors: the missing
// credentials text; "Serveur injoignable ({login URL})" when no answer comes (the client's error
// as cause); "Authentification refusée ({status reason})" outside 2xx; the client's reading error
// for a body cut short; its decoding error for a body that is not a login answer.
boost::asio::awaitable<Result<CopLogin>> login_cop(const ClientConfig& config,
                                                   std::shared_ptr<const TlsConfig> tls);

// Builds the session (base_url, token, client), lists the user's chat channels with it (a failure
// is logged at WARN on the account target and gives no channels), then replaces the whole account
// state under one write lock.
boost::asio::awaitable<void> open_account_session(Guarded<AccountState>& account,
                                                  std::string_view server_url,
                                                  std::shared_ptr<HttpsClient> http,
                                                  std::string token, UserProfile user);

// One attempt: trust roots, login, account switch, account session, WebSocket. Writes the
// sync_meta row "account_id", may wipe the local picture, replaces the account state and logs
// "Liaison COP établie ({user id}) avec {ws_url}". Steps done stay done when a later one fails.
// Neither the password nor the token ever appears in an error or a log line.
boost::asio::awaitable<Result<std::unique_ptr<WebSocketLink>>> connect_cop(
    const AppState& state, const ClientConfig& config);

}  // namespace kestrav
