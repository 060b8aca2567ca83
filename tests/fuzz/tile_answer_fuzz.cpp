// Map tiles from outside the station, through the tile route: the COP server's answer to a tile
// request (status line, header fields and body, as the fake peer sends them) kept on disk and read
// back; and the same bytes met as a tile file of the cache, read back and answered to the page.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "client/server/http.h"
#include "client/tiles/tiles.h"
#include "fuzz_peer.h"
#include "fuzz_station.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrav::fuzz::require;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // From the server, kept on disk.
  kestrav::fuzz::FuzzStation& station = kestrav::fuzz::station_behind_peer(bytes);
  const std::filesystem::path tiles = station.state().data_dir / "tiles";
  std::filesystem::remove_all(tiles);
  const kestrav::HttpResponse fetched = station.get("/api/v1/tiles/osm/5/16/10.png");
  const std::filesystem::path fetched_file = tiles / "osm" / "5" / "16" / "10";
  if (fetched.status == 200) {
    const std::optional<std::string> kept = kestrav::read_cached_tile(fetched_file);
    require(kept ? *kept == fetched.body : fetched.body.empty(),
            "a fetched tile is kept as it was answered");
  } else {
    require(fetched.status == 204, "a tile the server does not give is a 204");
    require(!std::filesystem::exists(fetched_file), "no tile is kept without a 200 answer");
  }

  // From the cache, without a server.
  station.set_session(std::nullopt);
  const std::filesystem::path cached_file = tiles / "osm" / "5" / "16" / "11";
  std::filesystem::create_directories(cached_file.parent_path());
  std::ofstream(cached_file, std::ios::binary) << bytes;
  const kestrav::HttpResponse cached = station.get("/api/v1/tiles/osm/5/16/11.png");
  if (bytes.empty()) {
    require(cached.status == 204, "an empty tile file is no tile");
  } else {
    require(cached.status == 200 && cached.body == bytes, "a cached tile is answered as kept");
  }
  station.settle();
  return 0;
}
