#include "client/sync/supervisor.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "client/signals.h"
#include "client/sync/connect.h"
#include "client/sync/link.h"
#include "client/sync/session.h"
#include "client/sync/status.h"
#include "client/sync/websocket.h"

namespace kestrav {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> SteadyBackoffTimer::wait(std::chrono::nanoseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(delay));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds delay) {
  return std::min<std::chrono::nanoseconds>(delay * 2, kLongestBackoff);
}

asio::awaitable<Error> sync_session(const AppState& state, const ClientConfig& config,
                                    OutboxTriage& triage) {
  auto link = co_await connect_cop(state, config);
  if (!link.ok()) co_return link.error();
  FrameQueue incoming;
  SystemSessionClock clock;
  WebSocketLink& socket = **link;
  // The reader never ends of its own accord (it waits after pushing the link's last item), so the
  // race ends with the session's error; the reader is then cancelled and the socket dropped.
  auto ended = co_await (run_session(state, config, socket, incoming, clock, triage) ||
                         socket.read_into(incoming));
  co_return std::get<0>(std::move(ended));
}

asio::awaitable<void> run_sync(AppState state) {
  SteadyBackoffTimer timer;
  co_await run_sync(std::move(state), timer);
}

asio::awaitable<void> run_sync(AppState state, BackoffTimer& backoff) {
  ConfigReceiver changes = state.config_changes->subscribe();
  std::chrono::nanoseconds delay = kFirstBackoff;
  OutboxTriage triage;
  for (;;) {
    ClientConfig config = state.client_config->read(clone_client_config);
    if (config.offline_mode) {
      co_await set_sync_status(state, LinkState::disabled, std::nullopt);
      co_await changes.changed();
      continue;
    }
    co_await set_sync_status(state, LinkState::connecting, std::nullopt);
    // A configuration change drops the session where it stands: the race cancels it and waits
    // for it to unwind (transfer aborted, socket closed) before the next pass starts.
    auto outcome = co_await (sync_session(state, config, triage) || changes.changed());
    if (outcome.index() == 1) {
      delay = kFirstBackoff;
      continue;
    }
    std::string text = std::get<0>(outcome).chain();
    log::warn(kSyncLogTarget, "Liaison COP interrompue : {}", text);
    co_await set_sync_status(state, LinkState::offline, std::move(text));
    auto waited =
        co_await (backoff.wait(delay) || changes.changed() || state.reconnect_notify->notified());
    // A reconnection asked for sends again what the server had refused.
    if (waited.index() == 2) {
      triage.release(true);
      set_set_aside(state, triage.shown());
    }
    delay = next_backoff(delay);
  }
}

}  // namespace kestrav
