/*
 * Runs each coroutine on a strand of its own, counts those still running, and lets the owner abort
 * them or wait for their end. spawn raises the count; the completion handler lowers it, then
 * notifies, which wakes join. The handlers share ownership of the core, so a task may end after
 * its set is gone.
 */
#include "client/task_set.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <mutex>
#include <vector>

#include "client/signals.h"

namespace kestrav {

namespace {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// One task: its strand, and the signal that aborts it. Both the abort and the end run on the
// strand, so the signal is never emitted while the task runs nor after it has ended.
struct Entry {
  explicit Entry(Strand s) : strand(std::move(s)) {}
  Strand strand;
  boost::asio::cancellation_signal signal;
  bool ended = false;  // on the strand only
};

}  // namespace

struct TaskSet::Core {
  explicit Core(boost::asio::any_io_executor executor) : ended(std::move(executor)) {}
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> entries;
  size_t running = 0;
  Notify ended;  // one permit per end that nobody has looked at yet
};

TaskSet::TaskSet(boost::asio::any_io_executor executor)
    : executor_(executor), core_(std::make_shared<Core>(executor)) {}

TaskSet& TaskSet::operator=(TaskSet&& other) noexcept {
  if (this != &other) {
    // The old tasks must be aborted before core_ is replaced, as abort_all finds them through it;
    // their ends are not awaited.
    abort_all();
    executor_ = std::move(other.executor_);
    core_ = std::move(other.core_);
  }
  return *this;
}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(boost::asio::awaitable<void> task) {
  auto entry = std::make_shared<Entry>(boost::asio::make_strand(executor_));
  {
    // Counted before co_spawn: a task that ended at once on another thread would otherwise take
    // the unsigned count below 0.
    std::lock_guard lock(core_->mutex);
    core_->entries.push_back(entry);
    ++core_->running;
  }
  // Holding entry keeps the signal alive until the task ends. The task's exception is dropped
  // here, so join never sees it.
  auto on_end = [core = core_, entry](std::exception_ptr) {
    entry->ended = true;
    {
      std::lock_guard lock(core->mutex);
      --core->running;
    }
    core->ended.notify_one();
  };
  boost::asio::co_spawn(
      entry->strand, std::move(task),
      boost::asio::bind_cancellation_slot(
          entry->signal.slot(), boost::asio::bind_executor(entry->strand, std::move(on_end))));
}

void TaskSet::abort_all() {
  // A moved-from set has no core and nothing to abort.
  if (!core_) return;
  std::vector<std::shared_ptr<Entry>> entries;
  {
    // Copied so that posting happens outside the lock; a task spawned after this copy is not
    // aborted.
    std::lock_guard lock(core_->mutex);
    entries = core_->entries;
  }
  for (auto& entry : entries) {
    boost::asio::post(entry->strand, [entry] {
      if (!entry->ended) entry->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }
}

boost::asio::awaitable<void> TaskSet::join() {
  // One end is not the end of all: with 2 running, the first wakes join, which reads 1 and waits
  // again.
  for (;;) {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->running == 0) co_return;
    }
    co_await core_->ended.notified();
  }
}

boost::asio::awaitable<void> throw_if_aborted() {
  // An awaited coroutine shares its caller's cancellation state, so this sees an abort of the
  // calling task.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

size_t TaskSet::running() const {
  std::lock_guard lock(core_->mutex);
  return core_->running;
}

}  // namespace kestrav
