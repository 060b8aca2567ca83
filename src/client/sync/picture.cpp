/*
 * Applies what the server sends to the station's in-memory tables and its store, and saves or
 * wipes that state. Table changes run inside write() callbacks, while the database calls, which
 * can suspend, stay outside them. A failed database call is returned to the caller, and table
 * changes made before it are not undone.
 */
#include "client/sync/picture.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "client/store.h"
#include "client/sync/link.h"
#include "core/track.h"

namespace kestrav {

bool is_stored_track_type(TrackType type) {
  return type == TrackType::manual || type == TrackType::point_of_interest ||
         type == TrackType::emergency;
}

boost::asio::awaitable<Result<void>> apply_incoming_tracks(const AppState& state,
                                                           std::vector<Track> tracks) {
  const std::string own_id = own_track_id(state);
  // Copies are gathered during the table write and saved after it, because the callback is a plain
  // function that cannot await.
  std::vector<Track> to_store;
  state.track_table->write([&](TrackTable& table) {
    for (Track& received : tracks) {
      if (received.id == own_id) continue;
      if (received.track_type != TrackType::ownship && received.mmsi) {
        if (const std::string* same_vessel = table.find_id_by_mmsi(*received.mmsi, received.id)) {
          // The held track is taken out before the merge, which can change its id; putting it back
          // under the resulting id leaves no entry under the old one.
          Track held = std::move(*table.extract(*same_vessel));
          merge_track_into(held, received);
          if (is_stored_track_type(held.track_type)) to_store.push_back(clone_track(held));
          std::string id = held.id;  // "AIS-" and the MMSI when the merge made it an AIS track
          table.insert_or_assign(std::move(id), std::move(held));
          continue;
        }
      }
      if (const Track* held = table.find(received.id)) {
        // Only a strictly newer held track wins; at equal times the received one replaces it.
        if (held->updated_at > received.updated_at) continue;
        // A real label already held survives an update that carries only a placeholder.
        if (is_placeholder_label(received.label, received.mmsi) &&
            !is_placeholder_label(held->label, held->mmsi)) {
          received.label = held->label;
        }
      }
      if (is_stored_track_type(received.track_type)) to_store.push_back(clone_track(received));
      std::string id = received.id;
      table.insert_or_assign(std::move(id), std::move(received));
    }
  });
  for (const Track& track : to_store) {
    Result<void> written = co_await upsert_track_row(state.db_pool, track);
    if (!written.ok()) co_return written;
  }
  co_return Result<void>();
}

std::vector<std::string> stale_track_ids(const TrackTable& held, std::string_view client_id,
                                         const std::unordered_set<std::string>& snapshot_ids) {
  std::vector<std::string> stale;
  for (const auto& [id, track] : held) {
    // Tracks whose source is this client are never stale, even when the snapshot lacks them.
    if (track.source_id != client_id && !snapshot_ids.contains(id)) stale.push_back(id);
  }
  return stale;
}

boost::asio::awaitable<Result<void>> remove_track(const AppState& state, std::string id) {
  if (id == own_track_id(state)) co_return Result<void>();
  state.track_table->write([&](TrackTable& table) { table.erase(id); });
  co_return co_await delete_track_row(state.db_pool, std::move(id));
}

void store_chat_messages(const AppState& state, std::vector<ChatMessage> messages) {
  state.chat_log->write([&](ChatLog& log) {
    for (ChatMessage& message : messages) {
      // The search covers messages added earlier in this loop, so a duplicate within the same
      // delivery is dropped too.
      const bool known = std::any_of(log.begin(), log.end(),
                                     [&](const ChatMessage& m) { return m.id == message.id; });
      if (!known) log.push_back(std::move(message));
    }
    // Sorting comes before trimming so that the oldest messages are the ones cut, and a stable
    // sort keeps arrival order at equal times.
    std::stable_sort(log.begin(), log.end(), [](const ChatMessage& a, const ChatMessage& b) {
      return a.created_at < b.created_at;
    });
    if (log.size() > kChatLogLimit) {
      log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() - kChatLogLimit));
    }
  });
}

boost::asio::awaitable<Result<void>> save_last_sync(const AppState& state, UtcTime time) {
  std::string key = "last_sync";
  std::string text = format_store_time(time);
  Result<void> stored = co_await set_meta(state.db_pool, std::move(key), std::move(text));
  // The status changes only after the store has the time, so it never shows a sync that was not
  // saved.
  if (!stored.ok()) co_return stored;
  state.sync_status->write([&](SyncStatus& status) { status.last_sync = time; });
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> wipe_local_data(const AppState& state) {
  const std::string own_id = own_track_id(state);
  state.track_table->write([&](TrackTable& table) {
    // Ids are collected first, since erasing from the table while looping over it could invalidate
    // the loop.
    std::vector<std::string> wiped;
    for (const auto& [id, track] : table) {
      if (id != own_id && track.track_type != TrackType::ownship) wiped.push_back(id);
    }
    for (const std::string& id : wiped) table.erase(id);
  });
  state.client_table->write([](ClientTable& stations) { stations.clear(); });
  state.chat_log->write([](ChatLog& log) { log.clear(); });
  co_return co_await clear_synced_data(state.db_pool);
}

void log_server_refusal(std::string_view code, std::string_view message) {
  log::warn(kSyncLogTarget, "Refus serveur [{}] : {}", code, message);
}

void log_unreadable_server_message(std::string_view error) {
  log::warn(kSyncLogTarget, "Message serveur illisible : {}", error);
}

}  // namespace kestrav
