// The wake-up primitives the back-end's tasks share on the runtime: a one-permit notification, a
// watch signal without payload (version counter plus wake-up) and an asynchronous mutex that can
// be held across awaits. None of them blocks a runtime thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

namespace kestrav {

// Waits always complete on the waiting coroutine's own executor, so these objects belong to no
// runtime and may outlive the one they were used on (tests build many runtimes in turn).

// Wakes one waiting task. A signal given while nobody waits stays pending, one at most, and the
// next wait returns at once.
class Notify {
 public:
  Notify();
  // The same as Notify(): for callers that hold an executor anyway.
  explicit Notify(const boost::asio::any_io_executor& executor);
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Waits for a signal and takes it. Cancellation (a lost race with a timer) throws as usual and
  // takes no signal.
  boost::asio::awaitable<void> notified();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ConfigReceiver;

// The sending side of a watch signal that carries no value. Each signal advances a version; each
// receiver remembers the version it has seen, so one that has missed several signals sees one
// change. Works with any number of receivers, none included. Destroying it closes it.
class ConfigWatch {
 public:
  ConfigWatch();
  ~ConfigWatch();
  ConfigWatch(const ConfigWatch&) = delete;
  ConfigWatch& operator=(const ConfigWatch&) = delete;

  void signal();
  // The sending side is gone: every receiver's wait returns false once it has seen the last
  // change.
  void close();
  uint64_t version() const;
  // A receiver that starts at the current version, so it sees only later signals.
  ConfigReceiver subscribe();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

class ConfigReceiver {
 public:
  ConfigReceiver(ConfigReceiver&&) noexcept;
  ConfigReceiver& operator=(ConfigReceiver&&) noexcept;
  ~ConfigReceiver();

  // True at once when a signal came since the last call (or since subscribing), otherwise waits
  // for the next one. False when the sending side is closed.
  boost::asio::awaitable<bool> changed();
  // Whether a signal came that changed() has not reported yet.
  bool has_changed() const;

  struct Slot;

 private:
  friend class ConfigWatch;
  ConfigReceiver(std::shared_ptr<ConfigWatch::Shared> shared, std::shared_ptr<Slot> slot);

  std::shared_ptr<ConfigWatch::Shared> shared_;
  std::shared_ptr<Slot> slot_;
};

// A mutex that guards no data and may be held across awaits; a task that must wait gives its
// thread back to the runtime.
class AsyncMutex {
 public:
  AsyncMutex();
  // The same as AsyncMutex(): for callers that hold an executor anyway.
  explicit AsyncMutex(const boost::asio::any_io_executor& executor);
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  struct Impl;

  // Releases the mutex when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : impl_(std::move(other.impl_)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
  };

  boost::asio::awaitable<Guard> lock();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrav
