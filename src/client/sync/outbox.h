// The outbox drain: the changes queued in the outbox table go to the COP server in "offline_batch"
// frames of at most kOutboxBatchRows operations and kOutboxBatchBytes bytes; a batch's rows are
// deleted once the answer to a ping written after it shows that the server has read it. What the
// server refuses is learnt across sessions, so that it does not hold back the rest, and goes again
// later by itself.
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
#include "client/state.h"
#include "client/store.h"
#include "client/sync/link.h"

namespace kestrav {

inline constexpr int64_t kOutboxBatchRows = 200;
// A batch's frame holds no more than this of stored operations (a single larger operation goes
// alone).
inline constexpr std::size_t kOutboxBatchBytes = 64 * 1024;

// One batch sent in a session, until the server confirms it.
struct SentBatch {
  uint64_t end = 0;       // the link's position at the end of its frame
  int64_t first_seq = 0;  // its first operation's row
  int64_t last_seq = 0;   // its last operation's row
  std::size_t operations = 0;
  std::size_t bytes = 0;  // the frame's size
  // A batch of one operation: its type and id, as logged; the record it changes; and the change
  // as the crew knows it.
  std::string single;
  std::string record;
  SetAsideChange change;
};

// What the station learns, across sessions, of batches that the server refuses: a close frame
// whose code says that a message was refused (unsupported, invalid, against its policy, too big),
// once the batch has started to go. A cut, a reset, a silent path, a server going away or
// restarting, or an end before the batch went say nothing of it. A batch refused kRefusals times
// (at once for a close 1009, message too big) is sent in halves from then on; once narrowed, each
// further refusal halves it again, down to one operation. An operation that alone is still refused
// is set aside: kept in the store, logged at ERROR, shown in the link's status and not sent again
// until a reconnection is asked for or, by itself, after a wait that starts at kFirstRetry and
// doubles with each try up to kLongestRetry. A set-aside operation goes again alone, and is set
// aside again at its first refusal. A later change of the same record drops it, so that when
// it goes again it never overwrites a later state. Used by the supervisor's task only.
class OutboxTriage {
 public:
  static constexpr int kRefusals = 3;
  static constexpr std::chrono::minutes kFirstRetry{3};
  static constexpr std::chrono::minutes kLongestRetry{60};

  explicit OutboxTriage(std::chrono::nanoseconds first_retry = kFirstRetry,
                        std::chrono::nanoseconds longest_retry = kLongestRetry)
      : first_retry_(first_retry), longest_retry_(longest_retry), retry_wait_(first_retry) {}

  // How many rows the batch that follows row read_through may take.
  int64_t rows_after(int64_t read_through) const;
  // Whether rows are held against the server's refusals: their batches then go one at a time,
  // each once the one before is confirmed, so that a refusal is held against the right one.
  bool suspecting() const { return suspect_.has_value(); }
  bool is_set_aside(int64_t seq) const;
  // The rows that a deletion of confirmed rows must keep: set aside, or released and not yet
  // read again.
  std::vector<int64_t> kept() const;
  // The changes set aside or going again, as the crew knows them, in queue order; and a number
  // that changes whenever they do.
  std::vector<SetAsideChange> shown() const;
  uint64_t version() const { return version_; }
  // When what is set aside goes again by itself.
  std::optional<std::chrono::steady_clock::time_point> retry_at() const { return retry_at_; }

  // The server has confirmed every row through seq.
  void confirmed(int64_t seq);
  // A session has ended: end is the link's last item when the session took it (none when the
  // server fell silent or the session failed otherwise), oldest the oldest batch it had started
  // to send that the server had not confirmed.
  void session_ended(const IncomingFrame* end, const SentBatch* oldest);
  // Row seq, about to be sent, changes record: an operation set aside before it on the same
  // record is dropped.
  void changing(int64_t seq, const std::string& record);
  // What is set aside goes again: asked for (request), or when retry_at() has come. The rows are
  // read again once the batches in flight are confirmed (take_released()).
  void release(bool requested);
  bool has_released() const;
  // The first released row, once, to read the outbox again from it; the released rows then go
  // one at a time.
  std::optional<int64_t> take_released();

 private:
  // The rows held against the server's refusals, and how many a batch of them may take.
  struct Suspect {
    int64_t first_seq = 0;
    int64_t last_seq = 0;
    int refusals = 0;
    int64_t rows = kOutboxBatchRows;
  };
  struct Aside {
    enum class State { aside, released, resent };
    int64_t seq = 0;
    State state = State::aside;
    std::string record;
    SetAsideChange change;
  };
  void set_aside(const SentBatch& batch);

  std::optional<Suspect> suspect_;
  std::vector<Aside> aside_;  // seq ascending
  uint64_t version_ = 0;
  std::chrono::nanoseconds first_retry_;
  std::chrono::nanoseconds longest_retry_;
  std::chrono::nanoseconds retry_wait_;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
};

// The outbox as one session sends it. Rows sent in this session are not sent again by it; rows
// sent but not confirmed when the session ends stay in the table, and the next session's drain
// sends them again (only these can reach the server twice). The rows are never held in memory
// beyond the batch being written.
class OutboxDrain {
 public:
  // The next batch to send, if one can go now, as its frame: the rows queued after those already
  // sent, in seq order, set-aside rows left out; it counts as sent, awaiting its confirmation,
  // from now on, and ends at position `start` plus the frame's size on the link. None when no
  // readable row is left (at_end()), or while the batches of suspected rows go one at a time.
  // Unreadable rows are looked past (a page of them alone is no wall that hides the rows behind
  // it) and deleted, each logged, with the first later batch that is confirmed.
  boost::asio::awaitable<Result<std::optional<std::string>>> next_batch(const DbPool& pool,
                                                                        OutboxTriage& triage,
                                                                        uint64_t start);
  // Whether the last call of next_batch found no readable row left.
  bool at_end() const { return at_end_; }
  // The server has read every byte before position `read`: deletes the rows of every batch that
  // ends there or before (set-aside rows stay) and logs the count of operations of each one.
  boost::asio::awaitable<Result<void>> confirm(const DbPool& pool, uint64_t read,
                                               OutboxTriage& triage);
  // Whether every batch sent has been confirmed.
  bool all_confirmed() const { return unconfirmed_.empty(); }
  // The oldest batch sent and not confirmed, if any.
  const SentBatch* oldest_unconfirmed() const {
    return unconfirmed_.empty() ? nullptr : &unconfirmed_.front();
  }

 private:
  int64_t read_through_ = 0;         // every row up to here was sent, set aside or unreadable
  std::vector<int64_t> unreadable_;  // found since the last deletion, seq ascending
  std::deque<SentBatch> unconfirmed_;
  bool at_end_ = false;
};

}  // namespace kestrav
