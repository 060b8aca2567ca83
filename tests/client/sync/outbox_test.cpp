#include "client/sync/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/sync/sync_test_support.h"
#include "records/client_message.h"

namespace kestrav {
namespace {

using boost::asio::awaitable;
using test::run_async;
using test::take_log_lines;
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

  // One drain of this session's outbox, with nothing confirmed, to its end or until it waits for
  // confirmations.
  Result<bool> send() {
    return run_async([&]() -> awaitable<Result<bool>> {
      co_return co_await outbox_.send(state_.db_pool, sender_, frames_.pings(), triage_);
    });
  }
  // One drain to its end.
  Result<void> drain() {
    Result<bool> sent = send();
    if (!sent.ok()) return sent.error();
    EXPECT_TRUE(*sent);
    return Result<void>();
  }
  // The server answers the ping with this payload.
  Result<void> pong(const std::string& payload) {
    EXPECT_TRUE(frames_.pings().take_pong(payload)) << payload;
    return run_async([&]() -> awaitable<Result<void>> {
      co_return co_await outbox_.confirm(state_.db_pool, frames_.pings().answered(), triage_);
    });
  }
  // A drain whose batches the server has all read (it answers the last ping).
  Result<void> drain_confirmed() {
    Result<void> drained = drain();
    if (drained.ok() && !outbox_.all_confirmed()) return pong(sender_.pings.back());
    return drained;
  }
  // The numbers of the pings sent, in order.
  std::vector<std::string> ping_numbers() const {
    std::vector<std::string> out;
    for (const std::string& p : sender_.pings) out.push_back(p.substr(p.rfind('.') + 1));
    return out;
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
  OutboxTriage triage_;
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
  EXPECT_EQ(ping_numbers(), (std::vector<std::string>{"1", "2", "3"}));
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
  EXPECT_EQ(ping_numbers(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(count_rows("outbox"), 450);
  EXPECT_TRUE(take_log_messages().empty());
  EXPECT_FALSE(outbox_.all_confirmed());

  EXPECT_TRUE(pong(sender_.pings[0]).ok());
  EXPECT_EQ(remaining_seqs().front(), 201);
  EXPECT_EQ(take_log_messages(), (std::vector<std::string>{kSent200}));
  EXPECT_FALSE(frames_.pings().take_pong(sender_.pings[0]));  // answered twice: nothing more
  EXPECT_TRUE(take_log_messages().empty());

  // The session does not send again what waits for its confirmation; a new row goes alone.
  insert({deletion("T451")});
  EXPECT_TRUE(drain().ok());
  EXPECT_EQ(frames().back(), (std::vector<std::string>{"T451"}));
  EXPECT_EQ(sender_.sent.size(), 4u);

  EXPECT_TRUE(pong(sender_.pings[3]).ok());  // a server may answer only the latest ping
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
  EXPECT_TRUE(pong(sender_.pings[0]).ok());
  OutboxDrain next;
  FrameQueue next_link;
  sender_.sent.clear();
  EXPECT_TRUE(run_async([&]() -> awaitable<Result<bool>> {
                co_return co_await next.send(state_.db_pool, sender_, next_link.pings(), triage_);
              }).value());
  EXPECT_EQ(frames(), (std::vector<std::vector<std::string>>{ids(201, 250)}));
}

// Large operations go in frames of a bounded size, and the drain stops once its budget waits for
// the server's word, so that on a narrow path the ping behind it is answered within the silence
// limit; each answer lets the next batch go. An operation larger than a batch goes alone. The
// budget is what the server confirmed in the last seconds, and at least the floor that a narrow
// path crosses in time.
TEST_F(OutboxDrainTest, BatchesAreBoundedInBytesAndWhatAwaitsConfirmationFollowsThePath) {
  const std::string padding(kOutboxBatchBytes / 3 - 100, 'x');
  auto rows_from = [&](int first, int count) {
    std::vector<std::string> rows;
    for (int i = first; i < first + count; ++i) {
      rows.push_back(deletion(padding + std::to_string(i)));
    }
    return rows;
  };
  std::vector<std::string> rows = rows_from(1, 20);
  rows.push_back(deletion(std::string(100 * 1024, 'y')));
  rows.push_back(deletion("T22"));
  insert(rows);
  ASSERT_EQ(kOutboxBatchBytes / rows.front().size(), 3u);  // operations a batch takes

  auto unconfirmed_bytes = [&] {
    std::size_t bytes = 0;
    for (std::size_t i = frames_.pings().answered(); i < sender_.sent.size(); ++i) {
      bytes += sender_.sent[i].size();
    }
    return bytes;
  };
  Result<bool> sent = send();
  ASSERT_TRUE(sent.ok());
  EXPECT_FALSE(*sent);  // waits for confirmations
  EXPECT_LE(unconfirmed_bytes(), kUnconfirmedFloor);
  EXPECT_EQ(count_rows("outbox"), 22);

  // The server answers each ping as the drain goes on: the batches follow one another.
  EXPECT_TRUE(pong(sender_.pings[0]).ok());
  EXPECT_EQ(count_rows("outbox"), 19);
  for (int round = 0; round < 20 && count_rows("outbox") > 0; ++round) {
    sent = send();
    ASSERT_TRUE(sent.ok());
    if (!outbox_.all_confirmed()) {
      EXPECT_TRUE(pong(sender_.pings.back()).ok());
    }
  }
  EXPECT_EQ(count_rows("outbox"), 0);
  const std::vector<std::vector<std::string>> sent_frames = frames();
  std::vector<std::size_t> sizes;
  std::size_t confirmed = 0;
  for (const auto& f : sent_frames) sizes.push_back(f.size());
  for (const std::string& f : sender_.sent) confirmed += f.size();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 3, 3, 3, 3, 2, 1, 1}));
  EXPECT_EQ(sent_frames[7].front().size(), 100u * 1024);  // alone, over the batch's bytes

  // Having confirmed that much at once, the server may be sent as much before it answers.
  EXPECT_EQ(outbox_.unconfirmed_budget(), confirmed);
  insert(rows_from(23, 60));
  const std::size_t before = sender_.sent.size();
  sent = send();
  ASSERT_TRUE(sent.ok());
  EXPECT_FALSE(*sent);
  EXPECT_GT(unconfirmed_bytes(), kUnconfirmedFloor);
  EXPECT_LE(unconfirmed_bytes(), confirmed);
  EXPECT_GE(sender_.sent.size() - before, 5u);
}

SentBatch batch_of(int64_t first, int64_t last, std::string single = "") {
  return SentBatch{
      1, first, last, static_cast<std::size_t>(last - first + 1), 0, std::move(single)};
}

// What counts against a batch: the server's ends (close frame, end of stream, reset), three in a
// row, or one close 1009; not a silent path, nor a read error of the path's own.
TEST(OutboxTriageTest, TheServersEndsAfterABatchNarrowItsNextSessions) {
  const IncomingFrame closed = IncomingFrame::closed_link(1000);
  const IncomingFrame eof = IncomingFrame::closed_link();
  const IncomingFrame reset = IncomingFrame::read_failure(Error("Connection reset by peer"), true);
  const IncomingFrame broken = IncomingFrame::read_failure(Error("No route to host"));
  const IncomingFrame too_big = IncomingFrame::closed_link(1009);
  const SentBatch whole = batch_of(1, 200);

  OutboxTriage triage;
  for (const IncomingFrame* end :
       {&closed, &broken, static_cast<const IncomingFrame*>(nullptr), &eof, &broken}) {
    triage.session_ended(end, &whole);
    EXPECT_EQ(triage.rows_after(0), 200);
  }
  triage.session_ended(&closed, nullptr);  // nothing unconfirmed: nothing to hold against
  EXPECT_EQ(triage.rows_after(0), 200);
  triage.session_ended(&reset, &whole);  // the third end
  EXPECT_EQ(triage.rows_after(0), 100);
  EXPECT_EQ(triage.rows_after(199), 100);
  EXPECT_EQ(triage.rows_after(200), 200);  // past the rows held against

  // Narrowed, each further end of a batch of those rows halves it again.
  const SentBatch half = batch_of(1, 100);
  triage.session_ended(&eof, &half);
  EXPECT_EQ(triage.rows_after(0), 50);
  // Once the server has confirmed rows of it, what is left is still held against.
  triage.confirmed(50);
  EXPECT_EQ(triage.rows_after(50), 50);
  triage.confirmed(100);
  EXPECT_EQ(triage.rows_after(100), 200);

  OutboxTriage other;
  other.session_ended(&too_big, &whole);  // at once
  EXPECT_EQ(other.rows_after(0), 100);
  EXPECT_TRUE(other.set_aside().empty());
}

// An operation that alone still makes the server end the link is set aside, logged and shown,
// until a reconnection is asked for.
TEST(OutboxTriageTest, AnOperationThatAloneEndsTheLinkIsSetAside) {
  test::take_log_lines();
  const IncomingFrame closed = IncomingFrame::closed_link(1011);
  OutboxTriage triage;
  const SentBatch one = batch_of(7, 7, "track_upsert TRK-MAUVAIS");
  for (int i = 0; i < OutboxTriage::kCloses - 1; ++i) triage.session_ended(&closed, &one);
  EXPECT_TRUE(triage.set_aside().empty());
  triage.session_ended(&closed, &one);
  EXPECT_EQ(triage.set_aside(), (std::vector<int64_t>{7}));
  EXPECT_TRUE(triage.is_set_aside(7));
  const std::string text =
      "Opération mise de côté, le serveur ferme la liaison à sa réception : track_upsert "
      "TRK-MAUVAIS";
  EXPECT_EQ(triage.note(), text);
  EXPECT_EQ(take_log_messages(), (std::vector<std::string>{"ERROR kestrav_client::sync: " + text}));
  EXPECT_EQ(triage.rows_after(0), 200);  // the rest goes in whole batches again

  const IncomingFrame too_big = IncomingFrame::closed_link(1009);
  const SentBatch chat = batch_of(9, 9, "send_chat MSG-1");
  triage.session_ended(&too_big, &chat);
  EXPECT_EQ(triage.set_aside(), (std::vector<int64_t>{7, 9}));
  triage.forget_set_aside();
  EXPECT_TRUE(triage.set_aside().empty());
  EXPECT_EQ(triage.note(), std::nullopt);
}

// The drain leaves a set-aside row out, and the deletion of a later batch keeps it.
TEST_F(OutboxDrainTest, ASetAsideRowIsNeitherSentNorDeleted) {
  insert(deletions(1, 3));
  const IncomingFrame too_big = IncomingFrame::closed_link(1009);
  const SentBatch second = batch_of(2, 2, "track_delete T2");
  triage_.session_ended(&too_big, &second);
  ASSERT_TRUE(triage_.is_set_aside(2));
  take_log_lines();
  EXPECT_TRUE(drain_confirmed().ok());
  EXPECT_EQ(frames(), (std::vector<std::vector<std::string>>{{"T1", "T3"}}));
  EXPECT_EQ(remaining_seqs(), (std::vector<int64_t>{2}));

  triage_.forget_set_aside();
  OutboxDrain next;
  FrameQueue next_link;
  EXPECT_TRUE(run_async([&]() -> awaitable<Result<bool>> {
                co_return co_await next.send(state_.db_pool, sender_, next_link.pings(), triage_);
              }).value());
  EXPECT_EQ(frames().back(), (std::vector<std::string>{"T2"}));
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
