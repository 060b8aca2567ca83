// The sync session's view of its link to the COP server, so that the session runs the same over the
// WebSocket and under test: a sender of text frames and pings, a source of what the server sends
// (with a queue that a transport's reader fills, which also notes when the server was last heard
// from), and the clock of the session's readings and 10-second tick.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Hands frames to the connection. A send returns once the frame is flushed to the socket, or with
// the error that stopped it (the link is then unusable). The session awaits each send before the
// next, so sends never overlap.
class FrameSender {
 public:
  virtual ~FrameSender() = default;
  virtual boost::asio::awaitable<Result<void>> send_text(std::string text) = 0;
  // A ping control frame; the server answers it with a pong carrying the same payload.
  virtual boost::asio::awaitable<Result<void>> send_ping(std::string payload) = 0;
};

// Numbers the session's pings. A server answers every ping with a pong carrying its payload, and
// reads the stream in order: a pong answering ping n shows that everything sent before ping n was
// read. A server may answer only the latest of several pings, so a pong confirms every earlier
// one too.
class PingCounter {
 public:
  // Sends the next ping; gives its number.
  boost::asio::awaitable<Result<uint64_t>> send(FrameSender& sender);
  // The number of the ping that a pong with this payload answers, when it answers one of ours.
  std::optional<uint64_t> answered(std::string_view payload) const;

 private:
  uint64_t last_ = 0;
};

// One thing read from the connection.
struct IncomingFrame {
  enum class Kind {
    text,     // a text frame: `text` holds it
    ignored,  // a binary frame: nothing to do
    pong,     // a pong: `text` holds its payload
    closed,   // a close frame from the server, or the end of the stream
    failed,   // a read error: `error` holds it
  };
  Kind kind = Kind::ignored;
  std::string text;
  std::optional<Error> error;

  static IncomingFrame text_frame(std::string text) { return {Kind::text, std::move(text), {}}; }
  static IncomingFrame ignored_frame() { return {Kind::ignored, {}, {}}; }
  static IncomingFrame pong_frame(std::string payload) {
    return {Kind::pong, std::move(payload), {}};
  }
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
  // When the server last showed a sign of life (any frame, control frames included, whether taken
  // or not), or when the link opened.
  virtual std::chrono::steady_clock::time_point last_heard() const = 0;
  // Whether what the server sent waits on the session: the transport has stopped reading until
  // the session takes more, so the server's silence since then is the session's own doing.
  virtual bool backed_up() const = 0;
  // The payload of the last pong received, taken or not (empty before the first).
  virtual std::string last_pong() const = 0;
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
  // A pong, queued at once whatever the capacity: the transport reports control frames from
  // inside a read, where it cannot wait. Pongs answer the session's own pings, which bounds them.
  void push_pong(std::string payload);
  // A sign of life that carries nothing for the session (a ping from the server).
  void heard();
  boost::asio::awaitable<IncomingFrame> next() override;
  std::chrono::steady_clock::time_point last_heard() const override;
  bool backed_up() const override;
  std::string last_pong() const override;

 private:
  mutable std::mutex mutex_;
  std::deque<IncomingFrame> items_;
  std::optional<IncomingFrame> end_;  // the link's last item, once taken
  std::chrono::steady_clock::time_point last_heard_ = std::chrono::steady_clock::now();
  std::string last_pong_;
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

// The interval of the heartbeat, track push and ping.
inline constexpr std::chrono::seconds kTickInterval{10};
// A server heard from for no longer than this is taken for gone: the path to it may have died
// without closing (a dead NAT, a proxy that acknowledges and drops), and nothing else would tell.
inline constexpr std::chrono::seconds kSilenceLimit{30};

// The real clock: UTC from the system, ticks from the monotonic clock.
class SystemSessionClock final : public SessionClock {
 public:
  UtcTime now() override { return UtcTime::now(); }
  boost::asio::awaitable<void> next_tick() override;

 private:
  std::optional<std::chrono::steady_clock::time_point> next_due_;
};

}  // namespace kestrav
