// The COP server's answer to a relayed request, as the station's HTTPS client receives it from the
// fake peer: status line, header fields and body, as they are. Each input meets it three ways:
// a relayed GET passes it to the page (a 2xx kept in relay_cache); the same GET once the session
// is gone is answered from that kept copy; and a stored write replayed to the server gets it,
// which must leave the queue's report to the page readable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "client/relay/relay_queue.h"
#include "client/server/http.h"
#include "fuzz_peer.h"
#include "fuzz_station.h"

namespace {

using kestrav::fuzz::require;

constexpr std::string_view kPath = "/api/v1/zones?bbox=-5,47,-4,49";

kestrav::HttpResponse relayed_get(kestrav::fuzz::FuzzStation& station) {
  kestrav::HttpRequest request;
  request.method = "GET";
  request.target = std::string(kPath);
  kestrav::split_target(request.target, request.path, request.query);
  request.headers = {{"Host", "127.0.0.1"}};
  return station.handle(request);
}

std::optional<std::string> header(const kestrav::HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

void sign_in(const kestrav::AppState& state, std::optional<kestrav::OpenSession> session) {
  state.account_state->write(
      [&](kestrav::AccountState& account) { account.session = std::move(session); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrav::fuzz::FuzzStation& station = kestrav::fuzz::FuzzStation::get();
  kestrav::fuzz::FuzzPeer& peer = kestrav::fuzz::FuzzPeer::get();
  station.reset();
  const kestrav::AppState& state = station.state();
  peer.answer_with(std::string_view(reinterpret_cast<const char*>(data), size));

  sign_in(state, peer.session());
  const kestrav::HttpResponse online = relayed_get(station);
  require(header(online, "Content-Type").has_value(), "a relayed answer has a content type");
  const bool kept = online.status >= 200 && online.status <= 299;

  sign_in(state, std::nullopt);
  const kestrav::HttpResponse offline = relayed_get(station);
  if (kept) {
    require(offline.status == 200 && offline.body == online.body &&
                header(offline, "Content-Type") == header(online, "Content-Type") &&
                header(offline, "x-kestrav-cache").has_value(),
            "the kept copy answers as the server did");
  } else {
    require(offline.status == 503, "without a kept copy the relay answers 503");
  }

  sign_in(state, peer.session());
  const kestrav::Result<void> queued = station.run(kestrav::insert_relay_write(
      state.db_pool, "POST", "/api/v1/missions", "application/json", R"({"name":"M1"})"));
  require(queued.ok(), "a write is stored");
  const kestrav::Result<void> replayed =
      station.run(kestrav::replay_relay_outbox(kestrav::clone_app_state(state)));
  const kestrav::Result<int64_t> pending = station.run(kestrav::count_relay_writes(state.db_pool));
  require(pending.ok() && *pending == (replayed.ok() ? 0 : 1),
          "a replay that succeeds leaves the queue empty, one that fails keeps the write");

  kestrav::HttpRequest status;
  status.method = "GET";
  status.target = status.path = "/api/relay/status";
  status.headers = {{"Host", "127.0.0.1"}};
  const kestrav::HttpResponse report = station.handle(status);
  require(report.status == 200 && kestrav::json::parse_value(report.body).ok(),
          "the queue's report is JSON");
  return 0;
}
