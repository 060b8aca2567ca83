#include "client/sync/outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/sync/sync_test_support.h"
#include "records/client_message.h"

namespace kestrav {
namespace {

using boost::asio::awaitable;
using test::run_async;
using test::take_log_messages;

std::string deletion(const std::string& id) {
  return write_client_message(ClientMessage{ClientMessage::TrackDelete{id}});
}

class OutboxDrainTest : public test::SyncFixture {
 protected:
  // Inserts the payloads as outbox rows, seq 1, 2, ... in a fresh table.
  void insert(const std::vector<std::string>& payloads) {
    SQLite::Database db(db_path(), SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(db);
    SQLite::Statement stmt(db, "INSERT INTO outbox (payload, created_at) VALUES (?, 'x')");
    for (const std::string& p : payloads) {
      stmt.bind(1, p);
      stmt.exec();
      stmt.reset();
    }
    tx.commit();
  }

  // One drain of this session's outbox, with nothing confirmed.
  Result<void> drain() {
    return run_async([&]() -> awaitable<Result<void>> {
      co_return co_await outbox_.drain(state_.db_pool, sender_, pings_, frames_);
    });
  }
  // The server answers the ping with this payload.
  Result<void> pong(const std::string& payload) {
    std::optional<uint64_t> ping = pings_.answered(payload);
    EXPECT_TRUE(ping.has_value()) << payload;
    return run_async([&]() -> awaitable<Result<void>> {
      co_return co_await outbox_.confirm(state_.db_pool, ping.value_or(0));
    });
  }
  // A drain whose batches the server has all read (it answers the last ping).
  Result<void> drain_confirmed() {
    Result<void> drained = drain();
    if (drained.ok() && !sender_.pings.empty()) return pong(sender_.pings.back());
    return drained;
  }

  // The track ids of each frame sent, which must each be an offline batch of deletions.
  std::vector<std::vector<std::string>> frames() const {
    std::vector<std::vector<std::string>> out;
    for (const std::string& text : sender_.sent) {
      auto message = read_client_message(text);
      EXPECT_TRUE(message.ok()) << text;
      if (!message.ok()) continue;
      std::vector<std::string> ids;
      for (const auto& op : std::get<ClientMessage::OfflineBatch>(message->content).ops) {
        ids.push_back(std::get<ClientMessage::TrackDelete>(op.content).track_id);
      }
      out.push_back(std::move(ids));
    }
    return out;
  }

  std::vector<int64_t> remaining_seqs() const {
    SQLite::Database db(db_path(), SQLite::OPEN_READONLY);
    SQLite::Statement stmt(db, "SELECT seq FROM outbox ORDER BY seq");
    std::vector<int64_t> out;
    while (stmt.executeStep()) out.push_back(stmt.getColumn(0).getInt64());
    return out;
  }

  test::RecordingSender sender_;
  FrameQueue frames_;  // what the server answers
  PingCounter pings_;
  OutboxDrain outbox_;
};

std::vector<std::string> ids(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("T" + std::to_string(i));
  return out;
}

std::vector<std::string> deletions(int from, int to) {
  std::vector<std::string> out;
  for (const std::string& id : ids(from, to)) out.push_back(deletion(id));
  return out;
}

const std::string kSent200 =
    "INFO kestrav_client::sync: 200 opération(s) en attente transmise(s) au serveur";

TEST_F(OutboxDrainTest, AnEmptyOutboxSendsNothing) {
  EXPECT_TRUE(drain().ok());
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_TRUE(sender_.pings.empty());
  EXPECT_TRUE(take_log_messages().empty());
}

TEST_F(OutboxDrainTest, RowsGoInFramesOfAtMost200InSeqOrder) {
  insert(deletions(1, 450));
  EXPECT_TRUE(drain_confirmed().ok());
  EXPECT_EQ(frames(),
            (std::vector<std::vector<std::string>>{ids(1, 200), ids(201, 400), ids(401, 450)}));
  EXPECT_EQ(sender_.pings, (std::vector<std::string>{"1", "2", "3"}));
  std::string last = R"({"type":"offline_batch","payload":{"ops":[)";
  for (const std::string& d : deletions(401, 450)) last += d + (d == deletion("T450") ? "" : ",");
  EXPECT_EQ(sender_.sent.back(), last + "]}}");
  EXPECT_EQ(take_log_messages(),
            (std::vector<std::string>{
                kSent200, kSent200,
                "INFO kestrav_client::sync: 50 opération(s) en attente transmise(s) au serveur"}));
  EXPECT_EQ(count_rows("outbox"), 0);
}

TEST_F(OutboxDrainTest, AnUnreadableRowIsSkippedAndDeletedWithItsBatch) {
  std::vector<std::string> rows = deletions(1, 5);
  rows[2] = R"({"type":"track_delete"})";
  rows[3] += "  \r\n";  // blanks after the message are no fault
  insert(rows);
  EXPECT_TRUE(drain_confirmed().ok());
  EXPECT_EQ(frames(), (std::vector<std::vector<std::string>>{{"T1", "T2", "T4", "T5"}}));
  EXPECT_EQ(take_log_messages(),
            (std::vector<std::string>{
                "WARN kestrav_client::store: Message illisible retiré de la file d'envoi (seq 3)",
                "INFO kestrav_client::sync: 4 opération(s) en attente transmise(s) au serveur"}));
  EXPECT_EQ(count_rows("outbox"), 0);
}

// Unreadable rows after the last readable one wait for a later row to carry them away.
TEST_F(OutboxDrainTest, TrailingUnreadableRowsStayUntilALaterRowIsSent) {
  std::vector<std::string> rows = deletions(1, 3);
  rows.push_back("pas du JSON");
  rows.push_back(deletion("T5") + "x");
  insert(rows);
  EXPECT_TRUE(drain_confirmed().ok());
  EXPECT_EQ(frames(), (std::vector<std::vector<std::string>>{{"T1", "T2", "T3"}}));
  EXPECT_EQ(remaining_seqs(), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(take_log_messages().size(), 1u);

  EXPECT_TRUE(drain_confirmed().ok());
  EXPECT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(remaining_seqs(), (std::vector<int64_t>{4, 5}));

  insert({deletion("T6")});
  EXPECT_TRUE(drain_confirmed().ok());
  EXPECT_EQ(frames().back(), (std::vector<std::string>{"T6"}));
  EXPECT_EQ(remaining_seqs(), (std::vector<int64_t>{}));
  EXPECT_EQ(take_log_messages().size(), 3u);  // two rows dropped, one sent
}

// A whole page of unreadable rows does not hide the rows behind it.
TEST_F(OutboxDrainTest, UnreadableRowsAtTheHeadDoNotBlockTheRowsBehind) {
  std::vector<std::string> rows(250, "{}");
  for (const std::string& d : deletions(251, 253)) rows.push_back(d);
  insert(rows);
  EXPECT_TRUE(drain_confirmed().ok());
  EXPECT_EQ(frames(), (std::vector<std::vector<std::string>>{ids(251, 253)}));
  EXPECT_EQ(count_rows("outbox"), 0);
  std::vector<std::string> log = take_log_messages();
  ASSERT_EQ(log.size(), 251u);
  EXPECT_EQ(log.front(),
            "WARN kestrav_client::store: Message illisible retiré de la file d'envoi (seq 1)");
  EXPECT_EQ(log.back(),
            "INFO kestrav_client::sync: 3 opération(s) en attente transmise(s) au serveur");
}

TEST_F(OutboxDrainTest, OnlyUnreadableRowsSendNothingAndStay) {
  insert(std::vector<std::string>(250, "[]"));
  EXPECT_TRUE(drain_confirmed().ok());
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_EQ(count_rows("outbox"), 250);
  EXPECT_TRUE(take_log_messages().empty());
}

TEST_F(OutboxDrainTest, AFailedSendDeletesNothing) {
  insert(deletions(1, 450));
  sender_.fail_from = 1;
  Result<void> r = drain();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Liaison rompue");
  EXPECT_EQ(sender_.sent.size(), 1u);  // the first frame went out, its ping did not
  EXPECT_EQ(count_rows("outbox"), 450);
  EXPECT_TRUE(take_log_messages().empty());
}

// A frame flushed to the socket may still die on the path: its rows go only once the server
// shows that it has read past them, and a pong confirms the batches sent before its ping only.
TEST_F(OutboxDrainTest, RowsStayUntilAPongShowsTheServerReadThem) {
  insert(deletions(1, 450));
  EXPECT_TRUE(drain().ok());
  EXPECT_EQ(sender_.sent.size(), 3u);
  EXPECT_EQ(sender_.pings, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(count_rows("outbox"), 450);
  EXPECT_TRUE(take_log_messages().empty());
  EXPECT_FALSE(outbox_.all_confirmed());

  EXPECT_TRUE(pong("1").ok());
  EXPECT_EQ(remaining_seqs().front(), 201);
  EXPECT_EQ(take_log_messages(), (std::vector<std::string>{kSent200}));
  EXPECT_TRUE(pong("1").ok());  // answered twice: nothing more
  EXPECT_TRUE(take_log_messages().empty());

  // The session does not send again what waits for its confirmation; a new row goes alone.
  insert({deletion("T451")});
  EXPECT_TRUE(drain().ok());
  EXPECT_EQ(frames().back(), (std::vector<std::string>{"T451"}));
  EXPECT_EQ(sender_.sent.size(), 4u);

  EXPECT_TRUE(pong("4").ok());  // a server may answer only the latest ping
  EXPECT_EQ(count_rows("outbox"), 0);
  EXPECT_TRUE(outbox_.all_confirmed());
  EXPECT_EQ(take_log_messages().size(), 3u);
}

// A long drain on a slow link keeps what the server has read as it goes: the pongs that come in
// meanwhile confirm their batches before the next one is sent.
TEST_F(OutboxDrainTest, PongsThatComeDuringTheDrainConfirmAsItGoes) {
  insert(deletions(1, 450));
  std::vector<int64_t> left_before_each_frame;
  sender_.on_send = [&](const std::string&) {
    left_before_each_frame.push_back(count_rows("outbox"));
  };
  sender_.answer_to = &frames_;
  EXPECT_TRUE(drain().ok());
  EXPECT_EQ(left_before_each_frame, (std::vector<int64_t>{450, 250, 50}));
  EXPECT_EQ(count_rows("outbox"), 0);
  EXPECT_TRUE(outbox_.all_confirmed());
}

// What a session sent without confirmation is sent again, whole and in order, by the next one.
TEST_F(OutboxDrainTest, TheNextSessionSendsTheUnconfirmedRowsAgain) {
  insert(deletions(1, 250));
  EXPECT_TRUE(drain().ok());
  EXPECT_TRUE(pong("1").ok());
  OutboxDrain next;
  PingCounter next_pings;
  sender_.sent.clear();
  EXPECT_TRUE(run_async([&]() -> awaitable<Result<void>> {
                co_return co_await next.drain(state_.db_pool, sender_, next_pings, frames_);
              }).ok());
  EXPECT_EQ(frames(), (std::vector<std::vector<std::string>>{ids(201, 250)}));
}

TEST_F(OutboxDrainTest, AStoreFailureEndsTheDrainWithItsError) {
  exec_raw("DROP TABLE outbox");
  Result<void> r = drain();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("outbox"), std::string::npos) << r.error().message();
  EXPECT_TRUE(sender_.sent.empty());
}

}  // namespace
}  // namespace kestrav
