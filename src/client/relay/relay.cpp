#include "client/relay/relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "client/account.h"
#include "client/blocking_work.h"
#include "client/net/https_client.h"
#include "client/relay/forward.h"
#include "client/relay/relay_cache.h"
#include "client/relay/relay_queue.h"
#include "client/signals.h"
#include "client/state.h"
#include "client/store.h"

namespace kestrav {

namespace asio = boost::asio;

struct ReadsInFlight {
  // Everything that a relayed GET sends to the server: two GETs alike in all of it are the same
  // request. The session counts whole (server, token and its client): another login may see
  // other data.
  struct Request {
    OpenSession session;
    std::string key;
    std::optional<std::string> content_type;
    std::string body;

    bool same_as(const Request& other) const {
      return session.base_url == other.session.base_url && session.token == other.session.token &&
             session.http == other.session.http && key == other.key &&
             content_type == other.content_type && body == other.body;
    }
  };

  // One request of the page waiting for a read.
  struct Waiter {
    std::function<void()> resume;  // set while it waits
    bool left = false;             // cancelled before the answer came
  };

  // One GET on its way to the server, with the requests that wait for it.
  struct Read {
    Request request;  // never changed once the read is listed
    // Under ReadsInFlight::mutex:
    std::size_t askers = 0;  // requests that joined and have not left
    std::vector<std::shared_ptr<Waiter>> waiting;
    std::optional<Result<RelayAnswer>> outcome;

    Notify abandoned;  // the last asker has left: the transfer is aborted
  };

  std::mutex mutex;
  std::vector<std::shared_ptr<Read>> reads;  // those a new GET may join
};

namespace {

using ReadRequest = ReadsInFlight::Request;
using Read = ReadsInFlight::Read;
using Waiter = ReadsInFlight::Waiter;

constexpr std::string_view kLogTarget = "kestrav_client::relay";
// The failure of a request that was cancelled while it waited, as the HTTPS client words it.
constexpr std::string_view kInterrupted = "transfert interrompu";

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

// Takes the read out of those a new GET may join. Called with the mutex held.
void unlist(ReadsInFlight& reads, const Read& read) {
  std::erase_if(reads.reads, [&read](const std::shared_ptr<Read>& r) { return r.get() == &read; });
}

// Gives the read its outcome and wakes every request still waiting for it; a later outcome (the
// end of a read whose askers all left) is dropped.
void finish(ReadsInFlight& reads, Read& read, Result<RelayAnswer> outcome) {
  std::vector<std::shared_ptr<Waiter>> waking;
  {
    std::lock_guard lock(reads.mutex);
    if (read.outcome) return;
    read.outcome.emplace(std::move(outcome));
    unlist(reads, read);
    waking.swap(read.waiting);
  }
  for (const std::shared_ptr<Waiter>& waiter : waking) waiter->resume();
}

// The read's forward, its answer or failure left in out.
asio::awaitable<void> forward_read(std::optional<Result<RelayAnswer>>& out, ReadRequest request) {
  // Named, not a temporary of the co_await expression: g++ 12 may destroy those twice.
  std::string method = "GET";
  out.emplace(co_await forward_to_server(std::move(request.session), std::move(method),
                                         std::move(request.key), std::move(request.content_type),
                                         std::move(request.body)));
}

// The read itself, on a task of its own so that no asker's cancellation ends it for the others:
// forwarded, a successful answer copied into relay_cache, then handed to every asker. It ends
// early when its last asker leaves.
asio::awaitable<void> run_read(std::shared_ptr<ReadsInFlight> reads, std::shared_ptr<Read> read,
                               DbPool pool) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<Result<RelayAnswer>> answer;
  ReadRequest sent = read->request;
  auto first = co_await (forward_read(answer, std::move(sent)) || read->abandoned.notified());
  if (first.index() == 1) {
    finish(*reads, *read, Error(std::string(kInterrupted)));
    co_return;
  }
  Result<RelayAnswer>& got = *answer;
  if (got.ok() && got->status >= 200 && got->status <= 299) {
    Result<void> cached =
        co_await cache_relay_answer(pool, read->request.key, got->content_type, got->body);
    if (!cached.ok()) {
      log::warn(kLogTarget, "Cache du relais COP non écrit ({}) : {}", read->request.key,
                cached.error().chain());
    }
  }
  finish(*reads, *read, std::move(got));
}

// A relayed GET through the reads in flight: joins the same read under way or starts it, then
// waits for its outcome, or for its own cancellation, which leaves the read to the others.
asio::awaitable<Result<RelayAnswer>> shared_read(std::shared_ptr<ReadsInFlight> reads,
                                                 ReadRequest request, DbPool pool) {
  std::shared_ptr<Read> read;
  bool starts = false;
  {
    std::lock_guard lock(reads->mutex);
    auto same = std::find_if(reads->reads.begin(), reads->reads.end(),
                             [&request](const auto& r) { return r->request.same_as(request); });
    if (same != reads->reads.end()) {
      read = *same;
    } else {
      read = std::make_shared<Read>();
      read->request = std::move(request);
      reads->reads.push_back(read);
      starts = true;
    }
    ++read->askers;
  }
  if (starts) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(asio::make_strand(executor), run_read(reads, read, std::move(pool)),
                   [reads, read](std::exception_ptr failure) {
                     if (failure) finish(*reads, *read, Error(std::string(kInterrupted)));
                   });
  } else {
    log::debug(kLogTarget, "GET relayé : réponse attendue de la même requête déjà en cours ({})",
               read->request.key);
  }

  auto waiter = std::make_shared<Waiter>();
  auto wait = [reads, read, waiter](std::function<void()> resume) {
    std::unique_lock lock(reads->mutex);
    if (read->outcome) {
      lock.unlock();
      resume();
      return;
    }
    waiter->resume = std::move(resume);
    read->waiting.push_back(waiter);
  };
  auto leave = [reads, read, waiter] {
    std::unique_lock lock(reads->mutex);
    // Once the outcome is set, its resumption is on its way.
    if (read->outcome || !waiter->resume) return;
    waiter->left = true;
    std::erase(read->waiting, waiter);
    const bool last = --read->askers == 0;
    // Nobody may join a read that is ending.
    if (last) unlist(*reads, *read);
    std::function<void()> resume = std::move(waiter->resume);
    lock.unlock();
    if (last) read->abandoned.notify_one();
    resume();
  };
  co_await until_resumed(std::move(wait), std::move(leave));
  bool left = false;
  {
    std::lock_guard lock(reads->mutex);
    left = waiter->left;
  }
  if (left) co_return Error(std::string(kInterrupted));
  co_return *read->outcome;
}

// Ends the sharing of every read under way at the end of a request of another method: a read sent
// before that request's answer may not show its effect, and the page reads again after a write.
class UnlistReadsAtEnd {
 public:
  explicit UnlistReadsAtEnd(std::shared_ptr<ReadsInFlight> reads) : reads_(std::move(reads)) {}
  UnlistReadsAtEnd(const UnlistReadsAtEnd&) = delete;
  UnlistReadsAtEnd& operator=(const UnlistReadsAtEnd&) = delete;
  ~UnlistReadsAtEnd() {
    std::lock_guard lock(reads_->mutex);
    reads_->reads.clear();
  }

 private:
  std::shared_ptr<ReadsInFlight> reads_;
};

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

boost::asio::awaitable<HttpResponse> relay_request(AppState state,
                                                   std::shared_ptr<ReadsInFlight> reads,
                                                   HttpRequest& request) {
  if (std::optional<HttpResponse> refusal = relay_refusal(request)) co_return std::move(*refusal);
  std::string key = request_key(request);
  std::optional<std::string> content_type = relay_content_type(request);

  if (request.method == "GET") {
    Result<RelayAnswer> answer = Error(std::string(kNoSession));
    if (std::optional<OpenSession> session = current_session(state)) {
      ReadRequest read{std::move(*session), key, std::move(content_type), std::move(request.body)};
      answer = co_await shared_read(std::move(reads), std::move(read), state.db_pool);
    }
    if (answer.ok()) {
      co_return build_relay_response(answer->status, answer->content_type, std::move(answer->body),
                                     std::nullopt);
    }
    co_return co_await serve_from_cache(state.db_pool, std::move(key), answer.error().chain());
  }

  UnlistReadsAtEnd unlist_reads(std::move(reads));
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
    co_return build_relay_response(answer->status, answer->content_type, std::move(answer->body),
                                   std::nullopt);
  }

  std::string failure = answer.error().chain();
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
  auto reads = std::make_shared<ReadsInFlight>();
  std::vector<Route> rows;
  for (std::string_view pattern : relay_paths) {
    rows.push_back(any_method_route(std::string(pattern), [shared, reads](HttpRequest& request) {
      return relay_request(clone_app_state(shared), reads, request);
    }));
  }
  set_body_limit(rows, kRelayBodyLimit);
  return rows;
}

}  // namespace kestrav
