// The local track routes: list, read, history, create or update (with the same-MMSI fold), merge
// and delete, and persist_track_change, the one road by which a local track change reaches the
// SQLite store and the outbox for the COP server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/server/http.h"
#include "client/server/router.h"
#include "records/track.h"

namespace kestrav {

struct AppState;

// Refusal and log texts of the track routes.
inline constexpr std::string_view kInvalidTrack =
    "Piste invalide (coordonnées, identifiant ou libellé)";
inline constexpr std::string_view kOwnShipFedByGps = "La position propre est alimentée par le GPS";
inline constexpr std::string_view kLocalStoreError = "Erreur de la base locale";
inline constexpr std::string_view kMergeNeedsTwoTracks = "Deux pistes distinctes sont requises";
inline constexpr std::string_view kMergeTracksNotFound = "Pistes introuvables";
inline constexpr std::string_view kMergeOwnShip = "Impossible de fusionner la piste propre";
inline constexpr std::string_view kDeleteRefused =
    "Suppression réservée au créateur de la piste ou au superviseur ; les pistes AIS ne se "
    "suppriment pas.";

// 200 "application/json" with the track written by write_track.
HttpResponse track_json_response(const Track& track);

// Writes one track change to the store and the outbox in one transaction, holding no lock of the
// state: the rows of the removed ids deleted, the track's row upserted (manual, point-of-interest
// and emergency tracks only), and a "track_delete" for each removed id in order then a
// "track_upsert" of the track queued. A failure leaves nothing of the change written.
boost::asio::awaitable<Result<void>> persist_track_change(const AppState& state, const Track& track,
                                                          std::vector<std::string> removed_ids);
boost::asio::awaitable<Result<void>> persist_track_change(const AppState& state, const Track& track,
                                                          std::optional<std::string> removed_id);

// GET /api/tracks: every held track, in the table's order, as one JSON array.
boost::asio::awaitable<HttpResponse> list_tracks(AppState state, HttpRequest& request);
// GET /api/tracks/{id}: the track, or 404 with an empty body.
boost::asio::awaitable<HttpResponse> get_track(AppState state, HttpRequest& request);
// GET /api/tracks/{id}/history: the trail's positions, oldest first, or 404 with the body "[]".
boost::asio::awaitable<HttpResponse> get_track_history(AppState state, HttpRequest& request);
// POST /api/tracks: creates or replaces a track, folding it into a held track of the same MMSI;
// 201 with the stored track.
boost::asio::awaitable<HttpResponse> post_track(AppState state, HttpRequest& request);
// POST /api/tracks/merge: folds one of two held tracks into the other; 200 with the kept track.
boost::asio::awaitable<HttpResponse> merge_tracks(AppState state, HttpRequest& request);
// DELETE /api/tracks/{id}: for the track's creator or a supervisor, never an AIS track; 204.
boost::asio::awaitable<HttpResponse> delete_track(AppState state, HttpRequest& request);

// The rows of the track routes, each under /api and its /api/v1 twin, bound to the state.
std::vector<Route> track_routes(const AppState& state);

}  // namespace kestrav
