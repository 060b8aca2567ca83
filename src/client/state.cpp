/*
 * Assembles the back-end's shared state at start-up and supplies the small time, label and
 * own-ship helpers that go with it. The stored tracks are awaited first, and a failed query ends
 * the build before any shared object exists. The own-ship track is then laid over them, and the
 * table, configuration and pool are moved into the state.
 */
#include "client/state.h"

namespace kestrav {

const char* to_string(LinkState state) {
  switch (state) {
    case LinkState::disabled:
      return "disabled";
    case LinkState::connecting:
      return "connecting";
    case LinkState::online:
      return "online";
    case LinkState::offline:
      return "offline";
  }
  // Reached only by a value outside the four enumerators.
  return "connecting";
}

// From 10.9 s to 12.1 s the seconds differ by 2, but 2,000,000,000 - 800,000,000 ns divides down
// to 1.
int64_t whole_seconds_elapsed(UtcTime since, UtcTime now) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  const int64_t seconds = now.seconds - since.seconds;
  // Beyond about 30 years apart the nanoseconds no longer fit and cannot change the answer.
  if (seconds > kNanosPerSecond || seconds < -kNanosPerSecond) return seconds;
  // In nanoseconds first, so the fraction is dropped once, toward zero, whatever the signs.
  const int64_t nanos = seconds * kNanosPerSecond +
                        (static_cast<int64_t>(now.nanos) - static_cast<int64_t>(since.nanos));
  return nanos / kNanosPerSecond;
}

// With a limit of 10, an age of 9.9 s counts as 9 and is fresh, while 10.0 s is not; an absent
// time never is.
bool is_fresh(const std::optional<UtcTime>& at, int64_t limit_s, UtcTime now) {
  return at.has_value() && whole_seconds_elapsed(*at, now) < limit_s;
}

std::string own_track_id(const ClientConfig& config) { return "OWN-" + config.client_id; }

// The id is built under the read lock and returned by value, so it stays valid after the lock is
// released.
std::string own_track_id(const AppState& state) {
  return state.client_config->read([](const ClientConfig& c) { return own_track_id(c); });
}

Track build_own_track(const ClientConfig& config) {
  Track t;
  t.id = own_track_id(config);
  t.track_type = TrackType::ownship;
  t.classification = Classification::friendly;
  t.label = config.callsign;
  t.callsign = config.callsign;
  t.vessel_type = "Patrol / Unit";
  t.position.latitude = 48.35;
  t.position.longitude = -4.55;
  t.position.timestamp = UtcTime::now();
  t.stanag1166 = "TU";
  t.nationality = "FRA";
  t.source_id = config.client_id;
  t.updated_at = UtcTime::now();  // read just after the position's time
  return t;
}

boost::asio::awaitable<Result<AppState>> build_app_state(std::filesystem::path config_path,
                                                         ClientConfig config, DbPool pool) {
  Result<std::vector<Track>> stored = co_await load_tracks(pool);
  if (!stored.ok()) co_return std::move(stored).error();

  TrackTable tracks;
  for (Track& track : *stored) {
    std::string id = track.id;  // the id inside the JSON text; a later row replaces an earlier one
    tracks.insert_or_assign(std::move(id), std::move(track));
  }
  // Inserted last, so it replaces a stored track with the same id. It reads config, which is moved
  // away below.
  Track own = build_own_track(config);
  std::string own_id = own.id;
  tracks.insert_or_assign(std::move(own_id), std::move(own));

  // Must precede the move of config_path.
  std::filesystem::path data_dir = parent_dir_or_current(config_path);
  // Initializers follow the member order; the two Notify objects share a type, so the compiler
  // would not catch a swap.
  AppState state{
      std::move(config_path),
      std::move(data_dir),
      std::make_shared<Guarded<ClientConfig>>(std::move(config)),
      std::make_shared<ConfigWatch>(),
      std::make_shared<Guarded<TrackTable>>(std::move(tracks)),
      std::make_shared<Guarded<ChatLog>>(),
      std::make_shared<Guarded<ClientTable>>(),
      std::move(pool),
      std::make_shared<Guarded<SyncStatus>>(),
      std::make_shared<Guarded<SensorStatus>>(),
      std::make_shared<Notify>(),
      std::make_shared<Notify>(),
      std::make_shared<Guarded<AccountState>>(),
      std::make_shared<AsyncMutex>(),
  };
  co_return state;
}

}  // namespace kestrav
