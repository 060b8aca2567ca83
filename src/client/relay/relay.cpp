#include "client/relay/relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "client/account.h"
#include "client/net/https_client.h"
#include "client/relay/forward.h"
#include "client/relay/relay_cache.h"
#include "client/relay/relay_queue.h"
#include "client/state.h"
#include "client/store.h"

namespace kestrav {
namespace {

constexpr std::string_view kLogTarget = "kestrav_client::relay";

constexpr std::array<std::string_view, 4> kQueueableMethods = {"POST", "PUT", "DELETE", "PATCH"};
constexpr std::array<std::string_view, 4> kQueueablePrefixes = {
    "/api/v1/missions", "/api/v1/zones", "/api/v1/landmarks", "/api/v1/photos/"};
// Computations on the server's side: nothing to keep for later.
constexpr std::array<std::string_view, 2> kNeverQueuedPrefixes = {"/api/v1/missions/preview",
                                                                  "/api/v1/missions/briefing"};

// A "." or ".." segment, or a backslash that some servers read as "/", would let the server or a
// proxy on the way resolve the path outside the relayed families while it carries the bearer
// token. The check runs on the decoded path, so "%2e%2e" and "..%2f" are caught as well.
bool leaves_relayed_families(std::string_view raw_path) {
  const std::string path = percent_decode(raw_path);
  if (path.find('\\') != std::string::npos) return true;
  std::string_view rest = path;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string request_key(const HttpRequest& request) {
  std::string key = request.path.empty() ? std::string("/") : request.path;
  if (request.target.find('?') != std::string::npos) {
    key += '?';
    key += request.query;
  }
  return request_target_as_sent(key);
}

std::optional<std::string> relay_content_type(const HttpRequest& request) {
  std::optional<std::string_view> value = request.header("Content-Type");
  if (!value || !is_plain_header_text(*value)) return std::nullopt;
  return std::string(*value);
}

bool is_queueable(std::string_view method, std::string_view request_key) {
  if (std::find(kQueueableMethods.begin(), kQueueableMethods.end(), method) ==
      kQueueableMethods.end()) {
    return false;
  }
  const auto starts = [request_key](std::string_view prefix) {
    return request_key.starts_with(prefix);
  };
  const bool family = std::any_of(kQueueablePrefixes.begin(), kQueueablePrefixes.end(), starts) ||
                      (request_key.starts_with("/api/v1/tracks/") &&
                       request_key.find("/photos") != std::string_view::npos);
  return family && std::none_of(kNeverQueuedPrefixes.begin(), kNeverQueuedPrefixes.end(), starts);
}

std::optional<HttpResponse> relay_refusal(const HttpRequest& request) {
  if (leaves_relayed_families(request.path)) return empty(404);
  // A TRACE would come back with the request as the server received it, bearer token included;
  // CONNECT asks for a tunnel, which the relay is not.
  if (request.method == "TRACE" || request.method == "CONNECT") {
    HttpResponse refused = empty(405);
    refused.headers.emplace_back("Allow", "GET,HEAD,POST,PUT,DELETE,PATCH,OPTIONS");
    return refused;
  }
  return std::nullopt;
}

boost::asio::awaitable<HttpResponse> relay_request(AppState state, HttpRequest& request) {
  if (std::optional<HttpResponse> refusal = relay_refusal(request)) co_return std::move(*refusal);
  std::string key = request_key(request);
  std::optional<std::string> content_type = relay_content_type(request);
  const bool queueable = is_queueable(request.method, key);

  // A kept write must never overtake the writes kept before it: the queue is replayed first, and
  // the new write is kept behind any that remain. The replay turn is held for the pass and for
  // taking the session, not across the forward: live writes never wait for each other's answers,
  // nor for a slow or silent server.
  std::optional<OpenSession> session;
  std::optional<std::string> account;  // the user the write is made for
  if (queueable) {
    AsyncMutex::Guard turn = co_await state.relay_replay_lock->lock();
    Result<void> replayed = co_await replay_relay_outbox_locked(state);
    if (!replayed.ok()) {
      co_return co_await enqueue_relay_write(state, request.method, std::move(key),
                                             std::move(request.body), std::move(content_type));
    }
    SignedIn taken = signed_in(state);
    session = std::move(taken.session);
    account = std::move(taken.user_id);
  } else {
    session = current_session(state);
  }

  Result<RelayAnswer> answer = Error(std::string(kNoSession));
  if (session) {
    // A queueable write keeps its body for the enqueue after a failed forward. Named rather than
    // a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
    std::string body = queueable ? request.body : std::move(request.body);
    answer = co_await forward_to_server(std::move(*session), request.method, key, content_type,
                                        std::move(body));
  }
  if (answer.ok()) {
    if (request.method == "GET" && answer->status >= 200 && answer->status <= 299) {
      Result<void> cached =
          co_await cache_relay_answer(state.db_pool, key, answer->content_type, answer->body);
      if (!cached.ok()) {
        log::warn(kLogTarget, "Cache du relais COP non écrit ({}) : {}", key,
                  cached.error().chain());
      }
    }
    co_return build_relay_response(answer->status, answer->content_type, std::move(answer->body),
                                   std::nullopt);
  }

  std::string failure = answer.error().chain();
  if (request.method == "GET") {
    co_return co_await serve_from_cache(state.db_pool, std::move(key), std::move(failure));
  }
  if (queueable) {
    // Kept only for the user it was made for. An account switch takes the replay turn to wipe the
    // kept writes of the account it leaves: one made under that account and failed since must not
    // be replayed with the next account's session.
    AsyncMutex::Guard turn = co_await state.relay_replay_lock->lock();
    if (signed_in(state).user_id == account) {
      co_return co_await enqueue_relay_write(state, request.method, std::move(key),
                                             std::move(request.body), std::move(content_type));
    }
  }
  co_return relay_unavailable(
      fmt::format("Liaison COP hors ligne : modification impossible ({}).", failure));
}

std::vector<Route> relay_router(const AppState& state) {
  AppState shared = clone_app_state(state);
  std::vector<Route> rows;
  for (std::string_view pattern : relay_paths) {
    rows.push_back(any_method_route(std::string(pattern), [shared](HttpRequest& request) {
      return relay_request(clone_app_state(shared), request);
    }));
  }
  set_body_limit(rows, kRelayBodyLimit);
  return rows;
}

}  // namespace kestrav
