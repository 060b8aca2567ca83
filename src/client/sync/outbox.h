// The outbox drain: the changes queued in the outbox table go to the COP server in "offline_batch"
// frames of at most kOutboxBatchRows operations and kOutboxBatchBytes bytes, each followed by a
// ping; a batch's rows are deleted once the pong to its ping (or to a later one) shows that the
// server has read it. What has been sent and not confirmed follows what the path carries, so
// that on a narrow path the answer to a ping comes back within the silence limit; and what the
// server will not take is learnt across sessions, so that it does not hold back the rest.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/store.h"
#include "client/sync/link.h"

namespace kestrav {

inline constexpr int64_t kOutboxBatchRows = 200;
// A batch's frame holds no more than this of stored operations (a single larger operation goes
// alone).
inline constexpr std::size_t kOutboxBatchBytes = 64 * 1024;
// What may wait for the server's confirmation is what the server confirmed in the last
// kConfirmedHorizon, within these bounds: on any path, the answer to a ping comes back in about
// that time, well within the silence limit, and on a fast path many batches are in flight at
// once. The floor crosses a path of 6 kB/s (48 kbit/s) in 16 s: the slowest for which the
// outbox is sized.
inline constexpr std::size_t kUnconfirmedFloor = 96 * 1024;
inline constexpr std::size_t kUnconfirmedCeiling = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kConfirmedHorizon{10};

// One batch sent in a session, until the server confirms it.
struct SentBatch {
  uint64_t ping = 0;      // the ping sent right after its frame
  int64_t first_seq = 0;  // its first operation's row
  int64_t last_seq = 0;   // its last operation's row
  std::size_t operations = 0;
  std::size_t bytes = 0;  // the frame's size
  std::string single;     // a batch of one operation: its type and id, as logged
};

// What the station learns, across sessions, of batches that the server will not take. A batch
// after which the server ended the link, kCloses sessions in a row (at once for a close 1009,
// message too big), is sent in halves from then on; once narrowed, each further end halves it
// again, down to one operation. An operation that alone still makes the server end the link is
// set aside: kept in the store, logged at ERROR, shown as the link's last error and not sent again
// before the next start or reconnection request. A session that ends in silence says nothing of
// its batch. Used by the supervisor's task only.
class OutboxTriage {
 public:
  static constexpr int kCloses = 3;

  // How many rows the batch that follows row read_through may take.
  int64_t rows_after(int64_t read_through) const;
  // Whether rows are held against the server's ends: their batches then go one at a time, each
  // once the one before is confirmed, so that an end is held against the right one.
  bool suspecting() const { return suspect_.has_value(); }
  bool is_set_aside(int64_t seq) const;
  const std::vector<int64_t>& set_aside() const { return set_aside_; }
  // The last error to show while operations are set aside.
  const std::optional<std::string>& note() const { return note_; }

  // The server has confirmed every row through seq.
  void confirmed(int64_t seq);
  // A session has ended: end is the link's last item when the session took it (none when the
  // server fell silent or the session failed otherwise), oldest the oldest batch it sent that the
  // server had not confirmed.
  void session_ended(const IncomingFrame* end, const SentBatch* oldest);
  // A reconnection was asked for: what was set aside is sent again.
  void forget_set_aside();

 private:
  // The rows held against the server's ends, and how many a batch of them may take.
  struct Suspect {
    int64_t first_seq = 0;
    int64_t last_seq = 0;
    int closes = 0;
    int64_t rows = kOutboxBatchRows;
  };
  std::optional<Suspect> suspect_;
  std::vector<int64_t> set_aside_;  // seq ascending
  std::optional<std::string> note_;
};

// The outbox as one session sends it. Rows sent in this session are not sent again by it; rows
// sent but not confirmed when the session ends stay in the table, and the next session's drain
// sends them again (only these can reach the server twice). The rows are never held in memory
// beyond the batch being written.
class OutboxDrain {
 public:
  // Sends the rows queued after those this session has already sent, in seq order, each batch
  // followed by a ping, and gives true once no readable row is left, or false when it stopped
  // because its budget waits for confirmation (call it again once pings are answered). The batches
  // that the pings answered so far confirm are deleted as it goes, so a long drain on a slow link
  // keeps what the server has read. Unreadable rows are looked past (a page of them alone is no
  // wall that hides the rows behind it) and deleted, each logged, with the first later batch that
  // is confirmed. Set-aside rows are left out. Returns the first error met.
  boost::asio::awaitable<Result<bool>> send(const DbPool& pool, FrameSender& sender,
                                            PingLedger& pings, OutboxTriage& triage);
  // The server has answered ping number `answered`: deletes the rows of every batch sent before
  // it (set-aside rows stay) and logs the count of operations of each one.
  boost::asio::awaitable<Result<void>> confirm(const DbPool& pool, uint64_t answered,
                                               OutboxTriage& triage);
  // Whether every batch sent has been confirmed.
  bool all_confirmed() const { return unconfirmed_.empty(); }
  // The oldest batch sent and not confirmed, if any.
  const SentBatch* oldest_unconfirmed() const {
    return unconfirmed_.empty() ? nullptr : &unconfirmed_.front();
  }
  // How much may wait for confirmation now.
  std::size_t unconfirmed_budget();

 private:
  struct Confirmed {
    std::chrono::steady_clock::time_point at;
    std::size_t bytes = 0;
  };

  int64_t read_through_ = 0;         // every row up to here was sent, set aside or unreadable
  std::vector<int64_t> unreadable_;  // found since the last deletion, seq ascending
  std::deque<SentBatch> unconfirmed_;
  std::size_t unconfirmed_bytes_ = 0;
  std::deque<Confirmed> confirmed_;  // within the horizon, oldest first
  std::size_t confirmed_bytes_ = 0;
};

}  // namespace kestrav
