/*
 * Reports the state of the server link, the outbox and the sensors as one JSON object, and lets a
 * caller ask for a new connection attempt. The status handler gathers snapshots and a stored
 * count, then passes them to a formatter that reads no shared state. The reconnect handler signals
 * and returns without waiting for the link, so its 202 says nothing of the outcome.
 */
#include "client/api/sync_status.h"

#include <optional>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "client/store.h"

namespace kestrav {
namespace {

// The caller has already written the key, so exactly one value must follow: an absent time becomes
// null and the key stays in the answer.
void write_optional_time(json::Writer& w, const std::optional<UtcTime>& t) {
  if (t) {
    w.time(*t);
  } else {
    w.null();
  }
}

void write_optional_text(json::Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

}  // namespace

// Keys come out in the order of these calls, so a new key must be inserted at its alphabetical
// place.
std::string sync_status_answer(const SyncStatus& sync, int64_t pending_ops,
                               const SensorStatus& sensors, UtcTime now) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("sensors");
  w.begin_object();
  w.key("ais_active");
  w.boolean(is_fresh(sensors.last_ais, kAisActiveFreshS, now));
  w.key("gps_fix");
  w.boolean(is_fresh(sensors.last_gps, kGpsFixFreshS, now));
  w.key("last_ais");
  write_optional_time(w, sensors.last_ais);
  w.key("last_gps");
  write_optional_time(w, sensors.last_gps);
  w.key("recording");
  if (sensors.recording) {
    // A file name that is not valid UTF-8 has no JSON text: its invalid bytes show as U+FFFD.
    w.string(to_valid_utf8_lossy(sensors.recording->string()));
  } else {
    w.null();
  }
  w.end_object();
  w.key("sync");
  w.begin_object();
  w.key("last_error");
  write_optional_text(w, sync.last_error);
  w.key("last_sync");
  write_optional_time(w, sync.last_sync);
  w.key("link");
  w.string(to_string(sync.link));
  w.key("pending_ops");
  w.i64(pending_ops);
  w.key("server_version");
  write_optional_text(w, sync.server_version);
  w.key("set_aside");
  // With nothing set aside this still writes an empty array, not null.
  w.begin_array();
  for (const SetAsideChange& change : sync.set_aside) {
    w.begin_object();
    w.key("kind");
    w.string(change.kind);
    w.key("name");
    w.string(change.name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.end_object();
  return out;
}

boost::asio::awaitable<HttpResponse> get_sync_status(AppState state) {
  // Taken before the count suspends, so a link change during the count is not shown, while the
  // sensors are read after it. If this snapshot holds 4 pending and the count returns 6, the
  // answer says 6; if the count fails, it says 4.
  const SyncStatus sync = state.sync_status->snapshot();
  Result<int64_t> counted = co_await count_outbox(state.db_pool);
  // A failed count is not worth a log line: the link's last count stands in for it.
  const int64_t pending = counted.ok() ? counted.value() : sync.pending_ops;
  const SensorStatus sensors = state.sensor_status->snapshot();
  co_return json_response(sync_status_answer(sync, pending, sensors, UtcTime::now()));
}

boost::asio::awaitable<HttpResponse> reconnect_sync(AppState state) {
  state.reconnect_notify->notify_one();
  co_return empty(202);
}

std::vector<Route> sync_status_routes(const AppState& state) {
  AppState shared = clone_app_state(state);
  // A plain lambda, not a coroutine: the clone is passed by value into the coroutine, which
  // therefore never refers back to the lambda's capture once suspended.
  Handler status = [shared](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
    return get_sync_status(clone_app_state(shared));
  };
  Handler reconnect = [shared](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
    return reconnect_sync(clone_app_state(shared));
  };
  std::vector<Route> rows;
  rows.push_back(route("GET", "/api/sync/status", std::move(status)));
  rows.push_back(route("POST", "/api/sync/reconnect", std::move(reconnect)));
  return rows;
}

}  // namespace kestrav
