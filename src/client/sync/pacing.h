// What the station writes on its link to the COP server, paced by what the server has read. Every
// message goes in frames of at most kPartBytes; what has been written and not yet shown read by the
// answer to a later ping stays within a budget that follows the path's measured rate, so that
// neither the socket's send buffer nor the path holds a queue of its own: an answer to a ping
// always comes back within about kConfirmedHorizon, and a session that ends leaves little behind.
// Pings go between the frames of a long message, so that a working path that carries it slowly
// still shows signs of life.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "base/error.h"
#include "client/sync/link.h"

namespace kestrav {

// A message goes in frames of at most this size.
inline constexpr std::size_t kPartBytes = 16 * 1024;
// What may be written and not yet read by the server is what the server read in the last
// kConfirmedHorizon, within these bounds: on a fast path much is in flight at once, and on a
// narrow one the answer to a ping comes back well within the silence limit. The floor crosses a
// path of 4 kB/s (32 kbit/s) in 24 s: the slowest that the link keeps.
inline constexpr std::size_t kUnconfirmedFloor = 96 * 1024;
inline constexpr std::size_t kUnconfirmedCeiling = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kConfirmedHorizon{10};

// The writing half of one session's link: one message at a time, its frames written as the budget
// allows. Positions count the bytes of the messages handed to the connection since the link
// opened. Used by the session's task only.
class PacedWriter {
 public:
  PacedWriter(FrameSender& sender, PingLedger& pings) : sender_(sender), pings_(pings) {}

  // Whether a message is partway written.
  bool partway() const { return offset_ < message_.size(); }
  // Whether a new message may start: none is partway and the budget has room for its first frame.
  bool may_start();
  // Starts a message (none may be partway); flush() writes it.
  void start(std::string text);
  // The position at the end of what the writer was handed: a message started now begins there.
  uint64_t position() const { return written_ + (message_.size() - offset_); }
  // Writes the frames of the message partway written while the budget has room for them, with a
  // ping after a frame whenever the bytes written since the last ping reach a quarter of the
  // budget, so that what the server reads is confirmed as it goes. Gives true once the message
  // is all written.
  boost::asio::awaitable<Result<bool>> flush();
  // A ping, so that what was written since the last one can be shown read.
  boost::asio::awaitable<Result<void>> ping();
  // Whether bytes were written since the last ping.
  bool unpinged() const { return written_ > pinged_; }
  // Takes the answers to pings so far: what they show read leaves the budget's count.
  void take_answers();
  // Every byte before this position has been read by the server.
  uint64_t confirmed() const { return confirmed_; }
  // How much may be written and not yet read, now.
  std::size_t budget();

 private:
  struct Read {
    std::chrono::steady_clock::time_point at;
    std::size_t bytes = 0;
  };

  FrameSender& sender_;
  PingLedger& pings_;
  std::string message_;
  std::size_t offset_ = 0;  // of the message's next frame
  uint64_t written_ = 0;    // position after the last frame written
  uint64_t pinged_ = 0;     // position before the last ping
  uint64_t confirmed_ = 0;  // position before the last ping answered
  std::deque<std::pair<uint64_t, uint64_t>> awaiting_;  // unanswered pings: number, position
  std::deque<Read> read_;  // what the server read within the horizon, oldest first
  std::size_t read_bytes_ = 0;
};

}  // namespace kestrav
