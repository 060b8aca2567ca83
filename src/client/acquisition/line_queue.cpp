#include "client/acquisition/line_queue.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <mutex>
#include <utility>

#include "client/signals.h"

namespace kestrav {

struct LineQueueCore {
  LineQueueCore(boost::asio::any_io_executor e, size_t c) : executor(std::move(e)), capacity(c) {}

  boost::asio::any_io_executor executor;
  const size_t capacity;

  std::mutex mutex;
  LineBatch lines;             // queued, oldest first; never more than capacity
  size_t waiting_senders = 0;  // senders waiting for room
  bool receiver_gone = false;
  bool senders_gone = false;

  // Wakes the receiver: lines came into an empty queue, or the last sending end went. A wake-up
  // given while it does not wait stays pending, so none is lost between its look and its wait.
  Notify filled;
  // Wakes one waiting sender: room was made, or the receiver went. A woken sender passes it on
  // while others wait and there is still room (or the queue is closed), so one wake-up reaches
  // every sender that can go on.
  Notify room;
};

// Shared by every copy of the sending ends; its end is the end of the last one.
class LineSenderSide {
 public:
  explicit LineSenderSide(std::shared_ptr<LineQueueCore> core) : core_(std::move(core)) {}
  LineSenderSide(const LineSenderSide&) = delete;
  LineSenderSide& operator=(const LineSenderSide&) = delete;
  ~LineSenderSide() {
    {
      std::lock_guard lock(core_->mutex);
      core_->senders_gone = true;
    }
    // Posted rather than given here: on a runtime that is shutting down, waking destroys the
    // waiting receiver's coroutine at once, whose receiving end then takes the queue's lock. A
    // post that cannot run is dropped.
    auto core = core_;
    boost::asio::post(core->executor, [core] { core->filled.notify_one(); });
  }

 private:
  std::shared_ptr<LineQueueCore> core_;
};

LineQueue make_line_queue(boost::asio::any_io_executor executor, size_t capacity) {
  auto core = std::make_shared<LineQueueCore>(std::move(executor), capacity);
  LineSender sender;
  sender.core_ = core;
  sender.side_ = std::make_shared<LineSenderSide>(core);
  return LineQueue{std::move(sender), LineReceiver(std::move(core))};
}

namespace {

// Puts count lines, given by line(i), into the queue in order, waiting for room as needed.
template <class LineAt>
boost::asio::awaitable<bool> send_lines(LineQueueCore& core, size_t count, LineAt line) {
  size_t next = 0;
  for (bool waited = false;; waited = true) {
    bool wake_receiver = false;
    bool pass_room_on = false;
    bool done = false;
    bool sent = true;
    {
      std::lock_guard lock(core.mutex);
      if (waited) --core.waiting_senders;
      if (core.receiver_gone) {
        done = true;
        sent = false;
        pass_room_on = core.waiting_senders > 0;
      } else {
        const size_t fits = std::min(core.capacity - core.lines.size(), count - next);
        if (fits > 0) {
          wake_receiver = core.lines.empty();
          for (const size_t end = next + fits; next < end; ++next) core.lines.add(line(next));
        }
        if (next == count) {
          done = true;
          pass_room_on = core.waiting_senders > 0 && core.lines.size() < core.capacity;
        } else {
          ++core.waiting_senders;
        }
      }
    }
    if (wake_receiver) core.filled.notify_one();
    if (pass_room_on) core.room.notify_one();
    if (done) co_return sent;
    // An abort ends the wait by an exception: the sender no longer counts as waiting.
    struct StopsWaiting {
      LineQueueCore& core;
      bool woken = false;
      ~StopsWaiting() {
        if (woken) return;
        std::lock_guard lock(core.mutex);
        --core.waiting_senders;
      }
    } stops_waiting{core};
    co_await core.room.notified();
    stops_waiting.woken = true;
  }
}

}  // namespace

// The line getters are named rather than temporaries of the co_await expressions: g++ 12 may
// destroy those twice.
boost::asio::awaitable<bool> LineSender::send(std::string line) const {
  const auto line_at = [&line](size_t) { return std::string_view(line); };
  const bool sent = co_await send_lines(*core_, 1, line_at);
  co_return sent;
}

boost::asio::awaitable<bool> LineSender::send(const LineBatch& lines) const {
  const auto line_at = [&lines](size_t i) { return lines[i]; };
  const bool sent = co_await send_lines(*core_, lines.size(), line_at);
  co_return sent;
}

bool LineSender::is_closed() const {
  std::lock_guard lock(core_->mutex);
  return core_->receiver_gone;
}

LineReceiver::~LineReceiver() {
  if (!core_) return;
  bool wake_sender = false;
  {
    std::lock_guard lock(core_->mutex);
    core_->receiver_gone = true;
    core_->lines.clear();
    wake_sender = core_->waiting_senders > 0;
  }
  if (wake_sender) core_->room.notify_one();
}

boost::asio::awaitable<bool> LineReceiver::receive(LineBatch& lines) {
  LineQueueCore& core = *core_;
  lines.clear();
  for (;;) {
    bool wake_sender = false;
    bool ended = false;
    {
      std::lock_guard lock(core.mutex);
      if (!core.lines.empty()) {
        // The emptied batch goes back to the queue with its memory.
        core.lines.swap(lines);
        wake_sender = core.waiting_senders > 0;
      } else {
        ended = core.senders_gone;
      }
    }
    if (ended) co_return false;
    if (!lines.empty()) {
      if (wake_sender) core.room.notify_one();
      co_return true;
    }
    co_await core.filled.notified();
  }
}

boost::asio::awaitable<std::optional<std::string>> LineReceiver::receive() {
  if (next_ == taken_.size()) {
    next_ = 0;
    const bool received = co_await receive(taken_);
    if (!received) co_return std::nullopt;
  }
  co_return std::string(taken_[next_++]);
}

}  // namespace kestrav
