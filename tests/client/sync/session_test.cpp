#include "client/sync/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "client/sync/pacing.h"
#include "client/sync/sync_test_support.h"
#include "records/client_message.h"

namespace kestrav {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using test::kClosed;
using test::kNoon;
using test::kOwnId;
using test::run_async;
using test::take_log_messages;

const std::string kNoonText = "2025-03-01T12:00:00Z";

UtcTime at(int64_t s, uint32_t nanos = 0) { return UtcTime::from_unix(kNoon + s, nanos); }

// Ticks only when told, and reads the time the test sets (or, first, the readings queued).
class ManualClock final : public SessionClock {
 public:
  UtcTime now() override {
    if (readings.empty()) return time;
    const UtcTime t = readings.front();
    readings.pop_front();
    return t;
  }
  awaitable<void> next_tick() override {
    while (due_ == 0) co_await wake_.notified();
    --due_;
  }
  void tick() {
    ++due_;
    wake_.notify_one();
  }

  UtcTime time = at(0);
  std::deque<UtcTime> readings;

 private:
  int due_ = 0;
  Notify wake_;
};

awaitable<void> sleep_ms(int ms) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::milliseconds(ms));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Waits until done() holds, at most five seconds.
awaitable<void> until(std::function<bool()> done) {
  for (int i = 0; i < 5000 && !done(); ++i) co_await sleep_ms(1);
  EXPECT_TRUE(done());
}

Track track(std::string id, TrackType type, std::string source, int64_t updated_s = 0) {
  Track t;
  t.id = std::move(id);
  t.track_type = type;
  t.label = "Piste " + t.id;
  t.position.latitude = 48.3;
  t.position.longitude = -4.5;
  t.position.timestamp = at(0);
  t.source_id = std::move(source);
  t.updated_at = at(updated_s);
  return t;
}

std::string frame(const std::string& tag, const std::string& payload) {
  return R"({"type":")" + tag + R"(","payload":)" + payload + "}";
}
std::string json_of(const Track& t) { return track_to_json(t); }
std::string chat_json(const std::string& id, int64_t at_s) {
  std::string created = format_json_time(at(at_s));
  return R"({"id":")" + id +
         R"(","sender_id":"CLI-2","sender_callsign":"ALPHA","channel":"GENERAL",)"
         R"("text":"Bonjour","priority":"normal","created_at":")" +
         created + R"("})";
}
std::string station_json(const std::string& id, const std::string& callsign) {
  return R"({"id":")" + id + R"(","callsign":")" + callsign +
         R"(","status":"online","gps_fix":true,"ais_active":false,"last_seen":")" + kNoonText +
         R"("})";
}

const std::string kRegister =
    R"({"type":"register","payload":{"client_id":"CLI-0A1B2C","callsign":"PAT-07","token":null}})";
const std::string kSinceNull = R"({"type":"sync_since","payload":{"since":null}})";

class SessionTest : public test::SyncFixture {
 protected:
  // Runs the session and the script side by side on one runtime; the script ends the session by
  // closing the link (or the session ends by itself). Gives the error that ended the session.
  Error run(std::function<awaitable<void>()> script) {
    return run_async([&]() -> awaitable<Error> {
      co_return co_await (run_session(state_, config_, sender_, frames_, clock_, triage_) &&
                          script());
    });
  }
  // A script that sends the frames, then closes the link.
  Error run_frames(std::vector<std::string> texts) {
    return run([&, texts]() -> awaitable<void> {
      for (const std::string& t : texts) co_await frames_.push(IncomingFrame::text_frame(t));
      co_await frames_.push(IncomingFrame::closed_link());
    });
  }
  awaitable<void> sent(std::size_t n) {
    co_await until([this, n] { return sender_.sent.size() >= n; });
  }
  void put(Track t) {
    state_.track_table->write([&](TrackTable& table) { table.insert_or_assign(t.id, t); });
  }
  bool holds(const std::string& id) const {
    return state_.track_table->read([&](const TrackTable& t) { return t.contains(id); });
  }
  void store_row(const std::string& id) {
    exec_raw("INSERT INTO tracks VALUES ('" + id + "', '{}', 'x')");
  }
  SyncStatus status() const { return state_.sync_status->snapshot(); }
  // The frames sent after the opening's register and sync_since.
  std::vector<std::string> after_opening() const {
    return {sender_.sent.begin() + 2, sender_.sent.end()};
  }

  test::RecordingSender sender_;
  FrameQueue frames_;
  ManualClock clock_;
  OutboxTriage triage_;

 public:
  SessionTest() { sender_.answer_to = &frames_; }  // a live server answers every ping
};

TEST_F(SessionTest, OpeningRegistersDrainsAsksForChangesThenShowsOnline) {
  exec_raw(
      "INSERT INTO outbox (payload, created_at) VALUES "
      "('{\"type\":\"track_delete\",\"payload\":{\"track_id\":\"T1\"}}', 'x'), "
      "('{\"type\":\"request_sync\"}', 'x')");
  exec_raw("INSERT INTO sync_meta VALUES ('last_sync', '2025-03-01T12:00:00.500+00:00')");
  state_.sync_status->write([](SyncStatus& s) { s.last_error = "panne"; });
  SyncStatus seen;
  const Error ended = run([&]() -> awaitable<void> {
    // Online once the opening is through; the outbox counts nothing once the server has answered
    // the ping after the batch.
    co_await until([&] { return status().link == LinkState::online && status().pending_ops == 0; });
    seen = status();
    co_await frames_.push(IncomingFrame::closed_link());
  });
  EXPECT_EQ(ended.message(), kClosed);
  EXPECT_TRUE(sender_.pings.front().ends_with(".1")) << sender_.pings.front();
  EXPECT_EQ(count_rows("outbox"), 0);
  EXPECT_EQ(sender_.sent,
            (std::vector<std::string>{
                kRegister,
                R"({"type":"offline_batch","payload":{"ops":[{"type":"track_delete","payload":)"
                R"({"track_id":"T1"}},{"type":"request_sync"}]}})",
                R"({"type":"sync_since","payload":{"since":"2025-03-01T12:00:00.500Z"}})"}));
  EXPECT_EQ(seen.link, LinkState::online);
  EXPECT_EQ(seen.last_error, std::nullopt);
  EXPECT_EQ(seen.pending_ops, 0);
}

// A batch flushed to a path that then drops it is lost unless its rows wait for the server's
// word: they stay queued until the pong to the ping that followed the batch. Pongs of the peer's
// own confirm nothing: one numbered ahead of the session's pings, pushed before the batch and its
// ping go out, and pongs that carry a counter or any other payload.
TEST_F(SessionTest, QueuedChangesStayUntilThePongAfterTheirBatch) {
  sender_.answer_to = nullptr;
  int64_t before_pong = -1;
  const Error ended = run([&]() -> awaitable<void> {
    co_await sent(2);  // register, sync_since
    co_await until([&] { return sender_.pings.size() == 1; });  // after them
    const std::string& first = sender_.pings.front();
    const std::string ahead = first.substr(0, first.rfind('.') + 1) + "3";
    EXPECT_FALSE(frames_.pings().take_pong(ahead));
    const ClientMessage deletion{ClientMessage::TrackDelete{"T7"}};
    EXPECT_TRUE((co_await queue_outgoing(state_.db_pool, *state_.outbox_notify, deletion)).ok());
    co_await until([&] { return sender_.pings.size() == 2; });
    clock_.tick();
    co_await until([&] { return sender_.pings.size() == 3; });
    EXPECT_EQ(sender_.pings.back(), ahead);  // the number pushed ahead has now been sent
    for (const std::string pong : {"kestrav", "1", "2", "3", "4"}) {
      EXPECT_FALSE(frames_.pings().take_pong(pong));
    }
    co_await sleep_ms(50);
    before_pong = count_rows("outbox");
    EXPECT_EQ(status().pending_ops, 1);
    EXPECT_TRUE(frames_.pings().take_pong(sender_.pings[1]));
    co_await until([&] { return status().pending_ops == 0 && count_rows("outbox") == 0; });
    co_await frames_.push(IncomingFrame::closed_link());
  });
  EXPECT_EQ(ended.message(), kClosed);
  EXPECT_EQ(before_pong, 1);
  EXPECT_EQ(std::count_if(sender_.sent.begin(), sender_.sent.end(),
                          [](const std::string& f) { return f.find("offline_batch") != f.npos; }),
            1);  // sent once
}

// Every tick ends with a ping. Bytes from the server keep the session, whole frames or not, and
// a message of the server's still arriving excuses the answers it holds up; a server from which
// nothing comes for the limit ends it, whatever the session is doing, and leaves the rows it did
// not confirm.
TEST_F(SessionTest, TicksPingAndASilentServerEndsTheSession) {
  exec_raw(
      "INSERT INTO outbox (payload, created_at) VALUES "
      "('{\"type\":\"track_delete\",\"payload\":{\"track_id\":\"T1\"}}', 'x')");
  sender_.answer_to = nullptr;
  const auto limit = std::chrono::milliseconds(300);
  bool alive_past_limit = false;
  std::size_t pings_after_ticks = 0;
  int64_t left_while_alive = -1;
  const Error ended = run_async([&]() -> awaitable<Error> {
    auto script = [&]() -> awaitable<void> {
      co_await sent(3);
      // Bytes now and then, part of a long message that is still coming: nothing is answered.
      frames_.partway(true);
      for (int i = 0; i < 6; ++i) {
        clock_.tick();
        co_await sleep_ms(100);
        frames_.heard();
      }
      alive_past_limit = true;
      pings_after_ticks = sender_.pings.size();
      left_while_alive = count_rows("outbox");
      // The message ends and the server answers the pings; then silence, and a send that never
      // completes, as on a path that died.
      frames_.partway(false);
      frames_.pings().take_pong(sender_.pings.back());
      co_await until([&] { return count_rows("outbox") == 0; });
      sender_.hang = true;
      clock_.tick();
      co_await sleep_ms(3000);
    };
    auto ended = co_await (run_session(state_, config_, sender_, frames_, clock_, triage_, limit) ||
                           script());
    co_return ended.index() == 0 ? std::get<0>(std::move(ended)) : Error("le script a fini");
  });
  EXPECT_TRUE(alive_past_limit);
  EXPECT_GE(pings_after_ticks, 7u);  // after the opening, then one a tick
  EXPECT_EQ(left_while_alive, 1);
  EXPECT_EQ(ended.message(), "Aucun signe du serveur depuis 0 s : liaison perdue");
  EXPECT_EQ(count_rows("outbox"), 0);
}

// A path that carries only what the server sends: its bytes and pongs of its own keep coming, but
// the session's pings go unanswered. The session ends once the oldest has waited for the limit,
// counted from the end of any message the server was sending meanwhile.
TEST_F(SessionTest, PingsLeftUnansweredEndTheSessionThoughTheServerStillSends) {
  sender_.answer_to = nullptr;
  const auto limit = std::chrono::milliseconds(400);
  std::chrono::steady_clock::time_point message_end;
  const auto began = std::chrono::steady_clock::now();
  const Error ended = run_async([&]() -> awaitable<Error> {
    auto script = [&]() -> awaitable<void> {
      co_await sent(2);
      // A long message arrives for twice the limit: the answer may wait behind it.
      frames_.partway(true);
      for (int i = 0; i < 8; ++i) {
        co_await sleep_ms(100);
        frames_.heard();
        clock_.tick();
      }
      frames_.partway(false);
      message_end = std::chrono::steady_clock::now();
      // Then only pongs of the server's own, and other bytes, every 50 ms.
      for (int i = 0; i < 100; ++i) {
        co_await sleep_ms(50);
        frames_.heard();
        EXPECT_FALSE(frames_.pings().take_pong("autre"));
      }
    };
    auto ended = co_await (run_session(state_, config_, sender_, frames_, clock_, triage_, limit) ||
                           script());
    co_return ended.index() == 0 ? std::get<0>(std::move(ended)) : Error("le script a fini");
  });
  const auto end = std::chrono::steady_clock::now();
  EXPECT_EQ(ended.message(), "Aucune réponse du serveur depuis 0 s : liaison perdue");
  EXPECT_GE(end - began, 2 * limit);
  EXPECT_GE(end - message_end, limit);
  EXPECT_LT(end - message_end, limit + std::chrono::milliseconds(1500));
}

TEST_F(SessionTest, AStoredLastSyncThatIsNoTimeAsksForEverything) {
  exec_raw("INSERT INTO sync_meta VALUES ('last_sync', 'hier')");
  EXPECT_EQ(run_frames({}).message(), kClosed);
  EXPECT_EQ(sender_.sent, (std::vector<std::string>{kRegister, kSinceNull}));
}

TEST_F(SessionTest, OpeningFailuresEndTheSession) {
  sender_.fail_from = 0;
  EXPECT_EQ(run_frames({}).message(), "Liaison rompue");
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_EQ(status().link, LinkState::connecting);

  sender_.fail_from.reset();
  exec_raw("DROP TABLE sync_meta");
  const Error store = run_frames({});
  EXPECT_NE(store.message().find("sync_meta"), std::string::npos) << store.message();
  EXPECT_EQ(sender_.sent, (std::vector<std::string>{kRegister}));
}

TEST_F(SessionTest, CloseEndOfStreamAndReadErrorsEndTheSession) {
  EXPECT_EQ(run([&]() -> awaitable<void> {
              co_await frames_.push(IncomingFrame::ignored_frame());
              co_await frames_.push(IncomingFrame::read_failure(Error("connexion réinitialisée")));
            }).message(),
            "connexion réinitialisée");
  EXPECT_EQ(take_log_messages(), std::vector<std::string>{});
}

TEST_F(SessionTest, EachKindActsOnThePicture) {
  const Track manual = track("MAN-9", TrackType::manual, "CLI-AUTRE");
  put(track("MAN-5", TrackType::manual, "CLI-AUTRE"));
  store_row("MAN-5");
  clock_.time = at(42);
  const std::string alert = frame(
      "alert_broadcast",
      R"({"id":"AL-1","level":"critical","title":"Homme à la mer","message":"Position jointe",)"
      R"("position":{"latitude":48.1,"longitude":-4.9,"timestamp":")" +
          kNoonText + R"("},"timestamp":")" + kNoonText + R"("})");
  const Error ended = run_frames({
      frame("welcome", R"({"server_version":"2.4.0","session_id":"S1","assigned_callsign":"A"})"),
      frame("welcome", R"({"server_version":"2.4.1","session_id":"S2","assigned_callsign":"A"})"),
      frame("track_update", json_of(manual)),
      frame("track_removed", R"({"track_id":"MAN-5"})"),
      frame("track_removed", R"({"track_id":")" + kOwnId + R"("})"),
      frame("broadcast_chat", chat_json("MSG-1", 1)),
      alert,
      alert,
      frame("client_list_update", "[" + station_json("CLI-2", "ALPHA") + "," +
                                      station_json("CLI-3", "BRAVO") + "," +
                                      station_json("CLI-2", "ALPHA-2") + "]"),
      frame("zone_update",
            R"({"id":"Z1","name":"Rade","shape":"circle","created_at":")" + kNoonText + R"("})"),
      frame("zone_removed", R"({"zone_id":"Z1"})"),
      frame("mission_update", R"({"title":"Ronde","scheduled_at":")" + kNoonText + R"("})"),
      frame("mission_removed", R"({"mission_id":"M1"})"),
      frame("unit_connected", R"({"client_id":"CLI-3","callsign":"BRAVO"})"),
  });
  EXPECT_EQ(ended.message(), kClosed);
  EXPECT_EQ(status().server_version, "2.4.1");
  EXPECT_TRUE(holds("MAN-9"));
  EXPECT_EQ(count_rows("tracks", "id = 'MAN-9'"), 1);
  EXPECT_FALSE(holds("MAN-5"));
  EXPECT_EQ(count_rows("tracks", "id = 'MAN-5'"), 0);
  EXPECT_TRUE(holds(kOwnId));

  const ChatLog log = state_.chat_log->snapshot();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].id, "MSG-1");
  const ChatMessage& a = log[1];
  EXPECT_EQ(a.id, "AL-1");
  EXPECT_EQ(a.sender_id, "PC");
  EXPECT_EQ(a.sender_callsign, "ALERTE");
  EXPECT_EQ(a.channel, "GENERAL");
  EXPECT_EQ(a.text, "⚠ Homme à la mer — Position jointe");
  EXPECT_EQ(a.text.substr(0, 4), "\xE2\x9A\xA0 ");
  EXPECT_EQ(a.priority, ChatPriority::flash);
  EXPECT_EQ(a.created_at, at(42));
  ASSERT_TRUE(a.position_ref.has_value());
  EXPECT_EQ(a.position_ref->latitude, 48.1);

  const ClientTable stations = state_.client_table->snapshot();
  ASSERT_EQ(stations.size(), 2u);
  EXPECT_EQ(stations.at("CLI-2").callsign, "ALPHA-2");
  EXPECT_EQ(sender_.sent, (std::vector<std::string>{kRegister, kSinceNull}));
  EXPECT_EQ(take_log_messages(), std::vector<std::string>{});
}

TEST_F(SessionTest, AnEmptyStationListEmptiesTheTable) {
  state_.client_table->write([](ClientTable& t) { t["CLI-2"] = ClientDevice{}; });
  EXPECT_EQ(run_frames({frame("client_list_update", "[]")}).message(), kClosed);
  EXPECT_TRUE(state_.client_table->snapshot().empty());
}

TEST_F(SessionTest, UnreadableFramesAreLoggedAndTheLinkStays) {
  const Error ended =
      run_frames({"{}", frame("error", R"({"code":500,"message":"x"})"),
                  frame("mission_update", R"({"scheduled_at":")" + kNoonText + R"("})"),
                  R"({"type":"nouveau\n","payload":{}})"});
  EXPECT_EQ(ended.message(), kClosed);
  EXPECT_EQ(
      take_log_messages(),
      (std::vector<std::string>{
          "WARN kestrav_client::sync: Message serveur illisible : missing field `type` at line 1 "
          "column 2",
          "WARN kestrav_client::sync: Message serveur illisible : invalid type: integer `500`, "
          "expected a string at line 1 column 37",
          "WARN kestrav_client::sync: Message serveur illisible : missing field `title` at line 1 "
          "column 74",
          "WARN kestrav_client::sync: Message serveur illisible : unknown variant `nouveau\\n`, "
          "expected one of `welcome`, `sync_state`, `track_update`, `track_removed`, "
          "`zone_update`, `zone_removed`, `mission_update`, `mission_removed`, `bubble_update`, "
          "`bubble_removed`, `broadcast_chat`, `alert_broadcast`, `client_list_update`, "
          "`unit_connected`, `sync_delta`, `error` at line 1 column 19"}));
  EXPECT_EQ(status().link, LinkState::online);
}

// A refusal is logged and shown; the next drain after a wake-up shows the link online again.
TEST_F(SessionTest, AServerRefusalIsShownUntilTheNextWakeUp) {
  SyncStatus refused;
  const Error ended = run([&]() -> awaitable<void> {
    co_await frames_.push(
        IncomingFrame::text_frame(frame("error", R"({"code":"E42","message":"Refusé\nici"})")));
    co_await until([&] { return status().last_error.has_value(); });
    refused = status();
    const ClientMessage deletion{ClientMessage::TrackDelete{"T7"}};
    Result<void> queued = co_await queue_outgoing(state_.db_pool, *state_.outbox_notify, deletion);
    EXPECT_TRUE(queued.ok());
    co_await sent(3);
    // Shown online again once the batch is confirmed, by the answer to the ping after it.
    co_await until([&] { return !status().last_error.has_value() && status().pending_ops == 0; });
    co_await frames_.push(IncomingFrame::closed_link());
  });
  EXPECT_EQ(ended.message(), kClosed);
  EXPECT_EQ(refused.last_error, "E42 : Refusé\nici");
  EXPECT_EQ(refused.link, LinkState::online);
  EXPECT_EQ(after_opening(),
            (std::vector<std::string>{
                R"({"type":"offline_batch","payload":{"ops":[{"type":"track_delete","payload":)"
                R"({"track_id":"T7"}}]}})"}));
  EXPECT_EQ(status().pending_ops, 0);
  EXPECT_EQ(status().link, LinkState::online);
  EXPECT_EQ(take_log_messages(),
            (std::vector<std::string>{
                "WARN kestrav_client::sync: Refus serveur [E42] : Refusé\\nici",
                "INFO kestrav_client::sync: 1 opération(s) en attente transmise(s) au serveur"}));
}

TEST_F(SessionTest, ASnapshotReplacesThePictureOfOtherSources) {
  put(track("P", TrackType::manual, "CLI-AUTRE"));
  put(track("R", TrackType::manual, "CLI-AUTRE"));
  put(track("S", TrackType::ais, "CLI-0A1B2C"));
  store_row("R");
  state_.client_table->write([](ClientTable& t) { t["CLI-9"] = ClientDevice{}; });
  const std::string snapshot =
      R"({"tracks":[)" + json_of(track("P", TrackType::manual, "CLI-AUTRE", 5)) + "," +
      json_of(track("Q", TrackType::manual, "CLI-AUTRE")) + R"(],"clients":[)" +
      station_json("CLI-2", "ALPHA") + R"(],"recent_messages":[)" + chat_json("MSG-1", 0) +
      R"(],"zones":[],"server_time":"2025-03-01T12:30:00.25Z"})";
  EXPECT_EQ(run_frames({frame("sync_state", snapshot)}).message(), kClosed);
  EXPECT_TRUE(holds("P"));
  EXPECT_TRUE(holds("Q"));
  EXPECT_TRUE(holds("S"));
  EXPECT_TRUE(holds(kOwnId));
  EXPECT_FALSE(holds("R"));
  EXPECT_EQ(count_rows("tracks", "id = 'R'"), 0);
  EXPECT_EQ(count_rows("tracks", "id IN ('P', 'Q')"), 2);
  const ClientTable stations = state_.client_table->snapshot();
  EXPECT_EQ(stations.size(), 1u);
  EXPECT_TRUE(stations.contains("CLI-2"));
  EXPECT_EQ(state_.chat_log->snapshot().size(), 1u);
  EXPECT_EQ(status().last_sync, at(1800, 250'000'000));
  EXPECT_EQ(
      count_rows("sync_meta", "key = 'last_sync' AND value = '2025-03-01T12:30:00.250+00:00'"), 1);
}

TEST_F(SessionTest, AnEmptySnapshotKeepsOnlyTheStationsOwnTracks) {
  put(track("R", TrackType::manual, "CLI-AUTRE"));
  put(track("S", TrackType::ais, "CLI-0A1B2C"));
  EXPECT_EQ(run_frames({frame("sync_state", R"({"tracks":[],"clients":[],"recent_messages":[],)"
                                            R"("server_time":")" +
                                                kNoonText + R"("})")})
                .message(),
            kClosed);
  EXPECT_FALSE(holds("R"));
  EXPECT_TRUE(holds("S"));
  EXPECT_TRUE(holds(kOwnId));
  EXPECT_EQ(status().last_sync, at(0));
}

// A store failure while a snapshot is applied ends the session; what follows it is not applied.
TEST_F(SessionTest, AStoreFailureInASnapshotEndsTheSession) {
  exec_raw("DROP TABLE tracks");
  const std::string snapshot =
      R"({"tracks":[)" + json_of(track("Q", TrackType::manual, "CLI-AUTRE")) + R"(],"clients":[)" +
      station_json("CLI-2", "ALPHA") + R"(],"recent_messages":[)" + chat_json("MSG-1", 0) +
      R"(],"server_time":")" + kNoonText + R"("})";
  const Error ended = run([&]() -> awaitable<void> {
    co_await frames_.push(IncomingFrame::text_frame(frame("sync_state", snapshot)));
  });
  EXPECT_NE(ended.message().find("tracks"), std::string::npos) << ended.message();
  EXPECT_TRUE(holds("Q"));
  EXPECT_TRUE(state_.client_table->snapshot().empty());
  EXPECT_TRUE(state_.chat_log->snapshot().empty());
  EXPECT_EQ(status().last_sync, std::nullopt);
}

TEST_F(SessionTest, ADeltaAppliesTracksRemovalsChatAndTime) {
  put(track("R", TrackType::manual, "CLI-AUTRE"));
  put(track("S", TrackType::manual, "CLI-AUTRE"));
  store_row("R");
  const std::string delta = R"({"tracks":[)" + json_of(track("Q", TrackType::ais, "CLI-AUTRE")) +
                            R"(],"removed_track_ids":["R"],"recent_messages":[)" +
                            chat_json("MSG-1", 0) + R"(],"server_time":")" + kNoonText + R"("})";
  EXPECT_EQ(run_frames({frame("sync_delta", delta)}).message(), kClosed);
  EXPECT_TRUE(holds("Q"));
  EXPECT_TRUE(holds("S"));
  EXPECT_FALSE(holds("R"));
  EXPECT_EQ(count_rows("tracks"), 0);
  EXPECT_EQ(state_.chat_log->snapshot().size(), 1u);
  EXPECT_EQ(status().last_sync, at(0));
}

TEST_F(SessionTest, ABubbleChangeWipesThePictureThenAsksForItAgain) {
  put(track("R", TrackType::manual, "CLI-AUTRE"));
  EXPECT_EQ(run_frames({frame("bubble_removed", R"({"bubble_id":"B1"})")}).message(), kClosed);
  EXPECT_FALSE(holds("R"));
  EXPECT_TRUE(holds(kOwnId));
  EXPECT_EQ(after_opening(), (std::vector<std::string>{R"({"type":"request_sync"})"}));
}

TEST_F(SessionTest, AFailedWipeEndsTheSessionWithoutAskingAgain) {
  exec_raw("CREATE TRIGGER keep BEFORE DELETE ON tracks BEGIN SELECT RAISE(ABORT, 'refus'); END");
  exec_raw("INSERT INTO tracks VALUES ('R', '{}', 'x')");
  const Error ended = run([&]() -> awaitable<void> {
    co_await frames_.push(IncomingFrame::text_frame(
        frame("bubble_update", R"({"id":"B1","name":"Iroise","geometry":{"shape":"circle"},)"
                               R"("osc_id":"OSC","created_by":"OSC","created_at":")" +
                                   kNoonText + R"("})")));
  });
  EXPECT_NE(ended.message().find("refus"), std::string::npos) << ended.message();
  EXPECT_TRUE(after_opening().empty());
}

// The heartbeat's flags at the edges of the fix's and the AIS reception's ages.
TEST_F(SessionTest, TheHeartbeatJudgesAgesInWholeSeconds) {
  Track own = track(kOwnId, TrackType::ownship, "CLI-0A1B2C");
  own.position.latitude = 48.35;
  own.position.longitude = -4.55;
  put(own);
  const std::string position =
      R"({"latitude":48.35,"longitude":-4.55,"timestamp":")" + kNoonText + R"("})";
  struct Case {
    const char* name;
    std::optional<UtcTime> last_gps;
    std::optional<UtcTime> last_ais;
    bool gps_fix;
    bool ais_active;
  };
  const UtcTime now = at(1000);
  const std::vector<Case> cases = {
      {"9.99 s and 119.99 s", at(990, 10'000'000), at(880, 10'000'000), true, true},
      {"10 s and 120 s", at(990), at(880), false, false},
      {"ahead of the clock", at(1005), at(1005), true, true},
      {"never", std::nullopt, std::nullopt, false, false},
  };
  clock_.time = now;
  std::vector<std::vector<std::string>> ticks;
  const Error ended = run([&]() -> awaitable<void> {
    co_await sent(2);
    for (const Case& c : cases) {
      state_.sensor_status->write([&](SensorStatus& s) {
        s.last_gps = c.last_gps;
        s.last_ais = c.last_ais;
      });
      const std::size_t before = sender_.sent.size();
      clock_.tick();
      co_await sent(before + (c.gps_fix ? 2 : 1));
      ticks.emplace_back(sender_.sent.begin() + static_cast<std::ptrdiff_t>(before),
                         sender_.sent.end());
    }
    co_await frames_.push(IncomingFrame::closed_link());
  });
  EXPECT_EQ(ended.message(), kClosed);
  ASSERT_EQ(ticks.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected = {
        std::string(R"({"type":"heartbeat","payload":{"client_id":"CLI-0A1B2C","battery_percent":)"
                    R"(null,"gps_fix":)") +
        (c.gps_fix ? "true" : "false") + R"(,"ais_active":)" + (c.ais_active ? "true" : "false") +
        R"(,"position":)" + position + "}}"};
    if (c.gps_fix) expected.push_back(write_client_message(ClientMessage{own}));
    EXPECT_EQ(ticks[i], expected);
  }
}

TEST_F(SessionTest, WithoutAnOwnShipTheHeartbeatHasNoPosition) {
  state_.track_table->write([](TrackTable& t) { t.clear(); });
  state_.sensor_status->write([](SensorStatus& s) { s.last_gps = at(0); });
  const Error ended = run([&]() -> awaitable<void> {
    clock_.tick();
    co_await sent(3);
    co_await frames_.push(IncomingFrame::closed_link());
  });
  EXPECT_EQ(ended.message(), kClosed);
  EXPECT_EQ(after_opening(),
            (std::vector<std::string>{
                R"({"type":"heartbeat","payload":{"client_id":"CLI-0A1B2C","battery_percent":null,)"
                R"("gps_fix":true,"ais_active":false,"position":null}})"}));
}

// The own ship is pushed only if its fix is still fresh at a second reading of the clock.
TEST_F(SessionTest, AFixThatAgesBetweenTheTwoReadingsIsReportedButNotPushed) {
  state_.sensor_status->write([](SensorStatus& s) { s.last_gps = at(0); });
  clock_.readings = {at(9, 999'999'999), at(10), at(10)};
  const Error ended = run([&]() -> awaitable<void> {
    clock_.tick();
    co_await sent(3);
    co_await frames_.push(IncomingFrame::closed_link());
  });
  EXPECT_EQ(ended.message(), kClosed);
  const std::vector<std::string> tick = after_opening();
  ASSERT_EQ(tick.size(), 1u);
  EXPECT_NE(tick[0].find(R"("gps_fix":true)"), std::string::npos) << tick[0];
}

// The first tick pushes every AIS target of this station; later ticks those changed since the
// previous scan. Targets of other stations and the station's manual tracks are never pushed.
TEST_F(SessionTest, TicksPushTheStationsOwnAisTargetsChangedSinceTheLastScan) {
  put(track("AIS-1", TrackType::ais, "CLI-0A1B2C", -3600));
  put(track("AIS-2", TrackType::ais, "CLI-0A1B2C", 0));
  put(track("AIS-3", TrackType::ais, "CLI-AUTRE", 0));
  put(track("MAN-1", TrackType::manual, "CLI-0A1B2C", 0));
  std::vector<std::string> first;
  std::vector<std::string> second;
  std::vector<std::string> third;
  auto upserted = [](const std::vector<std::string>& frames) {
    std::vector<std::string> ids;
    for (const std::string& f : frames) {
      auto m = read_client_message(f);
      if (m.ok() && m->kind() == ClientMessageKind::TrackUpsert) {
        ids.push_back(std::get<Track>(m->content).id);
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // While the second tick's frames go out, AIS-1 changes: later than that tick's scan, so the
  // third tick pushes it.
  bool changed = false;
  sender_.on_send = [&](const std::string&) {
    if (sender_.sent.size() == 5 && !changed) {
      changed = true;
      Track moved = track("AIS-1", TrackType::ais, "CLI-0A1B2C", 10);
      moved.updated_at = at(10, 1);
      put(moved);
      clock_.time = at(10, 2);
    }
  };
  const Error ended = run([&]() -> awaitable<void> {
    co_await sent(2);
    clock_.time = at(1);
    clock_.tick();
    co_await sent(5);  // heartbeat, AIS-1, AIS-2
    first.assign(sender_.sent.begin() + 2, sender_.sent.end());

    Track moved = track("AIS-2", TrackType::ais, "CLI-0A1B2C", 5);
    put(moved);
    clock_.time = at(10);
    clock_.tick();
    co_await sent(7);  // heartbeat, AIS-2
    second.assign(sender_.sent.begin() + 5, sender_.sent.end());

    clock_.time = at(20);
    clock_.tick();
    co_await sent(9);  // heartbeat, AIS-1
    third.assign(sender_.sent.begin() + 7, sender_.sent.end());
    co_await frames_.push(IncomingFrame::closed_link());
  });
  EXPECT_EQ(ended.message(), kClosed);
  EXPECT_EQ(upserted(first), (std::vector<std::string>{"AIS-1", "AIS-2"}));
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(upserted(second), (std::vector<std::string>{"AIS-2"}));
  EXPECT_EQ(upserted(third), (std::vector<std::string>{"AIS-1"}));
  EXPECT_EQ(sender_.sent.size(), 9u);
  EXPECT_TRUE(first[0].starts_with(R"({"type":"heartbeat")"));
}

// The station's own sending never outruns what the server reads: with the server answering
// nothing, what is written stops within the budget, a ping after it; a long message goes in
// frames with pings between them. Each answer lets more go; a crew change goes before the AIS
// targets still queued, and a target changed again before its turn goes once, as it is then.
TEST_F(SessionTest, WhatTheServerHasNotReadStaysWithinTheBudgetAndCrewChangesGoFirst) {
  sender_.answer_to = nullptr;
  auto large = [&](const std::string& id, int64_t updated_s) {
    Track t = track(id, TrackType::ais, "CLI-0A1B2C", updated_s);
    t.remarks = std::string(20 * 1024, 'r');
    return t;
  };
  for (int i = 10; i < 50; ++i) put(large("AIS-" + std::to_string(i), 0));
  auto index_of = [&](const std::string& needle) {
    for (std::size_t i = 0; i < sender_.sent.size(); ++i) {
      if (sender_.sent[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  auto count_of = [&](const std::string& needle) {
    return std::count_if(sender_.sent.begin(), sender_.sent.end(), [&](const std::string& f) {
      return f.find(needle) != std::string::npos;
    });
  };
  std::size_t written_unanswered = 0;
  std::vector<std::string> unsent;  // after the first tick's writes
  const Error ended = run([&]() -> awaitable<void> {
    co_await sent(2);
    co_await until([&] { return sender_.pings.size() == 1; });
    frames_.pings().take_pong(sender_.pings.back());
    const std::size_t opening = sender_.bytes;
    clock_.tick();
    co_await sleep_ms(200);
    written_unanswered = sender_.bytes - opening;
    EXPECT_EQ(sender_.order.back(), "ping");  // what went can be confirmed
    for (int i = 10; i < 50; ++i) {
      const std::string id = "AIS-" + std::to_string(i);
      if (index_of("\"" + id + "\"") < 0) unsent.push_back(id);
    }
    if (unsent.size() < 2) co_return;

    // A crew change and a newer state of a target still queued.
    const ClientMessage deletion{ClientMessage::TrackDelete{"TRK-EQUIPAGE"}};
    EXPECT_TRUE((co_await queue_outgoing(state_.db_pool, *state_.outbox_notify, deletion)).ok());
    Track moved = large(unsent.back(), 30);
    moved.label = "Nouvel état";
    put(moved);
    clock_.tick();
    // The server reads as it goes: each answer lets the rest go.
    auto all_sent = [&] {
      return index_of("Nouvel") >= 0 && index_of("TRK-EQUIPAGE") >= 0 &&
             index_of("\"" + unsent.front() + "\"") >= 0;
    };
    for (int i = 0; i < 400 && !all_sent(); ++i) {
      frames_.pings().take_pong(sender_.pings.back());
      co_await sleep_ms(5);
    }
    co_await frames_.push(IncomingFrame::closed_link());
  });
  EXPECT_EQ(ended.message(), kClosed);
  EXPECT_GT(written_unanswered, 0u);
  EXPECT_LE(written_unanswered, kUnconfirmedFloor + kPartBytes);
  // Frames of a long message with pings between them.
  bool ping_within = false;
  for (std::size_t i = 1; i + 1 < sender_.order.size(); ++i) {
    ping_within |= sender_.order[i] == "ping" && sender_.order[i - 1] == "frame" &&
                   sender_.order[i + 1] == "frame";
  }
  EXPECT_TRUE(ping_within);
  ASSERT_GE(unsent.size(), 2u);
  const int crew = index_of("TRK-EQUIPAGE");
  ASSERT_GE(crew, 0);
  EXPECT_LT(crew, index_of("\"" + unsent.front() + "\""));  // queued by the first tick
  EXPECT_EQ(count_of("\"" + unsent.back() + "\""), 1);
  EXPECT_GE(index_of("Nouvel"), 0);
}

// Online, what the server refused goes again by itself once the triage's wait is over, alone and
// after the rows sent before it are confirmed; taken, it is no longer shown.
TEST_F(SessionTest, ASetAsideChangeGoesAgainByItselfWhileTheLinkIsHealthy) {
  OutboxTriage triage(std::chrono::milliseconds(300));
  for (const char* id : {"T1", "T2"}) {
    const ClientMessage deletion{ClientMessage::TrackDelete{id}};
    ASSERT_TRUE(run_async([&] {
                  return queue_outgoing(state_.db_pool, *state_.outbox_notify, deletion);
                }).ok());
  }
  const IncomingFrame refused = IncomingFrame::closed_link(1009);
  const SentBatch first{0, 1, 1, 1, 0, "track_delete T1", "track:T1", {"track", "T1"}};
  triage.session_ended(&refused, &first);
  ASSERT_TRUE(triage.is_set_aside(1));
  std::size_t sent_before_retry = 0;
  const Error ended = run_async([&]() -> awaitable<Error> {
    auto script = [&]() -> awaitable<void> {
      co_await until([&] { return status().link == LinkState::online; });
      EXPECT_EQ(status().set_aside, (std::vector<SetAsideChange>{{"track", "T1"}}));
      sent_before_retry = sender_.sent.size();
      co_await until([&] { return count_rows("outbox") == 0 && status().set_aside.empty(); });
      co_await frames_.push(IncomingFrame::closed_link());
    };
    auto both = co_await (run_session(state_, config_, sender_, frames_, clock_, triage) &&
                          script());
    co_return both;
  });
  EXPECT_EQ(ended.message(), kClosed);
  ASSERT_EQ(sent_before_retry, 3u);  // register, the batch of T2, sync_since
  ASSERT_EQ(sender_.sent.size(), 4u);
  EXPECT_NE(sender_.sent[1].find("T2"), std::string::npos);
  EXPECT_EQ(sender_.sent[1].find("T1"), std::string::npos);
  EXPECT_NE(sender_.sent[3].find("T1"), std::string::npos);
}

TEST_F(SessionTest, AFailedSendInATickEndsTheSession) {
  put(track("AIS-1", TrackType::ais, "CLI-0A1B2C"));
  sender_.fail_from = 3;  // register, sync_since, heartbeat go; the AIS target does not
  const Error ended = run([&]() -> awaitable<void> {
    clock_.tick();
    co_await sent(3);
  });
  EXPECT_EQ(ended.message(), "Liaison rompue");
}

}  // namespace
}  // namespace kestrav
