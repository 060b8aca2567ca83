// The sync link's one long-lived task: at most one session with the COP server at a time, a new one
// after each failure with a growing back-off, the running one dropped at once when the
// configuration changes, and nothing at all while the configuration asks for offline mode.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "base/error.h"
#include "client/config.h"
#include "client/state.h"
#include "client/sync/outbox.h"

namespace kestrav {

// The waits after consecutive failures: 1, 2, 4, 8, 16, then 30 s.
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kLongestBackoff{30};

// How the supervisor waits out a back-off delay; tests give their own.
class BackoffTimer {
 public:
  virtual ~BackoffTimer() = default;
  // Completes once delay has passed; a cancelled wait ends at once.
  virtual boost::asio::awaitable<void> wait(std::chrono::nanoseconds delay) = 0;
};

class SteadyBackoffTimer final : public BackoffTimer {
 public:
  boost::asio::awaitable<void> wait(std::chrono::nanoseconds delay) override;
};

// One life of the link: connect_cop, then the session over the WebSocket (a reader feeding the
// session's frame queue, the session sending on the same link) until it fails; gives the error
// that ended it. triage is kept across the supervisor's sessions.
boost::asio::awaitable<Error> sync_session(const AppState& state, const ClientConfig& config,
                                           OutboxTriage& triage);

// The supervisor loop, for the life of the process. Spawn it on a strand: the session, its reader
// and its cancellation then never run on two threads at once.
boost::asio::awaitable<void> run_sync(AppState state);
boost::asio::awaitable<void> run_sync(AppState state, BackoffTimer& backoff);

// The next back-off delay after one of delay: doubled, at most kLongestBackoff.
std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds delay);

}  // namespace kestrav
