// The map tile proxy and its disk cache: GET /api/v1/tiles/{layer}/{z}/{x}/{y} answers from the
// files under the data folder's "tiles" (one file per tile at tiles/layer/z/x/y holding the COP
// server's bytes; a hit renews the file's last-write time, which the purge orders by), or fetches
// the tile from the COP server with the session's bearer token and keeps a copy. A tile that can be
// had neither way is an empty 204. Also the route group of the tiles and the built-in glyphs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/server/http.h"
#include "client/server/router.h"
#include "client/state.h"

namespace kestrav {

// The layer names the route accepts, compared byte for byte.
inline constexpr std::string_view kTileLayers[] = {"osm",      "dark",      "sat",
                                                   "ign-plan", "ign-ortho", "seamark"};
// Zoom levels 0 to 22.
inline constexpr std::uint32_t kMaxTileZoom = 22;

// An unsigned 32-bit decimal number: an optional "+", then one or more digits 0-9 and nothing
// else, at most 4,294,967,295 (leading zeros allowed).
std::optional<std::uint32_t> parse_tile_number(std::string_view text);

// The row of a y segment: its text up to the first "." (so "10.png" is row 10), read as above.
std::optional<std::uint32_t> parse_tile_row(std::string_view y_segment);

// The cache file data_dir/tiles/layer/z/x/y, made only from a known layer name and the numbers;
// nothing when the address is invalid (unknown layer, z above 22, x or y not below 2^z).
std::optional<std::filesystem::path> tile_cache_path(const std::filesystem::path& data_dir,
                                                     std::string_view layer, std::uint32_t z,
                                                     std::uint32_t x, std::uint32_t y);

// Reads a cached tile. A file of at least one byte is a hit: its last-write time is set to now
// (failures ignored) and its bytes are given. A missing, unreadable or empty file gives nothing.
// Blocking.
std::optional<std::string> read_cached_tile(const std::filesystem::path& path);

// Writes the tile's bytes at path, creating the missing folders: the bytes go to a new file beside
// it, flushed to disk, which is then renamed into place, so a reader or a crash never meets a half
// tile. The error gives the file system's text. Blocking.
Result<void> store_tile(const std::filesystem::path& path, std::string_view bytes);

// Sets the file's last-write time to now without creating, truncating or writing it; the other
// times are kept. Failures are ignored. Blocking.
void touch_tile_file(const std::filesystem::path& path);

// 200 with "Content-Type" ("image/jpeg" for bytes starting FF D8, otherwise "image/png"), then
// "Cache-Control" "max-age=86400", and the bytes.
HttpResponse tile_response(std::string bytes);

// The y segment as a log line shows it: control characters removed.
std::string printable_tile_segment(std::string_view segment);

// A tile from the COP server: GET {base_url}/api/v1/tiles/{layer}/{z}/{x}/{y} with the session's
// bearer token, y_segment (as the page sent it, decoded) percent-encoded as one path segment.
// Gives the body of a 200 answer (even empty), nothing for any other status, or the HTTPS client's
// error; "liaison COP absente" when no login has opened a session.
boost::asio::awaitable<Result<std::optional<std::string>>> fetch_tile(const AppState& state,
                                                                      std::string layer,
                                                                      std::uint32_t z,
                                                                      std::uint32_t x,
                                                                      std::string y_segment);

// GET /api/v1/tiles/{layer}/{z}/{x}/{y}: 400 when z or x is no unsigned 32-bit number, 404 "Tuile
// inconnue." for an invalid address (never looked up on disk or asked of the server), the cached
// tile when there is one, otherwise the server's tile, kept on disk and answered; 204 when the
// tile can be had neither way.
boost::asio::awaitable<HttpResponse> get_tile(AppState state, HttpRequest& request);

// The rows, in table order: GET /api/v1/tiles/{layer}/{z}/{x}/{y}, then GET
// /static/glyphs/{fontstack}/{range}.
std::vector<Route> tile_routes(const AppState& state);

}  // namespace kestrav
