// The COP server's answer to a relayed request, as the station's HTTPS client receives it from the
// fake peer: status line, header fields and body, as they are. Each input meets it three ways:
// a relayed GET passes it to the page (a 2xx kept in relay_cache); the same GET once the session
// is gone is answered from that kept copy; and a stored write replayed to the server gets it,
// which must leave the queue's report to the page readable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/relay/relay_queue.h"
#include "client/server/http.h"
#include "fuzz_peer.h"
#include "fuzz_station.h"

namespace {

using kestrav::fuzz::require;

constexpr std::string_view kPath = "/api/v1/zones?bbox=-5,47,-4,49";

std::optional<std::string> header(const kestrav::HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrav::fuzz::FuzzStation& station = kestrav::fuzz::station_behind_peer(
      std::string_view(reinterpret_cast<const char*>(data), size));
  const kestrav::AppState& state = station.state();
  const kestrav::HttpResponse online = station.get(std::string(kPath));
  require(header(online, "Content-Type").has_value(), "a relayed answer has a content type");
  const bool kept = online.status >= 200 && online.status <= 299;

  station.set_session(std::nullopt);
  const kestrav::HttpResponse offline = station.get(std::string(kPath));
  if (kept) {
    require(offline.status == 200 && offline.body == online.body &&
                header(offline, "Content-Type") == header(online, "Content-Type") &&
                header(offline, "x-kestrav-cache").has_value(),
            "the kept copy answers as the server did");
  } else {
    require(offline.status == 503, "without a kept copy the relay answers 503");
  }

  station.set_session(kestrav::fuzz::FuzzPeer::get().session());
  const kestrav::Result<void> queued = station.run(kestrav::insert_relay_write(
      state.db_pool, "POST", "/api/v1/missions", "application/json", R"({"name":"M1"})"));
  require(queued.ok(), "a write is stored");
  kestrav::fuzz::replay_one_write(station);
  station.settle();
  return 0;
}
