// An abortable set of tasks of the runtime: each task runs on its own strand and can be aborted
// at its next wait; the set tells how many tasks still run and waits for them to end. Aborting a
// task unwinds it, so the sockets, ports and files it holds are closed before it counts as ended.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

namespace kestrav {

class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor executor);
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&&) noexcept;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Aborts every task still running, without waiting for them.
  ~TaskSet();

  // Starts the task on a strand of its own. Its result (normal end, abort, exception) is
  // discarded.
  void spawn(boost::asio::awaitable<void> task);
  // Asks every running task to stop at its next wait.
  void abort_all();
  // Waits until no task of the set runs any more.
  boost::asio::awaitable<void> join();
  size_t running() const;

  struct Core;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Core> core_;
};

// Throws operation_aborted when the calling task is being aborted. For waits that report their
// end as a value (as_tuple): an aborted wait must end the task, not be taken for a closed link or
// queue that the task would log and retry.
boost::asio::awaitable<void> throw_if_aborted();

}  // namespace kestrav
