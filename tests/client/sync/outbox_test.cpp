#include "client/sync/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/sync/pacing.h"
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

  // One drain of this session's outbox as the session writes it: batch after batch, what the
  // server has confirmed deleted before each, until no row is left or a batch cannot go now;
  // then a ping after what was written. Gives true once no row is left.
  Result<bool> send() { return send_on(outbox_, writer_); }
  Result<bool> send_on(OutboxDrain& drain, PacedWriter& writer) {
    return run_async([&]() -> awaitable<Result<bool>> {
      for (;;) {
        writer.take_answers();
        if (Result<void> r = co_await drain.confirm(state_.db_pool, writer.confirmed(), triage_);
            !r.ok()) {
          co_return std::move(r).error();
        }
        if (!writer.may_start()) break;
        Result<std::optional<std::string>> batch =
            co_await drain.next_batch(state_.db_pool, triage_, writer.position());
        if (!batch.ok()) co_return std::move(batch).error();
        if (!batch->has_value()) break;
        writer.start(std::move(**batch));
        Result<bool> done = co_await writer.flush();
        if (!done.ok()) co_return std::move(done).error();
        if (!*done) break;
      }
      if (writer.unpinged()) {
        if (Result<void> r = co_await writer.ping(); !r.ok()) co_return std::move(r).error();
      }
      co_return drain.at_end();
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
    writer_.take_answers();
    return run_async([&]() -> awaitable<Result<void>> {
      co_return co_await outbox_.confirm(state_.db_pool, writer_.confirmed(), triage_);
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
  PacedWriter writer_{sender_, frames_.pings()};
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
  EXPECT_EQ(ping_numbers(), (std::vector<std::string>{"1"}));  // after what was written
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
// shows that it has read past them, and a pong confirms what was written before its ping only.
TEST_F(OutboxDrainTest, RowsStayUntilAPongShowsTheServerReadThem) {
  insert(deletions(1, 450));
  EXPECT_TRUE(drain().ok());
  EXPECT_EQ(sender_.sent.size(), 3u);
  EXPECT_EQ(count_rows("outbox"), 450);
  EXPECT_TRUE(take_log_messages().empty());
  EXPECT_FALSE(outbox_.all_confirmed());

  // The session does not send again what waits for its confirmation; a new row goes alone.
  insert({deletion("T451")});
  EXPECT_TRUE(drain().ok());
  EXPECT_EQ(frames().back(), (std::vector<std::string>{"T451"}));
  EXPECT_EQ(sender_.sent.size(), 4u);
  ASSERT_EQ(sender_.pings.size(), 2u);

  EXPECT_TRUE(pong(sender_.pings[0]).ok());
  EXPECT_EQ(remaining_seqs(), (std::vector<int64_t>{451}));
  EXPECT_EQ(take_log_messages().size(), 3u);
  EXPECT_FALSE(frames_.pings().take_pong(sender_.pings[0]));  // answered twice: nothing more

  EXPECT_TRUE(pong(sender_.pings[1]).ok());
  EXPECT_EQ(count_rows("outbox"), 0);
  EXPECT_TRUE(outbox_.all_confirmed());
  EXPECT_EQ(take_log_messages().size(), 1u);
}

// A long drain keeps what the server has read as it goes: pings go after every quarter of what
// may await confirmation, and the answers that come in meanwhile confirm their batches before the
// next one is written.
TEST_F(OutboxDrainTest, PongsThatComeDuringTheDrainConfirmAsItGoes) {
  const std::string padding(kOutboxBatchBytes / 4, 'x');
  std::vector<std::string> rows;
  for (int i = 1; i <= 8; ++i) rows.push_back(deletion(padding + std::to_string(i)));
  insert(rows);
  std::vector<int64_t> left_before_each_frame;
  sender_.on_send = [&](const std::string&) {
    left_before_each_frame.push_back(count_rows("outbox"));
  };
  sender_.answer_to = &frames_;
  EXPECT_TRUE(drain().ok());
  ASSERT_EQ(left_before_each_frame.size(), 3u);
  EXPECT_EQ(left_before_each_frame.front(), 8);
  EXPECT_LT(left_before_each_frame.back(), 8);
  EXPECT_TRUE(std::is_sorted(left_before_each_frame.rbegin(), left_before_each_frame.rend()));
  EXPECT_TRUE(drain().ok());  // the next turn takes the answer to the last ping
  EXPECT_EQ(count_rows("outbox"), 0);
  EXPECT_TRUE(outbox_.all_confirmed());
}

// What a session sent without confirmation is sent again, whole and in order, by the next one.
TEST_F(OutboxDrainTest, TheNextSessionSendsTheUnconfirmedRowsAgain) {
  insert(deletions(1, 200));
  EXPECT_TRUE(drain().ok());
  insert(deletions(201, 250));
  EXPECT_TRUE(drain().ok());
  EXPECT_TRUE(pong(sender_.pings[0]).ok());
  OutboxDrain next;
  FrameQueue next_link;
  PacedWriter next_writer(sender_, next_link.pings());
  sender_.sent.clear();
  EXPECT_TRUE(send_on(next, next_writer).value());
  EXPECT_EQ(frames(), (std::vector<std::vector<std::string>>{ids(201, 250)}));
}

// Batches are bounded in bytes as in rows; an operation larger than a batch goes alone.
TEST_F(OutboxDrainTest, BatchesAreBoundedInBytesAndALargerOperationGoesAlone) {
  const std::string padding(kOutboxBatchBytes / 3 - 100, 'x');
  std::vector<std::string> rows;
  for (int i = 1; i <= 20; ++i) rows.push_back(deletion(padding + std::to_string(i)));
  rows.push_back(deletion(std::string(100 * 1024, 'y')));
  rows.push_back(deletion("T22"));
  insert(rows);
  ASSERT_EQ(kOutboxBatchBytes / rows.front().size(), 3u);  // operations a batch takes

  sender_.answer_to = &frames_;  // a live server, which answers each ping at once
  for (int round = 0; round < 20 && count_rows("outbox") > 0; ++round) {
    ASSERT_TRUE(send().ok());
  }
  EXPECT_EQ(count_rows("outbox"), 0);
  const std::vector<std::vector<std::string>> sent_frames = frames();
  std::vector<std::size_t> sizes;
  for (const auto& f : sent_frames) sizes.push_back(f.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 3, 3, 3, 3, 2, 1, 1}));
  EXPECT_EQ(sent_frames[7].front().size(), 100u * 1024);  // alone, over the batch's bytes
}

SentBatch batch_of(int64_t first, int64_t last, std::string single = "",
                   std::string record = "", SetAsideChange change = {}) {
  return SentBatch{0,
                   first,
                   last,
                   static_cast<std::size_t>(last - first + 1),
                   0,
                   std::move(single),
                   std::move(record),
                   std::move(change)};
}

// Only the server's refusal of what it was sent counts against a batch: a close frame whose code
// says a message was refused, three in a row, or one close 1009 at once. A cut, a reset, a silent
// path, a server going away or restarting, a read error of the path's own, or an end before the
// batch went say nothing of it.
TEST(OutboxTriageTest, TheServersRefusalsOfABatchNarrowItsNextSessions) {
  const IncomingFrame policy = IncomingFrame::closed_link(1008);
  const IncomingFrame too_big = IncomingFrame::closed_link(1009);
  const SentBatch whole = batch_of(1, 200);
  const std::vector<std::pair<const char*, IncomingFrame>> no_refusals = {
      {"normal close", IncomingFrame::closed_link(1000)},
      {"going away", IncomingFrame::closed_link(1001)},
      {"restarting", IncomingFrame::closed_link(1012)},
      {"server error", IncomingFrame::closed_link(1011)},
      {"end of stream", IncomingFrame::closed_link()},
      {"reset", IncomingFrame::read_failure(Error("Connection reset by peer"), true)},
      {"path error", IncomingFrame::read_failure(Error("No route to host"))},
  };

  OutboxTriage triage;
  for (int round = 0; round < 3; ++round) {
    for (const auto& [name, end] : no_refusals) {
      SCOPED_TRACE(name);
      triage.session_ended(&end, &whole);
      EXPECT_EQ(triage.rows_after(0), 200);
    }
    triage.session_ended(nullptr, &whole);  // silent
    triage.session_ended(&policy, nullptr);  // before any batch went
    EXPECT_EQ(triage.rows_after(0), 200);
  }
  EXPECT_FALSE(triage.suspecting());

  for (uint16_t code : {1003, 1007}) {
    const IncomingFrame refused = IncomingFrame::closed_link(code);
    triage.session_ended(&refused, &whole);
  }
  EXPECT_EQ(triage.rows_after(0), 200);
  triage.session_ended(&policy, &whole);  // the third refusal
  EXPECT_EQ(triage.rows_after(0), 100);
  EXPECT_EQ(triage.rows_after(199), 100);
  EXPECT_EQ(triage.rows_after(200), 200);  // past the rows held against

  // Narrowed, each further refusal of a batch of those rows halves it again.
  const SentBatch half = batch_of(1, 100);
  triage.session_ended(&policy, &half);
  EXPECT_EQ(triage.rows_after(0), 50);
  // Once the server has confirmed rows of it, what is left is still held against.
  triage.confirmed(50);
  EXPECT_EQ(triage.rows_after(50), 50);
  triage.confirmed(100);
  EXPECT_EQ(triage.rows_after(100), 200);

  OutboxTriage other;
  other.session_ended(&too_big, &whole);  // at once
  EXPECT_EQ(other.rows_after(0), 100);
  EXPECT_TRUE(other.shown().empty());
}

// An operation still refused alone is set aside: kept, logged, shown as the crew knows it, and
// sent again by itself after a wait that doubles with each try, or at once when asked for; refused
// again, it is set aside again at once; taken, it is no longer shown.
TEST(OutboxTriageTest, AnOperationRefusedAloneIsSetAsideAndGoesAgainLater) {
  using std::chrono::minutes;
  test::take_log_lines();
  const IncomingFrame refused = IncomingFrame::closed_link(1008);
  OutboxTriage triage(minutes(2), minutes(5));
  const SentBatch one = batch_of(7, 7, "track_upsert TRK-MAUVAIS", "track:TRK-MAUVAIS",
                                 {"track", "Chalutier POISON"});
  for (int i = 0; i < OutboxTriage::kRefusals - 1; ++i) triage.session_ended(&refused, &one);
  EXPECT_TRUE(triage.shown().empty());
  EXPECT_EQ(triage.retry_at(), std::nullopt);
  const uint64_t version = triage.version();
  const auto before = std::chrono::steady_clock::now();
  triage.session_ended(&refused, &one);
  EXPECT_NE(triage.version(), version);
  EXPECT_TRUE(triage.is_set_aside(7));
  EXPECT_EQ(triage.kept(), (std::vector<int64_t>{7}));
  EXPECT_EQ(triage.shown(), (std::vector<SetAsideChange>{{"track", "Chalutier POISON"}}));
  EXPECT_EQ(take_log_messages(),
            (std::vector<std::string>{
                "ERROR kestrav_client::sync: Opération mise de côté, le serveur ferme la liaison à "
                "sa réception : track_upsert TRK-MAUVAIS"}));
  EXPECT_EQ(triage.rows_after(0), 200);  // the rest goes in whole batches again

  // The waits before it goes again by itself: 2, 4, then 5 minutes at most; a request does not
  // lengthen them.
  for (minutes wait : {minutes(2), minutes(4), minutes(5), minutes(5)}) {
    ASSERT_TRUE(triage.retry_at().has_value());
    EXPECT_GE(*triage.retry_at(), before + wait);
    EXPECT_LT(*triage.retry_at(), std::chrono::steady_clock::now() + wait + minutes(1));
    triage.release(false);
    EXPECT_EQ(triage.retry_at(), std::nullopt);
    EXPECT_FALSE(triage.is_set_aside(7));
    EXPECT_EQ(triage.kept(), (std::vector<int64_t>{7}));  // not deleted before it is read again
    EXPECT_EQ(triage.take_released(), 7);
    EXPECT_EQ(triage.take_released(), std::nullopt);
    EXPECT_EQ(triage.kept(), (std::vector<int64_t>{}));
    EXPECT_EQ(triage.rows_after(6), 1);  // alone
    triage.session_ended(&refused, &one);  // refused again: at once
    EXPECT_TRUE(triage.is_set_aside(7));
  }
  triage.release(true);
  EXPECT_EQ(triage.take_released(), 7);
  triage.session_ended(&refused, &one);
  EXPECT_GE(*triage.retry_at(), before + minutes(5));

  // Taken at last, it is no longer shown, and the waits start over.
  triage.release(true);
  EXPECT_EQ(triage.take_released(), 7);
  EXPECT_EQ(triage.shown().size(), 1u);  // going again, not yet taken
  triage.confirmed(7);
  EXPECT_TRUE(triage.shown().empty());
  triage.session_ended(&refused, &one);
  triage.session_ended(&refused, &one);
  triage.session_ended(&refused, &one);
  EXPECT_LT(*triage.retry_at(), std::chrono::steady_clock::now() + minutes(3));
}

// A later change of the same record drops a set-aside operation: when it goes again, it never
// overwrites the later state.
TEST(OutboxTriageTest, ALaterChangeOfTheSameRecordDropsWhatWasSetAside) {
  const IncomingFrame too_big = IncomingFrame::closed_link(1009);
  OutboxTriage triage;
  const SentBatch track = batch_of(7, 7, "track_upsert T", "track:T", {"track", "Chalutier"});
  const SentBatch chat = batch_of(9, 9, "send_chat M", "message:M", {"message", "Rendez-vous…"});
  triage.session_ended(&too_big, &track);
  triage.session_ended(&too_big, &chat);
  ASSERT_EQ(triage.kept(), (std::vector<int64_t>{7, 9}));
  triage.changing(12, "track:U");  // another record
  triage.changing(8, "message:M");  // queued before it
  EXPECT_EQ(triage.kept(), (std::vector<int64_t>{7, 9}));
  const uint64_t version = triage.version();
  triage.changing(12, "track:T");
  EXPECT_EQ(triage.kept(), (std::vector<int64_t>{9}));
  EXPECT_EQ(triage.shown(), (std::vector<SetAsideChange>{{"message", "Rendez-vous…"}}));
  EXPECT_NE(triage.version(), version);
}

// The drain leaves a set-aside row out, and the deletion of a later batch keeps it; released, it
// goes alone once nothing sent before it awaits confirmation, in the same session.
TEST_F(OutboxDrainTest, ASetAsideRowIsNeitherSentNorDeletedUntilItGoesAgain) {
  insert(deletions(1, 3));
  const IncomingFrame too_big = IncomingFrame::closed_link(1009);
  const SentBatch second = batch_of(2, 2, "track_delete T2");
  triage_.session_ended(&too_big, &second);
  ASSERT_TRUE(triage_.is_set_aside(2));
  take_log_lines();
  EXPECT_TRUE(drain().ok());
  EXPECT_EQ(frames(), (std::vector<std::vector<std::string>>{{"T1", "T3"}}));

  triage_.release(true);
  insert({deletion("T4")});
  Result<bool> sent = send();  // T1 and T3 still await their confirmation
  ASSERT_TRUE(sent.ok());
  EXPECT_FALSE(*sent);
  EXPECT_EQ(sender_.sent.size(), 1u);
  EXPECT_TRUE(pong(sender_.pings.back()).ok());
  EXPECT_EQ(remaining_seqs(), (std::vector<int64_t>{2, 4}));

  sent = send();  // T2 alone, then T4 once it is confirmed
  ASSERT_TRUE(sent.ok());
  EXPECT_FALSE(*sent);
  EXPECT_EQ(frames().back(), (std::vector<std::string>{"T2"}));
  EXPECT_TRUE(pong(sender_.pings.back()).ok());
  EXPECT_TRUE(drain_confirmed().ok());
  EXPECT_EQ(frames().back(), (std::vector<std::string>{"T4"}));
  EXPECT_EQ(count_rows("outbox"), 0);
  EXPECT_TRUE(triage_.shown().empty());
}

// A set-aside change whose record is changed again later is deleted with the later change.
TEST_F(OutboxDrainTest, ASetAsideRowIsDeletedOnceALaterChangeOfItsRecordIsConfirmed) {
  insert({deletion("T1"), deletion("T2")});
  const IncomingFrame too_big = IncomingFrame::closed_link(1009);
  const SentBatch first = batch_of(1, 1, "track_delete T1", "track:T1");
  triage_.session_ended(&too_big, &first);
  EXPECT_TRUE(drain_confirmed().ok());
  EXPECT_EQ(remaining_seqs(), (std::vector<int64_t>{1}));
  insert({deletion("T1")});
  EXPECT_TRUE(drain_confirmed().ok());
  EXPECT_EQ(frames().back(), (std::vector<std::string>{"T1"}));
  EXPECT_EQ(count_rows("outbox"), 0);
  EXPECT_TRUE(triage_.shown().empty());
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
