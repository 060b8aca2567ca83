// The life of an open session with the COP server, from "register" to the failure that ends it:
// the opening exchange, then one event at a time: a server frame applied to the station's picture,
// an outbox wake-up drained, or the 10-second tick with the heartbeat, the own ship, the station's
// own AIS targets and a ping; and beside them a watch on the server's signs of life.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "base/error.h"
#include "client/config.h"
#include "client/state.h"
#include "client/sync/link.h"
#include "client/sync/outbox.h"

namespace kestrav {

// Runs a session whose link is open until it fails, and returns the error that ended it: a close or
// the end of the stream ("Liaison fermée par le serveur"), a read or send error, a store error
// while a message is applied, no byte from the server for silence_limit, or a ping unanswered for
// silence_limit beyond the end of any message the server was sending meanwhile. config is the
// supervisor's copy for this session; triage is the supervisor's, kept across its sessions.
// Opening: "register" (no token: it travels in the link's address), the outbox drain, "sync_since"
// with the stored last sync time, then the link is shown online. What the session writes is paced
// by what the server has read (pacing.h); the answer to a ping confirms the outbox batches written
// before it. Online, a reconnection request, or the triage's time to try again, sends again what
// the server refused. The session may be dropped at any wait.
boost::asio::awaitable<Error> run_session(const AppState& state, const ClientConfig& config,
                                          FrameSender& sender, FrameSource& frames,
                                          SessionClock& clock, OutboxTriage& triage,
                                          std::chrono::nanoseconds silence_limit = kSilenceLimit);

}  // namespace kestrav
