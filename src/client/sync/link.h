// The sync session's view of its link to the COP server, so that the session runs the same over the
// WebSocket and under test: a sender of text frames, a source of what the server sends (with a
// queue that a transport's reader fills), and the clock of the session's readings and 10-second
// tick.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "client/signals.h"

namespace kestrav {

// The log target of the sync link's lines.
inline constexpr std::string_view kSyncLogTarget = "kestrav_client::sync";

// Hands text frames to the connection. send_text returns once the frame is flushed to the
// socket, or with the error that stopped it (the link is then unusable). The session awaits each
// send before the next, so sends never overlap.
class FrameSender {
 public:
  virtual ~FrameSender() = default;
  virtual boost::asio::awaitable<Result<void>> send_text(std::string text) = 0;
};

// One thing read from the connection.
struct IncomingFrame {
  enum class Kind {
    text,     // a text frame: `text` holds it
    ignored,  // a binary, ping or pong frame: nothing to do (the transport answers pings)
    closed,   // a close frame from the server, or the end of the stream
    failed,   // a read error: `error` holds it
  };
  Kind kind = Kind::ignored;
  std::string text;
  std::optional<Error> error;

  static IncomingFrame text_frame(std::string text) { return {Kind::text, std::move(text), {}}; }
  static IncomingFrame ignored_frame() { return {Kind::ignored, {}, {}}; }
  static IncomingFrame closed_link() { return {Kind::closed, {}, {}}; }
  static IncomingFrame read_failure(Error error) { return {Kind::failed, {}, std::move(error)}; }
};

// The error that ends a session when the link's last item (closed or failed) is taken: "Liaison
// fermée par le serveur" for a close frame or the end of the stream, the read error otherwise.
Error link_end_error(IncomingFrame last);

// What the server sends, one item at a time in arrival order. The session races next() against
// its outbox wake-up and its tick: a wait that is cancelled must take nothing.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual boost::asio::awaitable<IncomingFrame> next() = 0;
};

// A FrameSource filled by a reader task: the transport reads the socket in a loop and pushes each
// item; the session takes them in order. Holds at most kCapacity items: push waits while it is
// full, so a server that floods the link is slowed down to the session's pace instead of filling
// memory. Once the link's last item (closed or failed) is taken and nothing follows it, next()
// gives that item again: the link has ended, and a taker that missed it (a session that ended on
// a failed send while the item was already in hand) still learns why. Safe to use from several
// threads.
class FrameQueue final : public FrameSource {
 public:
  static constexpr std::size_t kCapacity = 64;

  boost::asio::awaitable<void> push(IncomingFrame item);
  boost::asio::awaitable<IncomingFrame> next() override;

 private:
  std::mutex mutex_;
  std::deque<IncomingFrame> items_;
  std::optional<IncomingFrame> end_;  // the link's last item, once taken
  Notify item_added_;
  Notify item_taken_;
};

// The time of the session's readings (the heartbeat's ages, the tick's push mark, the time of a
// chat message made from an alert) and its tick.
class SessionClock {
 public:
  virtual ~SessionClock() = default;
  virtual UtcTime now() = 0;
  // Completes when the next tick is due: the first at once, then one every tick interval counted
  // from the first, so a tick taken late is followed at once by those it delayed. A cancelled wait
  // leaves the tick due.
  virtual boost::asio::awaitable<void> next_tick() = 0;
};

// The interval of the heartbeat and track push.
inline constexpr std::chrono::seconds kTickInterval{10};

// The real clock: UTC from the system, ticks from the monotonic clock.
class SystemSessionClock final : public SessionClock {
 public:
  UtcTime now() override { return UtcTime::now(); }
  boost::asio::awaitable<void> next_tick() override;

 private:
  std::optional<std::chrono::steady_clock::time_point> next_due_;
};

}  // namespace kestrav
