// What the sync link changes in the station's picture on the server's behalf: received tracks
// merged into the track table (those the station keeps on disk written to the store), stale and
// removed tracks dropped, chat messages added, the time of the last synchronisation recorded, the
// local picture wiped; and the two warnings about the server's messages. Each lock is taken alone
// and only for the update in memory, never across a store call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "client/state.h"
#include "records/chat.h"
#include "records/track.h"

namespace kestrav {

// The newest chat messages kept in the log.
inline constexpr std::size_t kChatLogLimit = 500;

// Manual, point-of-interest and emergency tracks live in the store too; own ship and AIS targets
// only in memory.
bool is_stored_track_type(TrackType type);

// Applies received tracks in order, under one write lock of the track table so that readers never
// see half a snapshot: the own ship's id is skipped; a track with an MMSI held under another id
// (not an own ship) absorbs the received one and is kept under its id after the merge; otherwise
// the received track replaces the held one unless the held one is strictly newer, keeping the held
// label when the received one says nothing. The stored kinds are written after the lock is
// released; the first store error ends the writing and is returned, the table being updated
// already.
boost::asio::awaitable<Result<void>> apply_incoming_tracks(const AppState& state,
                                                           std::vector<Track> tracks);

// The ids of the held tracks that a snapshot makes stale: those of another station's source that
// the snapshot does not list. Run under the caller's read lock of the table.
std::vector<std::string> stale_track_ids(const TrackTable& held, std::string_view client_id,
                                         const std::unordered_set<std::string>& snapshot_ids);

// Drops a track from the table and deletes its row (held or not). The own ship is never removed.
boost::asio::awaitable<Result<void>> remove_track(const AppState& state, std::string id);

// Adds the messages not yet in the log (by id, the first of a repeated id kept), keeps the log in
// created_at order (a stable sort) and its newest kChatLogLimit messages.
void store_chat_messages(const AppState& state, std::vector<ChatMessage> messages);

// Stores the time under "last_sync" (RFC 3339, "+00:00"), then shows it in the link status; a
// failed store leaves the status as it was.
boost::asio::awaitable<Result<void>> save_last_sync(const AppState& state, UtcTime time);

// Empties the picture that came from the server: every track but the own ship and "ownship" ones,
// the stations and the chat log in memory; then, in one transaction, the relay cache and queue, the
// stored tracks and "last_sync". The outbox, the other sync_meta keys and the status stay. On a
// store failure nothing of the store is deleted, while memory is already wiped.
boost::asio::awaitable<Result<void>> wipe_local_data(const AppState& state);

// WARN "Refus serveur [code] : message", for an "error" message of the server.
void log_server_refusal(std::string_view code, std::string_view message);
// WARN "Message serveur illisible : error", for a text frame that is no server message.
void log_unreadable_server_message(std::string_view error);

}  // namespace kestrav
