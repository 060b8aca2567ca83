#include "client/blocking_work.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <mutex>

namespace kestrav {

// The returns still owed to one runtime.
struct RuntimeReturn::Count {
  std::mutex mutex;
  std::condition_variable all_made;
  long owed = 0;
};

namespace {

// Holds the count of one runtime. The runtime shuts its services down, the most recently added
// first, before it tears down its queue and its threads' wake-up: this one, added after them, waits
// there for the returns still owed, so each lands in the queue while the runtime is whole and is
// destroyed with it.
class OwedReturns : public boost::asio::execution_context::service {
 public:
  using key_type = OwedReturns;
  static inline boost::asio::execution_context::id id;

  // A return may go through a strand, whose service must still be whole while this one waits:
  // it is made here, if it is not yet, so that it is added before this one and shut down after.
  explicit OwedReturns(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context),
        count_(std::make_shared<RuntimeReturn::Count>()) {
    boost::asio::use_service<boost::asio::detail::strand_executor_service>(context);
  }

  const std::shared_ptr<RuntimeReturn::Count>& count() const { return count_; }

 private:
  void shutdown() override {
    std::unique_lock lock(count_->mutex);
    count_->all_made.wait(lock, [this] { return count_->owed == 0; });
  }

  std::shared_ptr<RuntimeReturn::Count> count_;
};

}  // namespace

RuntimeReturn::RuntimeReturn(const boost::asio::any_io_executor& executor)
    : executor_(boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked)),
      count_(boost::asio::use_service<OwedReturns>(
                 boost::asio::query(executor, boost::asio::execution::context))
                 .count()) {
  std::lock_guard lock(count_->mutex);
  ++count_->owed;
}

RuntimeReturn::RuntimeReturn(RuntimeReturn&& other) noexcept
    : executor_(std::move(other.executor_)), count_(std::move(other.count_)) {}

RuntimeReturn::~RuntimeReturn() { release(); }

void RuntimeReturn::release() {
  if (!count_) return;
  // The executor's last copy may free a strand, which unlinks itself from the runtime's strand
  // service: that too must happen while the runtime waits.
  executor_ = boost::asio::any_io_executor();
  std::shared_ptr<Count> count = std::move(count_);
  std::lock_guard lock(count->mutex);
  --count->owed;
  count->all_made.notify_all();
}

boost::asio::thread_pool& acquisition_blocking_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace kestrav
