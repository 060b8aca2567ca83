#include "client/signals.h"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrav {

namespace {

using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The channels' own context. It never runs: a channel only counts work on it and completes every
// wait through the waiter's executor. It is never destroyed, so a channel may outlive any runtime
// and is never left pointing at a destroyed one.
boost::asio::any_io_executor channel_home() {
  static boost::asio::io_context* const home = new boost::asio::io_context(1);
  return home->get_executor();
}

// Waits until woken through channel, unless no_wait(), called with mutex held, says the wait is
// not needed. The channel is unbuffered and only ever sent to with try_send under the same mutex,
// so a wake-up can never slip between the check and the wait. (A buffered channel would hold the
// wake-up itself, but Asio 1.81 leaves a buffered channel refusing every later send once a
// waiting receive has been cancelled; an unbuffered one recovers.)
template <class NoWait>
auto wait_unless(std::mutex& mutex, Channel& channel, NoWait no_wait) {
  auto initiation = [&mutex, &channel, no_wait = std::move(no_wait)](auto handler) mutable {
    std::unique_lock lock(mutex);
    if (no_wait()) {
      lock.unlock();
      boost::asio::post(boost::asio::append(std::move(handler), boost::system::error_code{}));
      return;
    }
    channel.async_receive(std::move(handler));
  };
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                     void(boost::system::error_code)>(std::move(initiation),
                                                                      boost::asio::use_awaitable);
}

}  // namespace

// ---- Notify: one pending permit at most, and the waiters of an unbuffered channel.

struct Notify::Impl {
  Impl() : channel(channel_home(), 0) {}
  std::mutex mutex;
  bool permit = false;
  Channel channel;
};

Notify::Notify() : impl_(std::make_unique<Impl>()) {}
Notify::Notify(const boost::asio::any_io_executor&) : Notify() {}
Notify::~Notify() = default;

void Notify::notify_one() {
  std::lock_guard lock(impl_->mutex);
  // Hands the signal to one waiting task, or keeps it as the one pending permit.
  if (!impl_->channel.try_send(boost::system::error_code{})) impl_->permit = true;
}

boost::asio::awaitable<void> Notify::notified() {
  Impl* impl = impl_.get();
  auto take_permit = [impl] { return std::exchange(impl->permit, false); };
  // Cancellation (a lost race with a timer) throws operation_aborted and takes no permit.
  co_await wait_unless(impl->mutex, impl->channel, std::move(take_permit));
}

// ---- ConfigWatch and its receivers.

struct ConfigReceiver::Slot {
  Slot() : wake(channel_home(), 0) {}
  Channel wake;       // unbuffered: reaches the receiver only while it waits
  uint64_t seen = 0;  // guarded by the watch's mutex
};

struct ConfigWatch::Shared {
  std::mutex mutex;
  uint64_t version = 0;
  bool closed = false;
  std::vector<std::weak_ptr<ConfigReceiver::Slot>> slots;

  // Wakes every waiting receiver, dropping the slots whose receiver is gone. Mutex held.
  void wake_all() {
    std::erase_if(slots, [](const std::weak_ptr<ConfigReceiver::Slot>& w) {
      auto slot = w.lock();
      if (!slot) return true;
      (void)slot->wake.try_send(boost::system::error_code{});
      return false;
    });
  }
};

ConfigWatch::ConfigWatch() : shared_(std::make_shared<Shared>()) {}

ConfigWatch::~ConfigWatch() { close(); }

void ConfigWatch::signal() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed) return;
  ++shared_->version;
  shared_->wake_all();
}

void ConfigWatch::close() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed) return;
  shared_->closed = true;
  shared_->wake_all();
}

uint64_t ConfigWatch::version() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->version;
}

ConfigReceiver ConfigWatch::subscribe() {
  auto slot = std::make_shared<ConfigReceiver::Slot>();
  std::lock_guard lock(shared_->mutex);
  slot->seen = shared_->version;
  shared_->slots.push_back(slot);
  return ConfigReceiver(shared_, std::move(slot));
}

ConfigReceiver::ConfigReceiver(std::shared_ptr<ConfigWatch::Shared> shared,
                               std::shared_ptr<Slot> slot)
    : shared_(std::move(shared)), slot_(std::move(slot)) {}
ConfigReceiver::ConfigReceiver(ConfigReceiver&&) noexcept = default;
ConfigReceiver& ConfigReceiver::operator=(ConfigReceiver&&) noexcept = default;
ConfigReceiver::~ConfigReceiver() = default;

bool ConfigReceiver::has_changed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->version > slot_->seen;
}

boost::asio::awaitable<bool> ConfigReceiver::changed() {
  ConfigWatch::Shared* shared = shared_.get();
  Slot* slot = slot_.get();
  bool changed = false;
  // Called with the watch's mutex held: a change not seen yet, or a closed watch, needs no wait.
  auto settled = [shared, slot, &changed] {
    if (shared->version > slot->seen) {
      slot->seen = shared->version;
      changed = true;
      return true;
    }
    return shared->closed;
  };
  for (;;) {
    co_await wait_unless(shared->mutex, slot->wake, settled);
    {
      std::lock_guard lock(shared->mutex);
      if (changed || shared->closed) co_return changed;
    }
  }
}

// ---- AsyncMutex: a channel of capacity one; holding the mutex is holding its one slot.

struct AsyncMutex::Impl {
  Impl() : channel(channel_home(), 1) {}
  Channel channel;
};

AsyncMutex::AsyncMutex() : impl_(std::make_shared<Impl>()) {}
AsyncMutex::AsyncMutex(const boost::asio::any_io_executor&) : AsyncMutex() {}
AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await impl_->channel.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return Guard(impl_);
}

AsyncMutex::Guard::~Guard() {
  // Freeing the slot lets the oldest waiting lock() take it.
  if (impl_) (void)impl_->channel.try_receive([](boost::system::error_code) {});
}

}  // namespace kestrav
