// The look-up service, with a name resolution held by the test and with the system's behind a name
// server that never answers: waits given up end at once, the threads held are bounded, a name
// under way is looked up once, a look-up nobody waits for any more is never started, and
// abandoned look-ups never hold up a waited-for one.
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
#include "support/silent_names.h"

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
  // Returns once the caller waits on the service: the start of its wait, queued first on its
  // strand, has run.
  void wait_started() {
    on_strand([] {});
  }
  void give_up() {
    // The signal belongs to the caller's strand, where the caller is waiting by then.
    on_strand([this] { cancel_.emit(asio::cancellation_type::terminal); });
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
  // Runs fn on the caller's strand, after what was queued there before, and returns once it has.
  template <class F>
  void on_strand(F fn) {
    std::promise<void> done;
    asio::post(strand_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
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

bool asked_for(const HeldNames& names, const std::string& host) {
  std::vector<std::string> asked = names.asked();
  return std::find(asked.begin(), asked.end(), host) != asked.end();
}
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
  // Released before the second caller waits, the name would be looked up again for it.
  second.wait_started();
  Caller third(runtime, lookups, "cop.test");
  third.give_up();
  ASSERT_TRUE(test::wait_until([&] { return abandoned(third); }));
  names.release("cop.test");
  ASSERT_TRUE(test::wait_until([&] { return answered(first) && answered(second); }));
  EXPECT_TRUE(first.answer()->ok());
  EXPECT_TRUE(second.answer()->ok());
  EXPECT_EQ(names.asked(), std::vector<std::string>{"cop.test"});
}

// Look-ups that are waited for hold at most the bound's threads; beyond it a look-up waits for a
// free thread, and one whose caller gave up meanwhile is never started.
TEST(NameLookupsTest, TheThreadsAreBoundedAndALookUpNobodyWaitsForIsNeverStarted) {
  HeldNames names;
  test::Runtime runtime;
  NameLookups lookups(names.lookup(), 3);
  std::vector<std::unique_ptr<Caller>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Caller>(runtime, lookups, "n" + std::to_string(i) + ".test"));
  }
  ASSERT_TRUE(test::wait_until([&] { return names.running() == 3; }));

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
  for (const auto& caller : slow) {
    ASSERT_TRUE(test::wait_until([&] { return answered(*caller); }));
    EXPECT_TRUE(caller->answer()->ok());
  }
  EXPECT_EQ(names.most_at_once(), 3u);
  std::vector<std::string> asked = names.asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "dropped.test"), 0);
}

// Starts a look-up of each name in turn and gives it up once it runs, as quick configuration
// changes abandon the look-ups of the names they replace. Whether each one ran.
bool abandon_one_by_one(test::Runtime& runtime, NameLookups& lookups,
                        const std::vector<std::string>& hosts) {
  bool all_ran = true;
  for (const std::string& host : hosts) {
    const std::size_t before = lookups.threads();
    Caller caller(runtime, lookups, host);
    if (!test::wait_until([&] { return lookups.threads() == before + 1; }, 2s)) {
      ADD_FAILURE() << host << " did not start";
      all_ran = false;
    }
    caller.give_up();
  }
  return all_ran;
}

// Abandoned look-ups stop counting against the bound of waited-for ones and have a bound of their
// own. Beyond it, a look-up given up keeps its waited-for place until an abandoned one ends; a
// caller that asks again for a name still running joins its look-up.
TEST(NameLookupsTest, AbandonedLookUpsHaveABoundOfTheirOwn) {
  HeldNames names;
  test::Runtime runtime;
  NameLookups lookups(names.lookup(), 2, 3);
  std::vector<std::string> stuck;
  for (int i = 0; i < 5; ++i) stuck.push_back("n" + std::to_string(i) + ".test");
  // Three fill the abandoned places, two stay on the waited-for ones.
  ASSERT_TRUE(abandon_one_by_one(runtime, lookups, stuck));

  Caller live(runtime, lookups, "live.test");
  Caller again(runtime, lookups, "n1.test");
  again.wait_started();
  // The five look-ups run (a thread may start its look-up a while after it is counted), and no
  // thread starts for live.test.
  ASSERT_TRUE(test::wait_until([&] { return names.running() == 5u; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lookups.threads(), 5u);

  // n0 ends: a look-up on a waited-for place moves to the free abandoned place, and live.test
  // takes its place.
  names.release("n0.test");
  EXPECT_TRUE(test::wait_until([&] { return asked_for(names, "live.test"); }));
  EXPECT_EQ(lookups.threads(), 5u);
  names.release("live.test");
  EXPECT_TRUE(test::wait_until([&] { return answered(live); }));
  EXPECT_TRUE(live.answer()->ok());

  EXPECT_FALSE(answered(again));
  names.release("n1.test");
  EXPECT_TRUE(test::wait_until([&] { return answered(again); }));
  EXPECT_TRUE(again.answer()->ok());
  for (const char* name : {"n2.test", "n3.test", "n4.test"}) names.release(name);
  EXPECT_TRUE(test::wait_until([&] { return lookups.threads() == 0; }));
  EXPECT_EQ(names.most_at_once(), 5u);
  std::vector<std::string> asked = names.asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "n1.test"), 1);
}

// With a name server that never answers, more look-ups abandoned one after another than the bound
// of waited-for ones: a look-up of a name that answers at once runs at once.
TEST(NameLookupsTest, AbandonedLookUpsNeverHoldUpOneThatIsWaitedFor) {
  if (!test::in_silent_names_child()) return test::run_with_silent_names(60s);
  constexpr int kStuck = 40;  // beyond the 32 waited-for look-ups
  test::Runtime runtime;
  NameLookups lookups;
  std::vector<std::string> stuck;
  for (int i = 0; i < kStuck; ++i) {
    stuck.push_back("n" + std::to_string(i) + "." + test::kSilentName);
  }
  EXPECT_TRUE(abandon_one_by_one(runtime, lookups, stuck));

  auto start = std::chrono::steady_clock::now();
  Caller live(runtime, lookups, "localhost");
  ASSERT_TRUE(test::wait_until([&] { return answered(live); }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(live.answer()->ok());
  // The abandoned look-ups still hold their threads: the system's look-up cannot be interrupted.
  EXPECT_EQ(lookups.threads(), static_cast<std::size_t>(kStuck));
}

}  // namespace
}  // namespace kestrav
