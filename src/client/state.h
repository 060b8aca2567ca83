// The back-end's one shared state `AppState`: the configuration and its change watch, the track
// table, chat log and station table, the SQLite pool, the link and sensor statuses, the account,
// and the signals by which the tasks wake each other. Copies share everything but the two paths.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "client/config.h"
#include "client/signals.h"
#include "core/track_table.h"
#include "client/store.h"
#include "records/chat.h"
#include "records/station.h"
#include "records/track.h"
#include "records/user.h"

namespace kestrav {

// A value under a read-write lock. The lock is held only while fn copies or updates the value:
// never across a co_await, a network call or disk work.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  decltype(auto) read(F&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(static_cast<const T&>(value_));
  }
  template <class F>
  decltype(auto) write(F&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(fn)(value_);
  }
  T snapshot() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void replace(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

// The chat messages in the order their writers keep.
using ChatLog = std::vector<ChatMessage>;
// Station id to station, no defined order.
using ClientTable = std::unordered_map<std::string, ClientDevice>;

// The state of the COP link, written "disabled", "connecting", "online", "offline".
enum class LinkState { disabled, connecting, online, offline };
const char* to_string(LinkState state);

// A queued change that the COP server refused and that waits aside, as the crew knows it.
struct SetAsideChange {
  std::string kind;  // "track", "zone", "message" or "other"
  std::string name;  // a track's label, a zone's name, a message's first words; else the id

  bool operator==(const SetAsideChange&) const = default;
};

struct SyncStatus {
  LinkState link = LinkState::connecting;
  std::optional<std::string> last_error;
  std::optional<UtcTime> last_sync;
  std::optional<std::string> server_version;
  int64_t pending_ops = 0;  // outbox rows
  // A standing condition, shown while it lasts whatever the link's state.
  std::vector<SetAsideChange> set_aside;

  bool operator==(const SyncStatus&) const = default;
};

struct SensorStatus {
  std::optional<std::filesystem::path> recording;  // the NMEA recording in progress
  std::optional<UtcTime> last_gps;                 // the last own-ship fix
  std::optional<UtcTime> last_ais;                 // the last AIS reception

  bool operator==(const SensorStatus&) const = default;
};

// A sensor time is fresh while fewer than this many whole seconds have passed since it: the last
// GPS fix, the last AIS reception. The heartbeat and the status route judge alike.
inline constexpr int64_t kGpsFixFreshS = 10;
inline constexpr int64_t kAisActiveFreshS = 120;

// Whole seconds from `since` to `now`, the fraction dropped (negative when since is later).
int64_t whole_seconds_elapsed(UtcTime since, UtcTime now);
// A time present and fewer than limit_s whole seconds old at now; a time ahead of now is fresh.
bool is_fresh(const std::optional<UtcTime>& at, int64_t limit_s, UtcTime now);

// The HTTPS client shared by the users of a login session (client/net/https_client.h).
class HttpsClient;

// The open session with the COP server, present after the first successful login. A copy is
// cheap and independent of the account lock: a request made on a copy finishes on that login's
// client and token even when a new login has replaced the session meanwhile.
struct OpenSession {
  std::string base_url;               // the configured server_url without its trailing "/"
  std::string token;                  // bearer token: never logged
  std::shared_ptr<HttpsClient> http;  // shared by every copy: one connection pool, one time limit
};

struct AccountState {
  std::optional<UserProfile> user;
  std::vector<ChatChannel> channels;
  std::optional<OpenSession> session;
};

struct AppState {
  std::filesystem::path config_path;
  std::filesystem::path data_dir;
  std::shared_ptr<Guarded<ClientConfig>> client_config;
  std::shared_ptr<ConfigWatch> config_changes;
  std::shared_ptr<Guarded<TrackTable>> track_table;
  std::shared_ptr<Guarded<ChatLog>> chat_log;
  std::shared_ptr<Guarded<ClientTable>> client_table;
  DbPool db_pool;
  std::shared_ptr<Guarded<SyncStatus>> sync_status;
  std::shared_ptr<Guarded<SensorStatus>> sensor_status;
  std::shared_ptr<Notify> outbox_notify;
  std::shared_ptr<Notify> reconnect_notify;
  std::shared_ptr<Guarded<AccountState>> account_state;
  std::shared_ptr<AsyncMutex> relay_replay_lock;
};

// Builds the one state of the process: the track table from the stored tracks (later ids replace
// earlier ones) and then the own-ship track, data_dir from the configuration path, every other
// member at its initial value. Fails only with the error of the track query.
boost::asio::awaitable<Result<AppState>> build_app_state(std::filesystem::path config_path,
                                                         ClientConfig config, DbPool pool);

// A copy holding its own two paths and a new handle on each shared object.
inline AppState clone_app_state(const AppState& state) { return state; }

// "OWN-" followed by the live configuration's client_id.
std::string own_track_id(const AppState& state);
std::string own_track_id(const ClientConfig& config);

// The own-ship track of a configuration at the start: at 48.35, -4.55, now, with an empty trail.
Track build_own_track(const ClientConfig& config);

}  // namespace kestrav
