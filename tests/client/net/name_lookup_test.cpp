// The look-up service with a name resolution held by the test: waits given up end at once, the
// threads held are bounded, a name under way is looked up once, and a look-up nobody waits for
// any more is never started.
#include "client/net/name_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime.h"

namespace kestrav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A name resolution whose every look-up waits until the test releases its name; it records the
// names it was asked for and how many look-ups ran at once at most. Shared with its look-ups,
// which may outlive the test.
class HeldNames {
 public:
  HeldNames() : shared_(std::make_shared<Shared>()) {}

  NameLookup lookup() const {
    return [shared = shared_](const std::string& host) -> Result<Addresses> {
      std::unique_lock lock(shared->mutex);
      shared->asked.push_back(host);
      shared->running.insert(host);
      shared->most_at_once = std::max(shared->most_at_once, shared->running.size());
      shared->changed.notify_all();
      shared->changed.wait(lock, [&] { return shared->released.contains(host); });
      shared->running.erase(host);
      return Addresses{asio::ip::make_address("127.0.0.1")};
    };
  }
  void release(const std::string& host) {
    std::lock_guard lock(shared_->mutex);
    shared_->released.insert(host);
    shared_->changed.notify_all();
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->asked;
  }
  std::size_t running() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running.size();
  }
  std::size_t most_at_once() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->most_at_once;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> asked;
    std::multiset<std::string> running;
    std::set<std::string> released;
    std::size_t most_at_once = 0;
  };
  std::shared_ptr<Shared> shared_;
};

// One caller of the service: its answer once it has one, and the means to give up its wait.
class Caller {
 public:
  Caller(test::Runtime& runtime, NameLookups& lookups, std::string host)
      : strand_(asio::make_strand(runtime.io())) {
    asio::co_spawn(strand_, wait(lookups, std::move(host), state_),
                   asio::bind_cancellation_slot(cancel_.slot(), asio::detached));
  }
  ~Caller() { give_up(); }
  void give_up() {
    // The signal belongs to the caller's strand, where the caller is waiting by then.
    std::promise<void> done;
    asio::post(strand_, [&] {
      cancel_.emit(asio::cancellation_type::terminal);
      done.set_value();
    });
    done.get_future().wait();
  }
  std::optional<Result<Addresses>> answer() const {
    std::lock_guard lock(state_->mutex);
    return state_->answer;
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<Result<Addresses>> answer;
  };
  static asio::awaitable<void> wait(NameLookups& lookups, std::string host,
                                    std::shared_ptr<State> state) {
    Result<Addresses> answer = co_await lookups.resolve(std::move(host));
    std::lock_guard lock(state->mutex);
    state->answer.emplace(std::move(answer));
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::cancellation_signal cancel_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

bool answered(const Caller& caller) { return caller.answer().has_value(); }
bool abandoned(const Caller& caller) {
  auto answer = caller.answer();
  return answer && !answer->ok() && answer->error().message() == kLookupAbandoned;
}

TEST(NameLookupsTest, AWaitGivenUpEndsAtOnceAndTheLateAnswerIsDropped) {
  HeldNames names;
  test::Runtime runtime;
  NameLookups lookups(names.lookup(), 4);
  Caller caller(runtime, lookups, "slow.test");
  ASSERT_TRUE(test::wait_until([&] { return names.running() == 1; }));
  caller.give_up();
  EXPECT_TRUE(test::wait_until([&] { return abandoned(caller); }, 2s));
  EXPECT_EQ(names.running(), 1u) << "the look-up itself runs on";
  names.release("slow.test");
  EXPECT_TRUE(test::wait_until([&] { return lookups.threads() == 0; }));
  EXPECT_TRUE(abandoned(caller));
}

TEST(NameLookupsTest, ANameUnderWayIsLookedUpOnceForAllItsCallers) {
  HeldNames names;
  test::Runtime runtime;
  NameLookups lookups(names.lookup(), 4);
  Caller first(runtime, lookups, "cop.test");
  ASSERT_TRUE(test::wait_until([&] { return names.running() == 1; }));
  Caller second(runtime, lookups, "cop.test");
  Caller third(runtime, lookups, "cop.test");
  third.give_up();
  ASSERT_TRUE(test::wait_until([&] { return abandoned(third); }));
  names.release("cop.test");
  ASSERT_TRUE(test::wait_until([&] { return answered(first) && answered(second); }));
  EXPECT_TRUE(first.answer()->ok());
  EXPECT_TRUE(second.answer()->ok());
  EXPECT_EQ(names.asked(), std::vector<std::string>{"cop.test"});
}

// Names that never answer hold at most the bound's threads; beyond it a look-up waits for a free
// thread, and one whose caller gave up meanwhile is never started.
TEST(NameLookupsTest, TheThreadsAreBoundedAndALookUpNobodyWaitsForIsNeverStarted) {
  HeldNames names;
  test::Runtime runtime;
  NameLookups lookups(names.lookup(), 3);
  std::vector<std::unique_ptr<Caller>> stuck;
  for (int i = 0; i < 3; ++i) {
    stuck.push_back(std::make_unique<Caller>(runtime, lookups, "n" + std::to_string(i) + ".test"));
  }
  ASSERT_TRUE(test::wait_until([&] { return names.running() == 3; }));
  for (auto& caller : stuck) caller->give_up();

  Caller dropped(runtime, lookups, "dropped.test");
  Caller live(runtime, lookups, "live.test");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lookups.threads(), 3u);
  EXPECT_FALSE(answered(live));
  dropped.give_up();
  EXPECT_TRUE(test::wait_until([&] { return abandoned(dropped); }, 2s));

  names.release("live.test");
  names.release("n0.test");
  EXPECT_TRUE(test::wait_until([&] { return answered(live); }));
  EXPECT_TRUE(live.answer()->ok());
  for (const char* name : {"n1.test", "n2.test"}) names.release(name);
  EXPECT_TRUE(test::wait_until([&] { return lookups.threads() == 0; }));
  EXPECT_EQ(names.most_at_once(), 3u);
  std::vector<std::string> asked = names.asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "dropped.test"), 0);
}

}  // namespace
}  // namespace kestrav
