/*
 * Checks what set_sync_status leaves in the shared status: the link, the last error and the number
 * of outbox rows. Each test prepares the table or the status, applies link changes through the
 * coroutine, then compares snapshots. Rows must be queued before the change that is to count them.
 */
#include "client/sync/status.h"

#include <gtest/gtest.h>

#include "client/sync/sync_test_support.h"

namespace kestrav {
namespace {

using boost::asio::awaitable;
using test::run_async;

class SyncStatusWriterTest : public test::SyncFixture {
 protected:
  void set(LinkState link, std::optional<std::string> error) {
    // The lambda holds link and error by reference, so the coroutine has to finish before set()
    // returns.
    run_async(
        [&]() -> awaitable<void> { co_await set_sync_status(state_, link, std::move(error)); });
  }
  SyncStatus status() const { return state_.sync_status->snapshot(); }
  // Inserts straight into the table without touching the status, so pending_ops has to come from
  // the next set().
  void queue(int rows) {
    for (int i = 0; i < rows; ++i) {
      exec_raw(
          "INSERT INTO outbox (payload, created_at) VALUES ('{\"type\":\"request_sync\"}', 'x')");
    }
  }
};

TEST_F(SyncStatusWriterTest, AFailureShowsOfflineItsTextAndTheOutboxCount) {
  const UtcTime synced = UtcTime::from_unix(1740830400);
  // Seeds two fields that set() is not given, to show that a failure keeps them.
  state_.sync_status->write([&](SyncStatus& s) {
    s.last_sync = synced;
    s.server_version = "2.4.1";
  });
  queue(3);
  set(LinkState::offline, "Liaison fermée par le serveur");
  SyncStatus s = status();
  EXPECT_EQ(s.link, LinkState::offline);
  EXPECT_EQ(s.last_error, "Liaison fermée par le serveur");
  EXPECT_EQ(s.pending_ops, 3);
  EXPECT_EQ(s.last_sync, synced);
  EXPECT_EQ(s.server_version, "2.4.1");
}

// Only online clears the last failure; an error text always replaces it.
TEST_F(SyncStatusWriterTest, LastErrorIsKeptUntilTheLinkIsOnline) {
  struct Step {
    LinkState link;
    std::optional<std::string> error;
    std::optional<std::string> shown;
  };
  // The steps share one status, so their order matters: the second still shows the first's
  // "panne", and the sixth shows nothing because the fifth cleared it.
  const std::vector<Step> steps = {
      {LinkState::offline, "panne", "panne"},
      {LinkState::connecting, std::nullopt, "panne"},
      {LinkState::disabled, std::nullopt, "panne"},
      {LinkState::offline, "autre panne", "autre panne"},
      {LinkState::online, std::nullopt, std::nullopt},
      {LinkState::connecting, std::nullopt, std::nullopt},
      {LinkState::online, "refus", "refus"},
  };
  for (const Step& step : steps) {
    set(step.link, step.error);
    SCOPED_TRACE(to_string(step.link));
    EXPECT_EQ(status().link, step.link);
    EXPECT_EQ(status().last_error, step.shown);
  }
}

TEST_F(SyncStatusWriterTest, AnOutboxThatCannotBeCountedShowsNothingPending) {
  queue(2);
  set(LinkState::online, std::nullopt);
  EXPECT_EQ(status().pending_ops, 2);
  // The 2 read just before proves that the later 0 replaces an old count.
  exec_raw("DROP TABLE outbox");
  set(LinkState::offline, "panne");
  EXPECT_EQ(status().pending_ops, 0);
  EXPECT_EQ(status().link, LinkState::offline);
  // The failed count leaves no log line either.
  EXPECT_TRUE(test::take_log_lines().empty());
}

}  // namespace
}  // namespace kestrav
