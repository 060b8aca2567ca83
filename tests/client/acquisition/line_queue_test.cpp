/*
 * Exercises the bounded line queue and the task set with real coroutines on a test runtime. The
 * helper coroutines take their sending or receiving end by value, so an end stays alive while the
 * coroutine holding it does, and giving ends up is how the tests close a queue from either side. A
 * test starts a send or a receive as a future, shows with a short timeout that it is held, makes
 * the one move that should free it, then waits with a generous timeout. The task set tests count
 * destructors, to show that aborted coroutines really unwound.
 */
#include "client/acquisition/line_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/acquisition/acquisition_test_support.h"
#include "client/task_set.h"

namespace kestrav {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using test::Runtime;
using test::wait_until;

// Only an empty optional ends the loop; an empty string is a line like the others, because the
// condition tests the optional and not the text.
awaitable<std::vector<std::string>> receive_all(LineReceiver receiver) {
  std::vector<std::string> out;
  while (std::optional<std::string> line = co_await receiver.receive()) out.push_back(*line);
  co_return out;
}

// Both arguments are owned by the coroutine: it may still be waiting for room long after the
// caller's expression, and any temporary in it, is gone.
awaitable<bool> send_line(LineSender sender, std::string line) {
  co_return co_await sender.send(std::move(line));
}

TEST(LineQueueTest, LinesComeInSendOrderAndTheQueueEndsOnceEverySenderIsGone) {
  Runtime runtime;
  LineQueue queue = make_line_queue(runtime.executor(), 8);
  LineSender second = queue.sender.clone();
  EXPECT_TRUE(runtime.run(send_line(queue.sender, "a")));
  EXPECT_TRUE(runtime.run(send_line(second, "b")));
  EXPECT_TRUE(runtime.run(send_line(queue.sender, "c")));
  queue.sender = LineSender();
  // One sending end remains: the receiver must wait for it, then take every queued line.
  std::future<std::vector<std::string>> all =
      asio::co_spawn(runtime.io(), receive_all(std::move(queue.receiver)), asio::use_future);
  // The three queued lines cannot complete this future, since receive_all returns at the end of
  // the stream only. A ready future here would mean that the first sender's departure was taken
  // for the end.
  EXPECT_EQ(all.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(runtime.run(send_line(second, "d")));
  second = LineSender();
  ASSERT_EQ(all.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(all.get(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(LineQueueTest, AFullQueueHoldsTheSenderUntilALineIsTaken) {
  Runtime runtime;
  LineQueue queue = make_line_queue(runtime.executor(), 2);
  EXPECT_TRUE(runtime.run(send_line(queue.sender, "1")));
  EXPECT_TRUE(runtime.run(send_line(queue.sender, "2")));
  std::future<bool> third =
      asio::co_spawn(runtime.io(), send_line(queue.sender, "3"), asio::use_future);
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Taking "1" frees one of the two places, and nothing else in the test does, so this is what
  // lets "3" in.
  EXPECT_EQ(runtime.run(queue.receiver.receive()), "1");
  ASSERT_EQ(third.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(third.get());
}

TEST(LineQueueTest, SendersFindTheQueueClosedOnceTheReceiverIsGoneEvenWhileWaitingForRoom) {
  Runtime runtime;
  LineQueue queue = make_line_queue(runtime.executor(), 1);
  EXPECT_TRUE(runtime.run(send_line(queue.sender, "1")));
  std::future<bool> waiting =
      asio::co_spawn(runtime.io(), send_line(queue.sender, "2"), asio::use_future);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // A full queue is not a closed one: the sender is held, yet the receiver still exists.
  EXPECT_FALSE(queue.sender.is_closed());
  { LineReceiver gone = std::move(queue.receiver); }
  // The receiver's destruction must wake the held send with false. Line "1" still fills the queue,
  // so no room will ever be made and the send would otherwise stay suspended.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(queue.sender.is_closed());
  EXPECT_FALSE(runtime.run(send_line(queue.sender, "3")));
}

// Sends all the lines with one call. The sender it holds keeps the queue open until the last line
// is in, even when the caller has given up its own end.
awaitable<bool> send_batch(LineSender sender, std::vector<std::string> lines) {
  LineBatch batch;
  for (const std::string& line : lines) batch.add(line);
  co_return co_await sender.send(batch);
}

// Batches as the processing task takes them, until the end of the stream.
awaitable<std::vector<std::vector<std::string>>> receive_batches(LineReceiver receiver) {
  std::vector<std::vector<std::string>> out;
  LineBatch batch;
  // One batch object serves every receive, so its lines are copied into strings of their own
  // before the next call refills it.
  while (co_await receiver.receive(batch)) {
    std::vector<std::string>& lines = out.emplace_back();
    for (size_t i = 0; i < batch.size(); ++i) lines.emplace_back(batch[i]);
  }
  co_return out;
}

TEST(LineQueueTest, ABatchLargerThanTheQueueGoesInAsRoomIsMadeInOrderAndNeverBeyondCapacity) {
  Runtime runtime;
  LineQueue queue = make_line_queue(runtime.executor(), 3);
  // Seven lines against a capacity of 3, with an empty one among them that must come through as a
  // line and not be dropped.
  const std::vector<std::string> lines = {"1", "2", "", "4", "5", "6", "7"};
  std::future<bool> sent =
      asio::co_spawn(runtime.io(), send_batch(queue.sender, lines), asio::use_future);
  // Three lines fit; the rest wait for room.
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  queue.sender = LineSender();
  std::vector<std::vector<std::string>> batches =
      runtime.run(receive_batches(std::move(queue.receiver)));
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  std::vector<std::string> all;
  for (const auto& batch : batches) {
    // A receive that returns true must bring at least one line, and never more than the queue can
    // hold at a time.
    EXPECT_FALSE(batch.empty());
    EXPECT_LE(batch.size(), 3u);
    all.insert(all.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(all, lines);
}

TEST(LineQueueTest, SendersWaitingForRoomAllGoOnAndEachKeepsItsOrder) {
  Runtime runtime;
  LineQueue queue = make_line_queue(runtime.executor(), 2);
  std::vector<std::future<bool>> sends;
  for (const char* source : {"a", "b", "c"}) {
    std::vector<std::string> lines;
    // Three sources of five lines make 15, against a capacity of 2, so the batches compete for
    // room throughout.
    for (int i = 0; i < 5; ++i) lines.push_back(std::string(source) + std::to_string(i));
    sends.push_back(asio::co_spawn(runtime.io(), send_batch(queue.sender.clone(), lines),
                                   asio::use_future));
  }
  queue.sender = LineSender();
  std::vector<std::vector<std::string>> batches =
      runtime.run(receive_batches(std::move(queue.receiver)));
  for (auto& send : sends) {
    ASSERT_EQ(send.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(send.get());
  }
  // Lines are grouped by their first character, "a3" under 'a'. How the sources interleave is left
  // open; only the order within each one is checked.
  std::map<char, std::vector<std::string>> by_source;
  size_t count = 0;
  for (const auto& batch : batches) {
    EXPECT_LE(batch.size(), 2u);
    for (const std::string& line : batch) by_source[line[0]].push_back(line);
    count += batch.size();
  }
  EXPECT_EQ(count, 15u);
  for (const auto& [source, lines] : by_source) {
    SCOPED_TRACE(source);
    EXPECT_EQ(lines, (std::vector<std::string>{std::string(1, source) + "0", std::string(1, source) + "1",
                                               std::string(1, source) + "2", std::string(1, source) + "3",
                                               std::string(1, source) + "4"}));
  }
}

// A task that waits for ever on a socket read, and counts its own unwinding.
awaitable<void> read_forever(asio::ip::tcp::socket* socket, std::atomic<int>* unwound) {
  // The destructor runs whether the wait ends by an exception or the suspended frame is destroyed,
  // so the count does not depend on how an abort is carried out.
  struct Count {
    std::atomic<int>* n;
    ~Count() { ++*n; }
  } count{unwound};
  char byte = 0;
  co_await socket->async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
}

awaitable<void> sleep_forever(std::atomic<int>* unwound) {
  struct Count {
    std::atomic<int>* n;
    ~Count() { ++*n; }
  } count{unwound};
  // An hour is far beyond any wait in these tests, so only an abort can end the task.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

// The abort must come first: the tasks here never end by themselves, so a join alone would not
// return.
awaitable<void> abort_and_join(TaskSet& set) {
  set.abort_all();
  co_await set.join();
}

TEST(TaskSetTest, AbortEndsTasksAtTheirWaitAndJoinReturnsOnceAllHaveUnwound) {
  Runtime runtime;
  // A connected pair whose peer never writes.
  asio::ip::tcp::acceptor acceptor(runtime.io(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(runtime.io());
  // The system completes this connection from the listening socket's backlog, so one thread can
  // connect first and accept afterwards.
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket served = acceptor.accept();

  std::atomic<int> unwound = 0;
  TaskSet set(runtime.executor());
  set.spawn(read_forever(&served, &unwound));
  set.spawn(sleep_forever(&unwound));
  set.spawn(sleep_forever(&unwound));
  EXPECT_EQ(set.running(), 3u);
  runtime.run(abort_and_join(set));
  EXPECT_EQ(set.running(), 0u);
  // Read once, without polling: when join returns, all three destructors must already have run.
  EXPECT_EQ(unwound, 3);
}

TEST(TaskSetTest, DroppingTheSetAbortsItsTasks) {
  Runtime runtime;
  std::atomic<int> unwound = 0;
  {
    TaskSet set(runtime.executor());
    set.spawn(sleep_forever(&unwound));
    ASSERT_TRUE(wait_until([&] { return set.running() == 1; }));
  }
  // Polled, because the test does not ask the set's destructor to wait until the task has unwound.
  EXPECT_TRUE(wait_until([&] { return unwound == 1; }));
}

}  // namespace
}  // namespace kestrav
