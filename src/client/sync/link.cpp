/*
 * Holds the shared state between a transport that reads the socket and the session that consumes
 * what it read. Frames pass through a bounded queue whose two signals wake the taker when an item
 * arrives and the pusher when room appears. Pings are numbered and remembered when issued, then
 * struck off when a matching pong comes back. The mutexes guard short sections only and are
 * released before any wait.
 */
#include "client/sync/link.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <random>
#include <system_error>
#include <utility>

#include "base/log.h"

namespace kestrav {

Error link_end_error(IncomingFrame last) {
  if (last.kind == IncomingFrame::Kind::failed && last.error) return std::move(*last.error);
  return Error("Liaison fermée par le serveur");
}

namespace {

// A prefix that no other link's pings and no counter of the server's can carry.
std::string random_prefix() {
  // Two 32-bit draws give 64 bits, padded to 16 hexadecimal digits so that the prefix has a fixed
  // length; the dot separates it from the ping number, as in "k00000000000000ff.12".
  std::random_device device;
  const uint64_t bits = (uint64_t{device()} << 32) | device();
  return fmt::format("k{:016x}.", bits);
}

}  // namespace

boost::asio::awaitable<Result<void>> FrameSender::send_text(std::string text) {
  // The text lives in this coroutine's frame until the send completes, so the view given to
  // send_part stays valid.
  co_return co_await send_part(text, true, true);
}

PingLedger::PingLedger() : prefix_(random_prefix()) {}

PingLedger::Ping PingLedger::next_ping() {
  std::lock_guard lock(mutex_);
  ++sent_;
  // Number and time are recorded under one lock, which keeps the deque in ascending order;
  // take_pong relies on that when it removes from the front.
  unanswered_.emplace_back(sent_, std::chrono::steady_clock::now());
  return Ping{sent_, prefix_ + std::to_string(sent_)};
}

// With five pings sent and 2 the latest answered, a pong for 4 removes 3 and 4 and leaves 5
// waiting; a later pong for 3 is then ignored.
bool PingLedger::take_pong(std::string_view payload) {
  uint64_t number = 0;
  bool answers = false;
  if (payload.starts_with(prefix_)) {
    const std::string_view digits = payload.substr(prefix_.size());
    const char* end = digits.data() + digits.size();
    auto [stop, ec] = std::from_chars(digits.data(), end, number);
    // Accepts only the exact form next_ping writes: trailing characters, an empty number and a
    // leading zero such as "07" are refused.
    answers = ec == std::errc() && stop == end && !digits.empty() && digits.front() != '0';
  }
  {
    std::lock_guard lock(mutex_);
    answers = answers && number > answered_ && number <= sent_;
    if (answers) {
      answered_ = number;
      while (!unanswered_.empty() && unanswered_.front().first <= number) unanswered_.pop_front();
    }
  }
  if (!answers) {
    log::debug(kSyncLogTarget, "Pong ignoré : il ne répond à aucun ping en attente");
    return false;
  }
  answer_.notify_one();
  return true;
}

uint64_t PingLedger::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

std::optional<std::chrono::steady_clock::time_point> PingLedger::oldest_unanswered() const {
  std::lock_guard lock(mutex_);
  if (unanswered_.empty()) return std::nullopt;
  return unanswered_.front().second;
}

boost::asio::awaitable<void> PingLedger::next_answer() { co_await answer_.notified(); }

boost::asio::awaitable<void> FrameQueue::push(IncomingFrame item) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (items_.size() < kCapacity) {
        items_.push_back(std::move(item));
        break;
      }
    }
    // Waking up does not reserve the free place, so the loop checks the size again under the lock.
    co_await item_taken_.notified();
  }
  item_added_.notify_one();
}

void FrameQueue::heard() {
  std::lock_guard lock(mutex_);
  last_heard_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point FrameQueue::last_heard() const {
  std::lock_guard lock(mutex_);
  return last_heard_;
}

void FrameQueue::partway(bool holding) {
  std::lock_guard lock(mutex_);
  // Also stamps the moment a message ends, but repeated calls with false leave that time alone.
  if (holding || partway_) partway_until_ = std::chrono::steady_clock::now();
  partway_ = holding;
}

std::chrono::steady_clock::time_point FrameQueue::partway_until() const {
  std::lock_guard lock(mutex_);
  return partway_ ? std::chrono::steady_clock::now() : partway_until_;
}

// Nothing suspends between removing an item and returning it, so a wait cancelled on the signal
// loses no frame.
boost::asio::awaitable<IncomingFrame> FrameQueue::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        IncomingFrame item = std::move(items_.front());
        items_.pop_front();
        item_taken_.notify_one();
        if (item.kind == IncomingFrame::Kind::closed || item.kind == IncomingFrame::Kind::failed) {
          // Copied, not moved, since the item itself is still to be returned.
          end_ = item;
        }
        co_return item;
      }
      if (end_) co_return *end_;
    }
    // A push between the check and this wait leaves its signal pending: the wait ends at once.
    co_await item_added_.notified();
  }
}

boost::asio::awaitable<void> SystemSessionClock::next_tick() {
  const auto now = std::chrono::steady_clock::now();
  if (!next_due_) next_due_ = now;
  // If the first tick falls at 0 s and the next call comes at 25 s, the ticks due at 10 and 20
  // complete at once and the following one waits until 30. The due time advances only after the
  // wait, so cancelling it skips no tick.
  if (*next_due_ > now) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *next_due_);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  *next_due_ += kTickInterval;
}

}  // namespace kestrav
