// The outbox drain: the changes queued in the outbox table go to the COP server in "offline_batch"
// frames of at most kOutboxBatchRows operations, each followed by a ping; a batch's rows are
// deleted once the pong to its ping (or to a later one) shows that the server has read it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/error.h"
#include "client/store.h"
#include "client/sync/link.h"

namespace kestrav {

inline constexpr int64_t kOutboxBatchRows = 200;

// The outbox as one session sends it. Rows sent in this session are not sent again by it; rows
// sent but not confirmed when the session ends stay in the table, and the next session's drain
// sends them again (only these can reach the server twice). The rows are never held in memory
// beyond the batch being written.
class OutboxDrain {
 public:
  // Sends the rows queued after those this session has already sent, in seq order, until no
  // readable row is left, and returns the first error met. After each frame, a ping from pings;
  // the batches that the last pong from frames confirms are deleted as the drain goes, so a long
  // drain on a slow link keeps what the server has read. Unreadable rows are looked past (a page
  // of them alone is no wall that hides the rows behind it) and deleted, each logged, with the
  // first later batch that is confirmed.
  boost::asio::awaitable<Result<void>> drain(const DbPool& pool, FrameSender& sender,
                                             PingCounter& pings, const FrameSource& frames);
  // The server has answered ping number `ping`: deletes the rows of every batch sent before it and
  // logs the count of operations of each one.
  boost::asio::awaitable<Result<void>> confirm(const DbPool& pool, uint64_t ping);
  // Whether every batch sent has been confirmed.
  bool all_confirmed() const { return unconfirmed_.empty(); }

 private:
  struct SentBatch {
    uint64_t ping = 0;     // the ping sent right after its frame
    int64_t last_seq = 0;  // its last operation's row
    std::size_t operations = 0;
  };

  int64_t read_through_ = 0;         // every row up to here was sent or found unreadable
  std::vector<int64_t> unreadable_;  // found since the last deletion, seq ascending
  std::deque<SentBatch> unconfirmed_;
};

}  // namespace kestrav
