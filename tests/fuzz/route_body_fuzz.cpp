// The JSON bodies of the local routes, one family after another (tracks, merge, chat, stations,
// configuration), and the paths of the track routes, served through the guard, the router and the
// real handlers over the real store. An input is up to eight requests separated by NUL bytes (a
// NUL never stands in valid JSON); the first byte of each chooses the route, the rest is its
// body or path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/server/http.h"
#include "fuzz_station.h"

namespace {

constexpr size_t kMaxRequests = 8;

kestrav::HttpRequest make_request(char route, std::string_view rest) {
  kestrav::HttpRequest request;
  switch (static_cast<unsigned char>(route) % 7) {
    case 0:
      request.method = "POST", request.target = "/api/tracks";
      break;
    case 1:
      request.method = "POST", request.target = "/api/tracks/merge";
      break;
    case 2:
      request.method = "POST", request.target = "/api/messages";
      break;
    case 3:
      request.method = "POST", request.target = "/api/clients";
      break;
    case 4:
      request.method = "POST", request.target = "/api/config";
      break;
    case 5:
      request.method = "GET", request.target = "/api/tracks/" + std::string(rest);
      break;
    default:
      request.method = "DELETE", request.target = "/api/tracks/" + std::string(rest);
      break;
  }
  kestrav::split_target(request.target, request.path, request.query);
  request.headers = {{"Host", "127.0.0.1"}};
  if (request.method == "POST") {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::string(rest);
  }
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrav::fuzz::require;
  kestrav::fuzz::FuzzStation& station = kestrav::fuzz::FuzzStation::get();
  station.reset();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (size_t served = 0; served < kMaxRequests && !input.empty(); ++served) {
    const size_t end = input.find('\0');
    const std::string_view chunk = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (chunk.empty()) continue;
    kestrav::HttpRequest request = make_request(chunk[0], chunk.substr(1));
    const kestrav::HttpResponse response = station.handle(request);
    require(response.status >= 200 && response.status < 500,
            "a request is answered without a fault");
  }
  station.state().track_table->read([](const kestrav::TrackTable& tracks) {
    for (const auto& [id, track] : tracks)
      require(id == track.id, "a track is filed under its own id");
  });
  station.settle();
  return 0;
}
