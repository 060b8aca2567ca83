// The sync session's view of its link to the COP server, so that the session runs the same over the
// WebSocket and under test: a sender of text frames and pings, a source of what the server sends
// (with a queue that a transport's reader fills, which also notes when a byte last came from the
// server and which pongs answer the link's pings), and the clock of the session's readings and
// 10-second tick.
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
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "client/signals.h"

namespace kestrav {

// The log target of the sync link's lines.
inline constexpr std::string_view kSyncLogTarget = "kestrav_client::sync";

// Hands frames to the connection. A send returns once the frame is flushed to the socket, or with
// the error that stopped it (the link is then unusable). The session awaits each send before the
// next, so sends never overlap. A text message may go in several frames, and pings may go between
// them: a long message then does not hold back the signs of life it asks for.
class FrameSender {
 public:
  virtual ~FrameSender() = default;
  // One frame of a text message: the first opens the message, the last ends it.
  virtual boost::asio::awaitable<Result<void>> send_part(std::string_view part, bool first,
                                                         bool last) = 0;
  // A ping control frame; the server answers it with a pong carrying the same payload.
  virtual boost::asio::awaitable<Result<void>> send_ping(std::string payload) = 0;
  // Whether a send has failed because the connection is ending: the frame source then gives the
  // cause of that end as its last item.
  virtual bool broken() const { return false; }

  // A whole text message in one frame.
  boost::asio::awaitable<Result<void>> send_text(std::string text);
};

// The pings of one link and the server's answers to them. A server answers every ping with a pong
// carrying its payload, and reads the stream in order: a pong answering ping n shows that
// everything sent before ping n was read. A server may answer only the latest of several pings, so
// a pong confirms every earlier one too. A peer may also send pongs of its own: each payload
// carries a prefix drawn at random for the link, and a pong counts only if, when it arrives, it
// answers a ping already sent and not yet answered. Safe to use from several threads.
class PingLedger {
 public:
  struct Ping {
    uint64_t number = 0;
    std::string payload;
  };

  PingLedger();

  // The next ping, counted as sent from now on: its pong may come back before the send that
  // carries it has completed. Take it right before its send.
  Ping next_ping();
  // A pong from the transport: whether it answers one of the link's pings still unanswered. Any
  // other pong is dropped.
  bool take_pong(std::string_view payload);
  // The number of the latest ping answered (0 before the first answer).
  uint64_t answered() const;
  // When the oldest ping still unanswered was sent, if any.
  std::optional<std::chrono::steady_clock::time_point> oldest_unanswered() const;
  // Completes once a pong has answered a ping since the last wait (at once when one did meanwhile).
  boost::asio::awaitable<void> next_answer();

 private:
  const std::string prefix_;
  mutable std::mutex mutex_;
  uint64_t sent_ = 0;
  uint64_t answered_ = 0;
  std::deque<std::pair<uint64_t, std::chrono::steady_clock::time_point>> unanswered_;
  Notify answer_;
};

// One thing read from the connection.
struct IncomingFrame {
  enum class Kind {
    text,     // a text frame: `text` holds it
    ignored,  // a binary frame: nothing to do
    closed,   // a close frame from the server, or the end of the stream
    failed,   // a read error: `error` holds it
  };
  Kind kind = Kind::ignored;
  std::string text;
  std::optional<Error> error;
  uint16_t close_code = 0;  // closed: the code of the server's close frame, 0 when it gave none
  bool reset = false;       // failed: the server reset the connection

  static IncomingFrame text_frame(std::string text) {
    return {Kind::text, std::move(text), {}, 0, false};
  }
  static IncomingFrame ignored_frame() { return {Kind::ignored, {}, {}, 0, false}; }
  static IncomingFrame closed_link(uint16_t code = 0) {
    return {Kind::closed, {}, {}, code, false};
  }
  static IncomingFrame read_failure(Error error, bool reset = false) {
    return {Kind::failed, {}, std::move(error), 0, reset};
  }

  // Whether this last item of a link shows that the server itself ended it: a close frame, the
  // end of the stream or a reset, as opposed to a path that failed.
  bool ended_by_server() const { return kind == Kind::closed || (kind == Kind::failed && reset); }
};

// The error that ends a session when the link's last item (closed or failed) is taken: "Liaison
// fermée par le serveur" for a close frame or the end of the stream, the read error otherwise.
Error link_end_error(IncomingFrame last);

// What the server sends, one item at a time in arrival order, and what the transport learns of the
// server beside it. The session races next() against its other events: a wait that is cancelled
// must take nothing.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual boost::asio::awaitable<IncomingFrame> next() = 0;
  // When a byte last came from the server (part of a frame counts), or when the link opened.
  virtual std::chrono::steady_clock::time_point last_heard() const = 0;
  // Until when a message of the server's was partway arrived: now while one is, the time the
  // last such message was complete otherwise (the link's opening when none was). The server's
  // answer to a ping may wait behind the message it is sending.
  virtual std::chrono::steady_clock::time_point partway_until() const = 0;
  // The link's pings and their answers.
  virtual PingLedger& pings() = 0;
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
  // Bytes have come from the server.
  void heard();
  // Whether the reader holds part of a message whose rest has yet to come.
  void partway(bool holding);
  boost::asio::awaitable<IncomingFrame> next() override;
  std::chrono::steady_clock::time_point last_heard() const override;
  std::chrono::steady_clock::time_point partway_until() const override;
  PingLedger& pings() override { return pings_; }

 private:
  mutable std::mutex mutex_;
  std::deque<IncomingFrame> items_;
  std::optional<IncomingFrame> end_;  // the link's last item, once taken
  std::chrono::steady_clock::time_point last_heard_ = std::chrono::steady_clock::now();
  bool partway_ = false;
  std::chrono::steady_clock::time_point partway_until_ = last_heard_;
  PingLedger pings_;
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
// A server from which no byte has come for this long is taken for gone: the path to it may have
// died without closing (a dead NAT, a proxy that acknowledges and drops), and nothing else would
// tell. What the station sends proves nothing: such a path takes it and drops it. So is one that
// leaves a ping unanswered this long beyond the end of any message it was sending meanwhile: the
// path may carry only what comes from the server.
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
