#include "client/sync/link.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <system_error>
#include <utility>

namespace kestrav {

Error link_end_error(IncomingFrame last) {
  if (last.kind == IncomingFrame::Kind::failed && last.error) return std::move(*last.error);
  return Error("Liaison fermée par le serveur");
}

boost::asio::awaitable<Result<uint64_t>> PingCounter::send(FrameSender& sender) {
  const uint64_t number = last_ + 1;
  std::string payload = std::to_string(number);
  Result<void> sent = co_await sender.send_ping(std::move(payload));
  if (!sent.ok()) co_return std::move(sent).error();
  last_ = number;
  co_return number;
}

std::optional<uint64_t> PingCounter::answered(std::string_view payload) const {
  uint64_t number = 0;
  const char* end = payload.data() + payload.size();
  auto [stop, ec] = std::from_chars(payload.data(), end, number);
  if (ec != std::errc() || stop != end || payload.empty() || payload.front() == '0' ||
      number > last_) {
    return std::nullopt;
  }
  return number;
}

boost::asio::awaitable<void> FrameQueue::push(IncomingFrame item) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      last_heard_ = std::chrono::steady_clock::now();
      if (items_.size() < kCapacity) {
        items_.push_back(std::move(item));
        break;
      }
    }
    co_await item_taken_.notified();
  }
  item_added_.notify_one();
}

void FrameQueue::push_pong(std::string payload) {
  {
    std::lock_guard lock(mutex_);
    last_heard_ = std::chrono::steady_clock::now();
    last_pong_ = payload;
    items_.push_back(IncomingFrame::pong_frame(std::move(payload)));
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

bool FrameQueue::backed_up() const {
  std::lock_guard lock(mutex_);
  return items_.size() >= kCapacity;
}

std::string FrameQueue::last_pong() const {
  std::lock_guard lock(mutex_);
  return last_pong_;
}

boost::asio::awaitable<IncomingFrame> FrameQueue::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        IncomingFrame item = std::move(items_.front());
        items_.pop_front();
        item_taken_.notify_one();
        if (item.kind == IncomingFrame::Kind::closed || item.kind == IncomingFrame::Kind::failed) {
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
  if (*next_due_ > now) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *next_due_);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  *next_due_ += kTickInterval;
}

}  // namespace kestrav
