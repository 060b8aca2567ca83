#include "client/sync/pacing.h"

#include <gtest/gtest.h>

#include <string>

#include "client/sync/sync_test_support.h"

namespace kestrav {
namespace {

using boost::asio::awaitable;
using test::run_async;

class PacedWriterTest : public ::testing::Test {
 protected:
  // Writes the message partway written as far as the budget allows.
  bool flush() {
    Result<bool> done = run_async([&] { return writer_.flush(); });
    EXPECT_TRUE(done.ok());
    return done.ok() && *done;
  }
  // The server answers the last ping.
  void answer_last() {
    ASSERT_TRUE(frames_.pings().take_pong(sender_.pings.back()));
    writer_.take_answers();
  }

  test::RecordingSender sender_;
  FrameQueue frames_;
  PacedWriter writer_{sender_, frames_.pings()};
};

// A message goes in frames of bounded size, with pings between them; what awaits the server's
// answer stops at the budget, and each answer lets more go.
TEST_F(PacedWriterTest, FramesStopAtTheBudgetUntilTheServerAnswers) {
  const std::string message(5 * kUnconfirmedFloor / 2, 'm');
  ASSERT_TRUE(writer_.may_start());
  writer_.start(message);
  EXPECT_EQ(writer_.position(), message.size());
  EXPECT_FALSE(flush());
  EXPECT_TRUE(writer_.partway());
  EXPECT_FALSE(writer_.may_start());
  EXPECT_LE(sender_.bytes, kUnconfirmedFloor);
  EXPECT_GT(sender_.bytes, kUnconfirmedFloor - kPartBytes);
  ASSERT_FALSE(sender_.pings.empty());
  EXPECT_EQ(sender_.order.back(), "ping");  // what went can be answered
  EXPECT_EQ(writer_.confirmed(), 0u);

  for (int round = 0; round < 10 && writer_.partway(); ++round) {
    answer_last();
    flush();
  }
  EXPECT_FALSE(writer_.partway());
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0], message);
  for (std::size_t i = 0; i + 1 < sender_.order.size(); ++i) {
    if (sender_.order[i] == "ping") {
      EXPECT_EQ(sender_.order[i + 1], "frame") << i;
    }
  }
}

// What the server read within the last seconds may await its answer at once: on a fast path the
// budget grows with it, up to its ceiling.
TEST_F(PacedWriterTest, TheBudgetFollowsWhatTheServerReadLately) {
  EXPECT_EQ(writer_.budget(), kUnconfirmedFloor);
  sender_.answer_to = &frames_;  // a fast server, which answers every ping at once
  const std::string message(kPartBytes, 'm');
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(writer_.may_start());
    writer_.start(message);
    ASSERT_TRUE(flush());
    ASSERT_TRUE(run_async([&] { return writer_.ping(); }).ok());
    writer_.take_answers();
  }
  EXPECT_EQ(writer_.confirmed(), 40 * kPartBytes);
  EXPECT_EQ(writer_.budget(), 40 * kPartBytes);
}

}  // namespace
}  // namespace kestrav
