#include "client/api/tracks.h"

#include <cmath>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "client/account.h"
#include "client/state.h"
#include "client/store.h"
#include "core/track.h"
#include "records/client_message.h"

namespace kestrav {
namespace {

// Roughly how much of GET /api/tracks is written before it is sent: large enough that the
// answer leaves in few writes, small enough that it adds little to what the station holds. A
// track with a full trail is about 17 kB, so the buffer is made once with room for one more.
constexpr std::size_t kTrackListPieceBytes = 1024 * 1024;
constexpr std::size_t kTrackListPieceRoom = kTrackListPieceBytes + 64 * 1024;

constexpr std::string_view kTracksTarget = "kestrav_client::handlers";

bool valid_posted_track(const Track& track) {
  const double lat = track.position.latitude;
  const double lon = track.position.longitude;
  return std::isfinite(lat) && std::fabs(lat) <= 90.0 && std::isfinite(lon) &&
         std::fabs(lon) <= 180.0 && !is_blank(track.id) && !is_blank(track.label);
}

// The track types that keep a row in the local store; AIS and own-ship tracks come back from
// their sensors and the COP server.
bool keeps_row(TrackType type) {
  return type == TrackType::manual || type == TrackType::point_of_interest ||
         type == TrackType::emergency;
}

// A held track, other than the posted id and not an own ship, carrying this MMSI.
const Track* find_mmsi_twin(const TrackTable& table, const Track& posted) {
  if (!posted.mmsi || posted.track_type == TrackType::ownship) return nullptr;
  const std::string* id = table.find_id_by_mmsi(*posted.mmsi, posted.id);
  return id == nullptr ? nullptr : table.find(*id);
}

// The whole change of POST /api/tracks on the table, under its write lock: the track now stored
// and the ids it made disappear.
struct TrackChange {
  Track result;
  std::vector<std::string> removed_ids;
};

TrackChange apply_posted_track(TrackTable& table, Track posted, const Actor& actor) {
  TrackChange change;
  if (const Track* twin = find_mmsi_twin(table, posted)) {
    // The held twin absorbs the posted track; it keeps its own fix and time, which its sensor
    // (usually AIS) gives better than an operator's placement.
    const std::string twin_id = twin->id;
    Track merged = clone_track(*twin);
    // Identity comes from the acting operator, never from the body.
    posted.created_by = actor.name;
    merge_track_into(merged, posted);
    merged.position = twin->position;
    merged.updated_at = twin->updated_at;
    merged.modified_by = actor.name;
    if (merged.id != twin_id) {
      table.erase(twin_id);
      change.removed_ids.push_back(twin_id);
      // The posted track, if held under a third id, is now part of the merged one.
      if (posted.id != merged.id && table.erase(posted.id) > 0) {
        change.removed_ids.push_back(posted.id);
      }
    } else {
      table.erase(posted.id);
      change.removed_ids.push_back(posted.id);
    }
    table.insert_or_assign(merged.id, merged);
    change.result = std::move(merged);
    return change;
  }
  const Track* held = table.find(posted.id);
  if (held != nullptr && held->created_by) {
    posted.created_by = held->created_by;
  } else {
    posted.created_by = actor.name;
  }
  table.insert_or_assign(posted.id, posted);
  change.result = std::move(posted);
  return change;
}

enum class MergeRefusal { none, not_found, own_ship };

struct MergeOutcome {
  MergeRefusal refusal = MergeRefusal::none;
  Track kept;
  std::vector<std::string> removed_ids;
};

MergeOutcome apply_merge(TrackTable& table, const MergeRequest& request, const Actor& actor) {
  MergeOutcome outcome;
  const Track* source = table.find(request.source_id);
  const Track* target = table.find(request.target_id);
  if (source == nullptr || target == nullptr) {
    outcome.refusal = MergeRefusal::not_found;
    return outcome;
  }
  const Track& s = *source;
  const Track& t = *target;
  if (s.track_type == TrackType::ownship || t.track_type == TrackType::ownship) {
    outcome.refusal = MergeRefusal::own_ship;
    return outcome;
  }
  // The track carrying the AIS identity is kept when only the source carries it.
  const bool keep_source = !t.mmsi && t.track_type != TrackType::ais &&
                           (s.track_type == TrackType::ais || s.mmsi.has_value());
  const std::string& kept_id = keep_source ? request.source_id : request.target_id;
  const std::string& absorbed_id = keep_source ? request.target_id : request.source_id;
  Track kept = clone_track(keep_source ? s : t);
  merge_track_into(kept, keep_source ? t : s);
  kept.modified_by = actor.name;
  kept.updated_at = UtcTime::now();

  if (absorbed_id != kept.id) {
    table.erase(absorbed_id);
    outcome.removed_ids.push_back(absorbed_id);
  }
  // A kept track renamed "AIS-<mmsi>" by the merge leaves its former id, so that no unmerged
  // copy of it survives beside the merged one.
  if (kept_id != kept.id && kept_id != absorbed_id) {
    table.erase(kept_id);
    outcome.removed_ids.push_back(kept_id);
  }
  table.insert_or_assign(kept.id, kept);
  outcome.kept = std::move(kept);
  return outcome;
}

enum class DeleteOutcome { deleted, not_found, refused };

bool may_delete(const Track& track, const Actor& actor) {
  switch (track.track_type) {
    case TrackType::ais:
      return false;
    case TrackType::ownship:
      return actor.is_supervisor;
    case TrackType::manual:
    case TrackType::point_of_interest:
    case TrackType::emergency:
      return actor.is_supervisor || (track.created_by && *track.created_by == actor.name);
  }
  return false;
}

}  // namespace

HttpResponse track_json_response(const Track& track) {
  std::string body;
  write_track(track, body);
  return json_response(std::move(body));
}

boost::asio::awaitable<Result<void>> persist_track_change(const AppState& state, const Track& track,
                                                          std::vector<std::string> removed_ids) {
  std::vector<ClientMessage> messages;
  for (const std::string& id : removed_ids) messages.push_back({ClientMessage::TrackDelete{id}});
  messages.push_back({clone_track(track)});
  const Track* row = keeps_row(track.track_type) ? &track : nullptr;
  co_return co_await store_track_change(state.db_pool, *state.outbox_notify, std::move(removed_ids),
                                        row, std::move(messages));
}

boost::asio::awaitable<Result<void>> persist_track_change(const AppState& state, const Track& track,
                                                          std::optional<std::string> removed_id) {
  std::vector<std::string> removed_ids;
  if (removed_id) removed_ids.push_back(std::move(*removed_id));
  co_return co_await persist_track_change(state, track, std::move(removed_ids));
}

boost::asio::awaitable<HttpResponse> list_tracks(AppState state, HttpRequest& request) {
  (void)request;
  // The copy taken under the lock is one handle per track: a track changed meanwhile is copied
  // by its writer, so the answer shows the table as it was, without copying the table.
  auto tracks = std::make_shared<std::vector<std::shared_ptr<const Track>>>(
      state.track_table->read([](const TrackTable& table) { return table.share_all(); }));
  // Written piece by piece as the answer goes out, so that a large picture never sits whole in
  // memory; each handle is let go once its track is written.
  HttpResponse response = json_response(std::string());
  response.body_pieces = [tracks, next = std::size_t{0}](std::string& out) mutable {
    out.reserve(kTrackListPieceRoom);
    if (next == 0) out += '[';
    do {
      if (next == tracks->size()) {
        out += ']';
        return false;
      }
      if (next > 0) out += ',';
      write_track(*(*tracks)[next], out);
      (*tracks)[next].reset();
      ++next;
    } while (out.size() < kTrackListPieceBytes);
    return true;
  };
  co_return response;
}

boost::asio::awaitable<HttpResponse> get_track(AppState state, HttpRequest& request) {
  const std::string id(request.param("id"));
  std::optional<Track> track = state.track_table->read([&](const TrackTable& table) {
    const Track* held = table.find(id);
    return held == nullptr ? std::nullopt : std::optional<Track>(clone_track(*held));
  });
  if (!track) co_return empty(404);
  co_return track_json_response(*track);
}

boost::asio::awaitable<HttpResponse> get_track_history(AppState state, HttpRequest& request) {
  const std::string id(request.param("id"));
  std::optional<std::vector<Position>> trail =
      state.track_table->read([&](const TrackTable& table) {
        const Track* held = table.find(id);
        return held == nullptr ? std::nullopt
                               : std::optional<std::vector<Position>>(held->trail);
      });
  if (!trail) co_return json_response(404, "[]");
  std::string body = "[";
  for (std::size_t i = 0; i < trail->size(); ++i) {
    if (i > 0) body += ',';
    write_position((*trail)[i], body);
  }
  body += ']';
  co_return json_response(std::move(body));
}

boost::asio::awaitable<HttpResponse> post_track(AppState state, HttpRequest& request) {
  Result<Track, HttpResponse> body = read_json_body<Track>(request, read_track_body);
  if (!body.ok()) co_return std::move(body).error();
  Track posted = std::move(body).value();

  if (!valid_posted_track(posted)) co_return text_response(400, std::string(kInvalidTrack));
  if (posted.id == own_track_id(state)) co_return text_response(409, std::string(kOwnShipFedByGps));

  posted.updated_at = UtcTime::now();
  if (is_blank(posted.source_id)) {
    posted.source_id =
        state.client_config->read([](const ClientConfig& config) { return config.client_id; });
  }
  const Actor actor = current_actor(state);
  // Who made this change is the acting operator, whatever the body says.
  posted.modified_by = actor.name;

  // Search, fold, removals and insert form one change for every other user of the table.
  TrackChange change = state.track_table->write(
      [&](TrackTable& table) { return apply_posted_track(table, std::move(posted), actor); });

  Result<void> persisted =
      co_await persist_track_change(state, change.result, std::move(change.removed_ids));
  if (!persisted.ok()) {
    log::error(kTracksTarget, "Enregistrement local de la piste impossible : {}",
               persisted.error().message());
    co_return text_response(500, std::string(kLocalStoreError));
  }
  HttpResponse response = track_json_response(change.result);
  response.status = 201;
  co_return response;
}

boost::asio::awaitable<HttpResponse> merge_tracks(AppState state, HttpRequest& request) {
  Result<MergeRequest, HttpResponse> body =
      read_json_body<MergeRequest>(request, read_merge_request_body);
  if (!body.ok()) co_return std::move(body).error();
  const MergeRequest merge = std::move(body).value();
  if (merge.source_id == merge.target_id) {
    co_return text_response(400, std::string(kMergeNeedsTwoTracks));
  }
  // Read before the table lock: the account and configuration locks are never taken inside it.
  const Actor actor = current_actor(state);

  // The lookup, the merge and the write happen under one write lock, so a change made by another
  // request between them cannot be overwritten with a stale copy.
  MergeOutcome outcome =
      state.track_table->write([&](TrackTable& table) { return apply_merge(table, merge, actor); });
  switch (outcome.refusal) {
    case MergeRefusal::not_found:
      co_return text_response(404, std::string(kMergeTracksNotFound));
    case MergeRefusal::own_ship:
      co_return text_response(400, std::string(kMergeOwnShip));
    case MergeRefusal::none:
      break;
  }

  Result<void> persisted =
      co_await persist_track_change(state, outcome.kept, std::move(outcome.removed_ids));
  if (!persisted.ok()) {
    log::error(kTracksTarget, "Fusion locale impossible : {}", persisted.error().message());
    co_return text_response(500, std::string(kLocalStoreError));
  }
  co_return track_json_response(outcome.kept);
}

boost::asio::awaitable<HttpResponse> delete_track(AppState state, HttpRequest& request) {
  const std::string id(request.param("id"));
  if (id == own_track_id(state)) co_return empty(404);
  const Actor actor = current_actor(state);

  // The permission test sees the very track that is removed.
  DeleteOutcome outcome = state.track_table->write([&](TrackTable& table) {
    const Track* held = table.find(id);
    if (held == nullptr) return DeleteOutcome::not_found;
    if (!may_delete(*held, actor)) return DeleteOutcome::refused;
    table.erase(id);
    return DeleteOutcome::deleted;
  });
  if (outcome == DeleteOutcome::not_found) co_return empty(404);
  if (outcome == DeleteOutcome::refused) co_return json_error(403, kDeleteRefused);

  // Named before the co_await: g++ 12 may destroy a temporary of a co_await expression twice.
  std::vector<std::string> removed_ids{id};
  std::vector<ClientMessage> messages;
  messages.push_back({ClientMessage::TrackDelete{id}});
  Result<void> deleted = co_await store_track_change(
      state.db_pool, *state.outbox_notify, std::move(removed_ids), nullptr, std::move(messages));
  if (!deleted.ok()) {
    log::error(kTracksTarget, "Suppression locale de la piste impossible : {}",
               deleted.error().message());
    co_return empty(500);
  }
  co_return empty(204);
}

std::vector<Route> track_routes(const AppState& state) {
  using Fn = boost::asio::awaitable<HttpResponse> (*)(AppState, HttpRequest&);
  const std::pair<std::string_view, Fn> handlers[] = {
      {"GET /tracks", list_tracks},          {"POST /tracks", post_track},
      {"POST /tracks/merge", merge_tracks},  {"GET /tracks/{id}", get_track},
      {"DELETE /tracks/{id}", delete_track}, {"GET /tracks/{id}/history", get_track_history},
  };
  std::vector<Route> rows;
  for (std::string_view prefix : {"/api", "/api/v1"}) {
    for (const auto& [method_and_path, fn] : handlers) {
      const std::size_t space = method_and_path.find(' ');
      Handler handler = [state, fn = fn](HttpRequest& request) {
        return fn(clone_app_state(state), request);
      };
      rows.push_back(route(std::string(method_and_path.substr(0, space)),
                           std::string(prefix) + std::string(method_and_path.substr(space + 1)),
                           std::move(handler)));
    }
  }
  return rows;
}

}  // namespace kestrav
