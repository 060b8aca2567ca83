#include "client/api/settings.h"

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "client/blocking_work.h"

namespace kestrav {
namespace {

constexpr std::string_view kSettingsTarget = "kestrav_client::handlers";

// Configuration saves run on a thread of their own: writing and flushing the file must not hold
// up a runtime thread. One thread also saves concurrent changes one at a time, which is what lets
// a change read the live record, save, and replace it without holding its lock in between. The
// pool lives until the process ends.
boost::asio::thread_pool& config_save_pool() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

void keep_secret(std::optional<std::string>& next, const std::optional<std::string>& live) {
  if (!next.has_value() || next->empty()) next = live;
}

}  // namespace

Result<AppliedChange> apply_config_change(Guarded<ClientConfig>& live, ClientConfig next,
                                          const ConfigSaver& save) {
  keep_secrets(next, live.snapshot());
  Result<void> saved = save(next);
  if (!saved.ok()) return std::move(saved).error();
  ClientConfig previous = live.write(
      [&](ClientConfig& current) { return std::exchange(current, clone_client_config(next)); });
  return AppliedChange{std::move(previous), std::move(next)};
}

void keep_secrets(ClientConfig& next, const ClientConfig& live) {
  keep_secret(next.password, live.password);
  keep_secret(next.aisstream_api_key, live.aisstream_api_key);
}

Track rebuild_own_track(const Track& previous, const ClientConfig& config, UtcTime now) {
  Track own = build_own_track(config);
  own.position = previous.position;
  own.trail = previous.trail;
  own.updated_at = now;
  return own;
}

std::string health_answer(UtcTime now) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("service");
  w.string(kServiceName);
  w.key("status");
  w.string("ok");
  w.key("timestamp");
  w.string(format_store_time(now));
  w.key("version");
  w.string(kClientVersion);
  w.end_object();
  return out;
}

boost::asio::awaitable<HttpResponse> get_config(AppState state) {
  ClientConfig live = state.client_config->snapshot();
  // config_json_response leaves out password and aisstream_api_key.
  co_return config_json_response(live);
}

boost::asio::awaitable<HttpResponse> update_config(AppState state, HttpRequest& request) {
  Result<ClientConfig, HttpResponse> body =
      read_json_body<ClientConfig>(request, read_client_config_body);
  if (!body.ok()) co_return std::move(body).error();
  // The station's identity on the COP server and its own-ship id ("OWN-" + client_id).
  if (is_blank(body.value().client_id)) co_return text_response(400, std::string(kClientIdRequired));

  auto job = [live = state.client_config, next = std::move(body).value(),
              path = state.config_path]() mutable {
    return apply_config_change(*live, std::move(next), [&path](const ClientConfig& config) {
      return save_config(config, path);
    });
  };
  Result<AppliedChange> applied = co_await run_blocking(config_save_pool(), std::move(job));
  if (!applied.ok()) {
    // The outermost text only: it names the file, never the record's contents.
    log::error(kSettingsTarget, "Échec d'enregistrement de la configuration : {}",
               applied.error().message());
    co_return text_response(500, std::string(kConfigWriteFailed));
  }
  const AppliedChange& change = applied.value();

  // The configuration lock is released by now: the two locks are never held together.
  const UtcTime now = UtcTime::now();
  state.track_table->write([&](TrackTable& tracks) {
    std::optional<Track> removed = tracks.extract(own_track_id(change.previous));
    if (!removed) return;
    Track own = rebuild_own_track(*removed, change.saved, now);
    std::string id = own.id;
    tracks.insert_or_assign(std::move(id), std::move(own));
  });

  state.config_changes->signal();
  log::info(kSettingsTarget, "Configuration mise à jour et enregistrée dans {}",
            state.config_path.string());
  co_return config_json_response(change.saved);
}

boost::asio::awaitable<HttpResponse> health(HttpRequest&) {
  co_return json_response(health_answer(UtcTime::now()));
}

std::vector<Route> settings_routes(const AppState& state) {
  AppState shared = clone_app_state(state);
  Handler read = [shared](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
    return get_config(clone_app_state(shared));
  };
  Handler write = [shared](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
    return update_config(clone_app_state(shared), request);
  };
  std::vector<Route> rows;
  rows.push_back(route("GET", "/health", health));
  rows.push_back(route("GET", "/api/health", health));
  rows.push_back(route("GET", "/api/config", std::move(read)));
  rows.push_back(route("POST", "/api/config", std::move(write)));
  return rows;
}

}  // namespace kestrav
