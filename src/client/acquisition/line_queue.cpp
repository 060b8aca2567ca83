#include "client/acquisition/line_queue.h"

#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>

#include "client/task_set.h"

namespace kestrav {

namespace {

using Channel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Put in by the last sending end as it goes, to wake a receiver waiting on an empty queue. It is
// a wake-up, not a line: the receiver then looks whether anything is left.
const boost::system::error_code kSendersGone = boost::asio::error::eof;

}  // namespace

struct LineQueueCore {
  LineQueueCore(boost::asio::any_io_executor executor, size_t capacity)
      : channel(std::move(executor), capacity) {}

  // Guards the receiver's closing against a send that starts at the same moment: a send checks
  // receiver_gone and starts its wait under it, and the closing cancels the waiting sends and
  // closes the channel under it, so no send can start waiting on a queue nobody will empty.
  std::mutex mutex;
  bool receiver_gone = false;
  std::atomic<bool> senders_gone = false;
  Channel channel;
};

// Shared by every copy of the sending ends; its end is the end of the last one.
class LineSenderSide {
 public:
  explicit LineSenderSide(std::shared_ptr<LineQueueCore> core) : core_(std::move(core)) {}
  LineSenderSide(const LineSenderSide&) = delete;
  LineSenderSide& operator=(const LineSenderSide&) = delete;
  ~LineSenderSide() {
    core_->senders_gone = true;
    // A full queue needs no wake-up: its receiver looks at senders_gone before waiting again.
    // Posted rather than sent here: on a runtime that is shutting down, the channel destroys the
    // waiting receiver's coroutine inside the send, under the channel's own lock, and that
    // coroutine's receiving end then closes the same channel. A post that cannot run is dropped.
    auto core = core_;
    boost::asio::post(core->channel.get_executor(),
                      [core] { core->channel.try_send(kSendersGone, std::string()); });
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

boost::asio::awaitable<bool> LineSender::send(std::string line) const {
  LineQueueCore* core = core_.get();
  auto initiation = [core](auto handler, std::string text) {
    std::unique_lock lock(core->mutex);
    if (core->receiver_gone) {
      lock.unlock();
      boost::asio::post(boost::asio::append(
          std::move(handler),
          boost::system::error_code(boost::asio::experimental::error::channel_closed)));
      return;
    }
    core->channel.async_send(boost::system::error_code{}, std::move(text), std::move(handler));
  };
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [error] =
      co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
          std::move(initiation), token, std::move(line));
  if (!error) co_return true;
  co_await throw_if_aborted();
  co_return false;
}

bool LineSender::is_closed() const {
  std::lock_guard lock(core_->mutex);
  return core_->receiver_gone;
}

LineReceiver::~LineReceiver() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->receiver_gone = true;
  core_->channel.cancel();  // wakes the sends waiting for room
  core_->channel.close();   // refuses every later one and drops the queued lines
}

boost::asio::awaitable<std::optional<std::string>> LineReceiver::receive() {
  Channel& channel = core_->channel;
  for (;;) {
    std::optional<std::string> line;
    bool woken = false;
    auto take = [&](boost::system::error_code error, std::string text) {
      if (error) {
        woken = true;
      } else {
        line = std::move(text);
      }
    };
    if (channel.try_receive(take)) {
      if (line) co_return line;
      continue;
    }
    if (core_->senders_gone) {
      // The last line of the last sender may have come between the try above and the flag.
      if (channel.try_receive(take)) {
        if (line) co_return line;
        continue;
      }
      co_return std::nullopt;
    }
    auto [error, text] =
        co_await channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!error) co_return std::move(text);
    if (error == kSendersGone) continue;
    co_await throw_if_aborted();
    co_return std::nullopt;
  }
}

}  // namespace kestrav
