#include "client/sync/session.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/store.h"
#include "client/sync/outbox.h"
#include "client/sync/pacing.h"
#include "client/sync/picture.h"
#include "client/sync/status.h"
#include "records/client_message.h"
#include "records/server_message.h"

namespace kestrav {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;

// The events the main loop waits for. Each waiting branch records its own event as it completes,
// so an event that completes in the same turn as the winner is kept for a later turn, not lost.
// An answer to a ping is no event of its own: it only ends the wait, and each turn starts with
// the confirmations and goes on with what the link can take. A reconnection request and the time
// to send again what is set aside are taken at once.
struct Pending {
  std::optional<IncomingFrame> frame;
  bool outbox = false;
  bool tick = false;
  bool release = false;
  bool requested = false;

  bool any() const { return frame.has_value() || outbox || tick || release; }
};

enum class Event { frame, outbox, tick };

awaitable<void> wait_frame(FrameSource& frames, Pending& pending) {
  pending.frame = co_await frames.next();
}
awaitable<void> wait_outbox(Notify& notify, Pending& pending) {
  co_await notify.notified();
  pending.outbox = true;
}
awaitable<void> wait_tick(SessionClock& clock, Pending& pending) {
  co_await clock.next_tick();
  pending.tick = true;
}
awaitable<void> wait_request(Notify& notify, Pending& pending) {
  co_await notify.notified();
  pending.release = true;
  pending.requested = true;
}
awaitable<void> wait_retry(std::optional<std::chrono::steady_clock::time_point> at,
                           Pending& pending) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(at.value_or(std::chrono::steady_clock::time_point::max()));
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!ec) pending.release = true;
}

// Of the pending events, the first in the cyclic order frame, outbox, tick from a start picked at
// random, so that a flood of one kind never starves the others.
Event take_one(Pending& pending, std::minstd_rand& random) {
  const int start = std::uniform_int_distribution<int>(0, 2)(random);
  for (int i = 0; i < 3; ++i) {
    switch ((start + i) % 3) {
      case 0:
        if (pending.frame) return Event::frame;
        break;
      case 1:
        if (pending.outbox) {
          pending.outbox = false;
          return Event::outbox;
        }
        break;
      default:
        if (pending.tick) {
          pending.tick = false;
          return Event::tick;
        }
    }
  }
  return Event::frame;  // not reached: called with an event pending
}

class Session {
 public:
  Session(const AppState& state, const ClientConfig& config, FrameSender& sender,
          FrameSource& frames, SessionClock& clock, OutboxTriage& triage,
          std::chrono::nanoseconds silence_limit)
      : state_(state),
        config_(config),
        sender_(sender),
        frames_(frames),
        clock_(clock),
        triage_(triage),
        silence_limit_(silence_limit),
        random_(std::random_device{}()),
        writer_(sender, frames.pings()) {}

  // The session's events, until one fails or the server shows no sign of life for too long. The
  // watch runs beside the events, so a send that never completes on a dead path cannot hide the
  // silence: the race cancels it. Once ended, what the server confirmed is deleted, and the
  // triage learns how the server took the oldest batch it did not confirm.
  awaitable<Error> run() {
    auto ended = co_await (run_events() || watch_silence());
    Error error =
        ended.index() == 0 ? std::get<0>(std::move(ended)) : std::get<1>(std::move(ended));
    // A failure here leaves the rows for the next session to send again.
    writer_.take_answers();
    (void)co_await outbox_.confirm(state_.db_pool, writer_.confirmed(), triage_);
    triage_.session_ended(end_ ? &*end_ : nullptr, outbox_.oldest_unconfirmed());
    show_set_aside();
    // A reconnection request taken while online still cuts the back-off wait after the session.
    if (requested_) state_.reconnect_notify->notify_one();
    co_return error;
  }

 private:
  // No byte from the server for the silence limit ends the session, and so does a ping left
  // unanswered that long beyond the end of any message the server was sending meanwhile.
  awaitable<Error> watch_silence() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silence_limit_).count();
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      auto deadline = frames_.last_heard() + silence_limit_;
      if (now >= deadline) {
        co_return Error("Aucun signe du serveur depuis " + std::to_string(seconds) +
                        " s : liaison perdue");
      }
      if (auto oldest = frames_.pings().oldest_unanswered()) {
        const auto unanswered = std::max(*oldest, frames_.partway_until()) + silence_limit_;
        if (now >= unanswered) {
          co_return Error("Aucune réponse du serveur depuis " + std::to_string(seconds) +
                          " s : liaison perdue");
        }
        deadline = std::min(deadline, unanswered);
      }
      timer.expires_at(deadline);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  // Opening: "register", then the outbox drain, which may wait for confirmations while the
  // server's frames are applied; once it is through, "sync_since" and the link shown online; then
  // one event at a time, the tick among them. Each turn writes what the link can take.
  awaitable<Error> run_events() {
    urgent_.push_back(write_client_message(
        ClientMessage{ClientMessage::Register{config_.client_id, config_.callsign, {}}}));
    Pending pending;
    for (;;) {
      if (std::optional<Error> failed = co_await step()) {
        co_return co_await failure(std::move(*failed));
      }
      if (!pending.any()) {
        PingLedger& pings = frames_.pings();
        Notify& outbox = *state_.outbox_notify;
        if (opened_) {
          co_await (wait_frame(frames_, pending) || wait_outbox(outbox, pending) ||
                    pings.next_answer() || wait_tick(clock_, pending) ||
                    wait_request(*state_.reconnect_notify, pending) ||
                    wait_retry(triage_.retry_at(), pending));
        } else {
          co_await (wait_frame(frames_, pending) || wait_outbox(outbox, pending) ||
                    pings.next_answer());
        }
        if (!pending.any()) continue;
      }
      if (pending.release) {
        // What the server refused goes again: at the operator's request, or by itself.
        const bool requested = std::exchange(pending.requested, false);
        requested_ |= requested;
        triage_.release(requested);
        pending.release = false;
        drain_due_ = true;
        show_set_aside();
        continue;
      }
      std::optional<Error> failed;
      switch (take_one(pending, random_)) {
        case Event::frame: {
          IncomingFrame frame = std::move(*pending.frame);
          pending.frame.reset();
          failed = co_await on_frame(std::move(frame));
          break;
        }
        case Event::outbox:
          drain_due_ = true;
          break;
        case Event::tick:
          failed = co_await on_tick();
          break;
      }
      if (failed) co_return co_await failure(std::move(*failed));
    }
  }

  // A send fails when the connection is ending, maybe before the reading half has taken what the
  // server sent last: the cause is then the link's last item, taken past the frames still queued,
  // so that a close frame is reported as such and not as the broken pipe or the cancelled write
  // that follows from it.
  awaitable<Error> failure(Error error) {
    if (!sender_.broken()) co_return error;
    for (;;) {
      IncomingFrame item = co_await frames_.next();
      if (item.kind == IncomingFrame::Kind::closed || item.kind == IncomingFrame::Kind::failed) {
        end_ = item;
        co_return link_end_error(std::move(item));
      }
    }
  }

  // Writes what is due as far as the link can take it, deleting what the server has confirmed
  // as it goes, and a ping after it so that it can be confirmed.
  awaitable<std::optional<Error>> step() {
    for (;;) {
      if (std::optional<Error> failed = co_await confirm()) co_return failed;
      if (writer_.partway()) {
        Result<bool> done = co_await writer_.flush();
        if (!done.ok()) co_return std::move(done).error();
        if (!*done) break;  // waits for the server to read what went before
        if (std::exchange(writing_opening_, false)) {
          opened_ = true;
          co_await show_online();
        }
      }
      if (!writer_.may_start()) break;
      Result<std::optional<std::string>> next = co_await next_message();
      if (!next.ok()) co_return std::move(next).error();
      if (!next->has_value()) break;
      writer_.start(std::move(**next));
    }
    if (writer_.unpinged()) {
      if (Result<void> r = co_await writer_.ping(); !r.ok()) co_return std::move(r).error();
    }
    co_return std::nullopt;
  }

  // Deletes what the server has confirmed; once all is, the link is shown online again with the
  // outbox count.
  awaitable<std::optional<Error>> confirm() {
    writer_.take_answers();
    const bool waited = !outbox_.all_confirmed();
    if (Result<void> r = co_await outbox_.confirm(state_.db_pool, writer_.confirmed(), triage_);
        !r.ok()) {
      co_return std::move(r).error();
    }
    show_set_aside();
    if (waited && outbox_.all_confirmed() && opened_) co_await show_online();
    co_return std::nullopt;
  }

  // What goes next: the link's own messages ("register", "sync_since", "request_sync"), the
  // tick's heartbeat and own ship, the outbox's next batch, then the station's own AIS targets,
  // each in its latest state. None when nothing is due.
  awaitable<Result<std::optional<std::string>>> next_message() {
    if (!urgent_.empty()) {
      std::string text = std::move(urgent_.front());
      urgent_.pop_front();
      co_return std::optional<std::string>(std::move(text));
    }
    if (heartbeat_) co_return std::exchange(heartbeat_, std::nullopt);
    if (own_ship_) co_return std::exchange(own_ship_, std::nullopt);
    if (drain_due_) {
      Result<std::optional<std::string>> batch =
          co_await outbox_.next_batch(state_.db_pool, triage_, writer_.position());
      if (!batch.ok() || batch->has_value()) co_return batch;
      if (outbox_.at_end()) {
        drain_due_ = false;
        if (!opened_) co_return co_await opening_end();
        co_await show_online();
      }
    }
    if (opened_) co_return next_ais_target();
    co_return std::optional<std::string>();
  }

  // "sync_since" with the stored last sync time; the link is shown online once it has gone.
  awaitable<Result<std::optional<std::string>>> opening_end() {
    std::string key = "last_sync";
    Result<std::optional<std::string>> stored = co_await get_meta(state_.db_pool, std::move(key));
    if (!stored.ok()) co_return std::move(stored).error();
    ClientMessage::SyncSince since;
    if (stored->has_value()) {
      // A value that is no time asks for everything, as no value does.
      Result<UtcTime> time = parse_time(**stored);
      if (time.ok()) since.since = *time;
    }
    writing_opening_ = true;
    co_return std::optional<std::string>(write_client_message(ClientMessage{since}));
  }

  // Online, with the outbox count.
  awaitable<void> show_online() {
    co_await set_sync_status(state_, LinkState::online, std::nullopt);
  }

  void show_set_aside() {
    if (triage_.version() == shown_version_) return;
    shown_version_ = triage_.version();
    set_set_aside(state_, triage_.shown());
  }

  awaitable<std::optional<Error>> on_frame(IncomingFrame frame) {
    switch (frame.kind) {
      case IncomingFrame::Kind::text:
        co_return co_await on_text(frame.text);
      case IncomingFrame::Kind::ignored:
        co_return std::nullopt;
      case IncomingFrame::Kind::closed:
      case IncomingFrame::Kind::failed:
        end_ = frame;
        co_return link_end_error(std::move(frame));
    }
    co_return std::nullopt;
  }

  awaitable<std::optional<Error>> on_text(const std::string& text) {
    Result<ServerMessage, json::JsonError> read = read_server_message(text);
    if (!read.ok()) {
      log_unreadable_server_message(read.error().to_string());
      co_return std::nullopt;
    }
    ServerMessage message = std::move(read).value();
    const ServerMessageKind kind = message.kind();
    Result<void> applied = co_await apply(std::move(message));
    if (!applied.ok()) co_return std::move(applied).error();
    // The bubble changed: the picture was wiped, ask the server for its whole picture again.
    if (kind == ServerMessageKind::BubbleUpdate || kind == ServerMessageKind::BubbleRemoved) {
      urgent_.push_back(write_client_message(ClientMessage{ClientMessage::RequestSync{}}));
    }
    co_return std::nullopt;
  }

  awaitable<Result<void>> apply(ServerMessage message) {
    using SM = ServerMessage;
    switch (message.kind()) {
      case ServerMessageKind::Welcome: {
        std::string version = std::move(std::get<SM::Welcome>(message.content).server_version);
        state_.sync_status->write([&](SyncStatus& s) { s.server_version = std::move(version); });
        co_return Result<void>();
      }
      case ServerMessageKind::SyncState: {
        SM::SyncState snapshot = std::move(std::get<SM::SyncState>(message.content));
        co_return co_await apply_snapshot(std::move(snapshot));
      }
      case ServerMessageKind::TrackUpdate: {
        std::vector<Track> one;
        one.push_back(std::move(std::get<Track>(message.content)));
        co_return co_await apply_incoming_tracks(state_, std::move(one));
      }
      case ServerMessageKind::TrackRemoved: {
        std::string id = std::move(std::get<SM::TrackRemoved>(message.content).track_id);
        co_return co_await remove_track(state_, std::move(id));
      }
      case ServerMessageKind::BubbleUpdate:
      case ServerMessageKind::BubbleRemoved:
        co_return co_await wipe_local_data(state_);
      case ServerMessageKind::BroadcastChat:
        store_chat_messages(state_, {std::move(std::get<ChatMessage>(message.content))});
        co_return Result<void>();
      case ServerMessageKind::AlertBroadcast:
        store_chat_messages(state_, {alert_message(std::get<Alert>(message.content))});
        co_return Result<void>();
      case ServerMessageKind::ClientListUpdate:
        replace_stations(std::move(std::get<std::vector<ClientDevice>>(message.content)));
        co_return Result<void>();
      case ServerMessageKind::SyncDelta: {
        SM::SyncDelta delta = std::move(std::get<SM::SyncDelta>(message.content));
        co_return co_await apply_delta(std::move(delta));
      }
      case ServerMessageKind::Error: {
        const SM::Error& refusal = std::get<SM::Error>(message.content);
        log_server_refusal(refusal.code, refusal.message);
        std::string shown = refusal.code + " : " + refusal.message;
        state_.sync_status->write([&](SyncStatus& s) { s.last_error = std::move(shown); });
        co_return Result<void>();
      }
      case ServerMessageKind::ZoneUpdate:
      case ServerMessageKind::ZoneRemoved:
      case ServerMessageKind::MissionUpdate:
      case ServerMessageKind::MissionRemoved:
      case ServerMessageKind::UnitConnected:
        co_return Result<void>();
    }
    co_return Result<void>();
  }

  awaitable<Result<void>> apply_snapshot(ServerMessage::SyncState snapshot) {
    std::unordered_set<std::string> listed;
    for (const Track& t : snapshot.tracks) listed.insert(t.id);
    if (Result<void> r = co_await apply_incoming_tracks(state_, std::move(snapshot.tracks));
        !r.ok()) {
      co_return r;
    }
    const std::string client_id =
        state_.client_config->read([](const ClientConfig& c) { return c.client_id; });
    const std::vector<std::string> stale = state_.track_table->read(
        [&](const TrackTable& table) { return stale_track_ids(table, client_id, listed); });
    for (const std::string& id : stale) {
      if (Result<void> r = co_await remove_track(state_, id); !r.ok()) co_return r;
    }
    replace_stations(std::move(snapshot.clients));
    store_chat_messages(state_, std::move(snapshot.recent_messages));
    co_return co_await save_last_sync(state_, snapshot.server_time);
  }

  awaitable<Result<void>> apply_delta(ServerMessage::SyncDelta delta) {
    if (Result<void> r = co_await apply_incoming_tracks(state_, std::move(delta.tracks)); !r.ok()) {
      co_return r;
    }
    for (std::string& id : delta.removed_track_ids) {
      if (Result<void> r = co_await remove_track(state_, std::move(id)); !r.ok()) co_return r;
    }
    store_chat_messages(state_, std::move(delta.recent_messages));
    co_return co_await save_last_sync(state_, delta.server_time);
  }

  // The station table becomes exactly the list, a later station replacing an earlier one with the
  // same id; the map is built before the lock is taken for the swap.
  void replace_stations(std::vector<ClientDevice> stations) {
    ClientTable table;
    for (ClientDevice& station : stations) {
      std::string id = station.id;
      table.insert_or_assign(std::move(id), std::move(station));
    }
    state_.client_table->write([&](ClientTable& held) { held.swap(table); });
  }

  // An alert shown in the chat: it keeps the alert's id, so the same alert received twice is
  // shown once.
  ChatMessage alert_message(const Alert& alert) {
    ChatMessage m;
    m.id = alert.id;
    m.sender_id = "PC";
    m.sender_callsign = "ALERTE";
    m.channel = "GENERAL";
    m.text = "⚠ " + alert.title + " — " + alert.message;
    m.position_ref = alert.position;
    m.priority = ChatPriority::flash;
    m.created_at = clock_.now();
    return m;
  }

  // The heartbeat, then the own ship while its fix is fresh, each replacing one of an earlier
  // tick not yet sent; and the station's own AIS targets changed since the state of each last
  // sent, gathered under one read lock. They go as the link can take them, the targets each once
  // in the state it has when its turn comes; the ping after them shows a live server even when it
  // has nothing to say.
  awaitable<std::optional<Error>> on_tick() {
    const SensorStatus sensors = state_.sensor_status->snapshot();
    const std::string own_id = own_track_id(state_);
    state_.track_table->read([&](const TrackTable& table) {
      std::optional<Track> own;
      if (const Track* held = table.find(own_id)) own = clone_track(*held);
      const UtcTime now = clock_.now();
      ClientMessage::Heartbeat heartbeat;
      heartbeat.client_id = config_.client_id;
      heartbeat.gps_fix = is_fresh(sensors.last_gps, kGpsFixFreshS, now);
      heartbeat.ais_active = is_fresh(sensors.last_ais, kAisActiveFreshS, now);
      if (own) heartbeat.position = own->position;
      heartbeat_ = write_client_message(ClientMessage{std::move(heartbeat)});
      own_ship_.reset();
      if (own && is_fresh(sensors.last_gps, kGpsFixFreshS, clock_.now())) {
        own_ship_ = write_client_message(ClientMessage{std::move(*own)});
      }
      std::erase_if(ais_sent_, [&](const auto& sent) { return table.find(sent.first) == nullptr; });
      for (const auto& [id, track] : table) {
        if (!is_own_ais_target(track) || ais_queued_.contains(id)) continue;
        auto sent = ais_sent_.find(id);
        if (sent != ais_sent_.end() && track.updated_at <= sent->second) continue;
        ais_queue_.push_back(id);
        ais_queued_.insert(id);
      }
    });
    co_return std::nullopt;
  }

  bool is_own_ais_target(const Track& track) const {
    return track.track_type == TrackType::ais && track.source_id == config_.client_id;
  }

  // The next own AIS target queued, in its state now.
  std::optional<std::string> next_ais_target() {
    while (!ais_queue_.empty()) {
      const std::string id = std::move(ais_queue_.front());
      ais_queue_.pop_front();
      ais_queued_.erase(id);
      std::optional<Track> now = state_.track_table->read([&](const TrackTable& table) {
        const Track* held = table.find(id);
        return held != nullptr && is_own_ais_target(*held) ? std::optional(clone_track(*held))
                                                           : std::nullopt;
      });
      if (!now) continue;
      ais_sent_[id] = now->updated_at;
      return write_client_message(ClientMessage{std::move(*now)});
    }
    return std::nullopt;
  }

  const AppState& state_;
  const ClientConfig& config_;
  FrameSender& sender_;
  FrameSource& frames_;
  SessionClock& clock_;
  OutboxTriage& triage_;
  std::chrono::nanoseconds silence_limit_;
  std::minstd_rand random_;
  PacedWriter writer_;
  bool writing_opening_ = false;       // the message partway written is "sync_since"
  OutboxDrain outbox_;
  std::deque<std::string> urgent_;    // the link's own messages, in order
  std::optional<std::string> heartbeat_;
  std::optional<std::string> own_ship_;
  std::deque<std::string> ais_queue_;  // own AIS targets to send, by id
  std::unordered_set<std::string> ais_queued_;
  std::unordered_map<std::string, UtcTime> ais_sent_;  // the time of the state last sent
  uint64_t shown_version_ = 0;         // of the set-aside changes shown in the status
  bool requested_ = false;             // a reconnection request was taken
  bool drain_due_ = true;              // the opening drains the outbox
  bool opened_ = false;                // "sync_since" sent and the link shown online
  std::optional<IncomingFrame> end_;   // the link's last item, once taken
};

}  // namespace

awaitable<Error> run_session(const AppState& state, const ClientConfig& config, FrameSender& sender,
                             FrameSource& frames, SessionClock& clock, OutboxTriage& triage,
                             std::chrono::nanoseconds silence_limit) {
  Session session(state, config, sender, frames, clock, triage, silence_limit);
  co_return co_await session.run();
}

}  // namespace kestrav
