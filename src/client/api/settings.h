// The configuration and health routes of the local API: reading the live configuration (secrets
// left out), replacing it (file saved first, own-ship identity and the configuration watch
// following), and the fixed health answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "client/config.h"
#include "client/server/http.h"
#include "client/server/router.h"
#include "client/state.h"
#include "records/track.h"

namespace kestrav {

// The service name and version that the health answer reports.
inline constexpr std::string_view kServiceName = "kestrav-client";
inline constexpr std::string_view kClientVersion = "1.7.2";

// The body of the 500 answer of a configuration that could not be saved.
inline constexpr std::string_view kConfigWriteFailed = "Erreur d'écriture";

// The body of the 400 answer of a configuration whose client_id is empty or blank.
inline constexpr std::string_view kClientIdRequired =
    "Identifiant du poste (Client ID) obligatoire : la configuration n'est pas modifiée.";

// The secrets rule of a configuration change: for password and aisstream_api_key separately, an
// absent or empty value in next keeps the value live holds (itself possibly absent or empty).
void keep_secrets(ClientConfig& next, const ClientConfig& live);

// The live configuration before and after an accepted change.
struct AppliedChange {
  ClientConfig previous;
  ClientConfig saved;
};

// Writes a configuration to its file: save_config on the configuration path in service.
using ConfigSaver = std::function<Result<void>(const ClientConfig&)>;

// A change of the whole configuration: the secrets rule against the live record, the save, then
// the replacement; a failed save changes nothing. The live record's lock is held only to copy it
// and to replace it, never during the save, so that the runtime threads that read the
// configuration never wait on the disk. Changes must be applied one at a time.
Result<AppliedChange> apply_config_change(Guarded<ClientConfig>& live, ClientConfig next,
                                          const ConfigSaver& save);

// The own-ship track after a change of configuration: identity from the new configuration, the
// previous track's position and trail, every other member at its start value, updated now.
Track rebuild_own_track(const Track& previous, const ClientConfig& config, UtcTime now);

// {"service":"kestrav-client","status":"ok","timestamp":"…+00:00","version":"1.7.2"}.
std::string health_answer(UtcTime now);

// GET /api/config: the live configuration without its two secrets.
boost::asio::awaitable<HttpResponse> get_config(AppState state);
// POST /api/config: saves a whole new configuration, then makes it live, moves the own-ship track
// to its new identity and signals config_changes. 415/400/422 for a refused body, 500 "Erreur
// d'écriture" when the file cannot be saved (then nothing changes); 400 kClientIdRequired for an
// empty or blank client_id (nothing changes).
boost::asio::awaitable<HttpResponse> update_config(AppState state, HttpRequest& request);
// GET /health and /api/health.
boost::asio::awaitable<HttpResponse> health(HttpRequest& request);

// The rows, in table order: GET /health, GET /api/health, GET and POST /api/config. Each request
// works on its own copy of state.
std::vector<Route> settings_routes(const AppState& state);

}  // namespace kestrav
