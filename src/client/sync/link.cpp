#include "client/sync/link.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace kestrav {

Error link_end_error(IncomingFrame last) {
  if (last.kind == IncomingFrame::Kind::failed && last.error) return std::move(*last.error);
  return Error("Liaison fermée par le serveur");
}

boost::asio::awaitable<void> FrameQueue::push(IncomingFrame item) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (items_.size() < kCapacity) {
        items_.push_back(std::move(item));
        break;
      }
    }
    co_await item_taken_.notified();
  }
  item_added_.notify_one();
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
