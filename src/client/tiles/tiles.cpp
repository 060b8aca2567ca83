/*
 * Answers map tile requests from disk when it can and from the COP server otherwise. A request's
 * address is parsed and checked first; only a valid one leads to a disk read, a miss leads to a
 * fetch, and fetched bytes are stored before they are answered. The blocking file calls run on a
 * pool of their own, so the coroutine waits for them without holding its thread. Disk trouble does
 * not fail a request: a failed read counts as a miss, and a failed store costs only the copy.
 */
#include "client/tiles/tiles.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "client/account.h"
#include "client/blocking_work.h"
#include "client/net/https_client.h"
#include "client/tiles/glyphs.h"

namespace kestrav {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTilesTarget = "kestrav_client::tiles";

// Tile file reads and writes. A few threads, so that a write being flushed to disk does not hold
// up the hits queued behind it. Lives until the process ends.
boost::asio::thread_pool& tile_file_pool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

// The path parser's refusal of a z or x segment that is no unsigned 32-bit decimal number.
HttpResponse not_a_tile_number(std::string_view name) {
  return text_response(400, fmt::format("Invalid URL: path parameter `{}` is not an unsigned "
                                        "32-bit decimal number",
                                        name));
}

HttpResponse unknown_tile() { return text_response(404, "Tuile inconnue."); }

// Owns one descriptor and closes it on every way out of a scope. Copying is deleted because two
// owners would close the same number twice, and by the second time it could belong to a file
// another thread has just opened.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and gives the error number of the close (0 when it succeeded).
  int close() {
    const int result = ::close(fd_);
    // Cleared even when the close failed, so that the destructor does not close the number again.
    // errno is untouched by this and can still be read below.
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

Error file_error(int error_number) { return Error(std::strerror(error_number)); }

// write may take only part of what it is given, so the rest is offered again until nothing is
// left. On false, errno still holds the cause, and store_tile reads it before making another call.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A name no other writer picks for its temporary file in the same folder.
std::string temporary_name(const fs::path& path) {
  // One generator per thread, so concurrent stores share no state. For a tile file named 10 the
  // result has the form .10.0123456789abcdef.tmp, with the random number padded to 16 hex digits.
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".{}.{:016x}.tmp", path.filename().string(), random());
}

// The second range takes in DEL and the controls U+0080 to U+009F, which a test for bytes below
// 0x20 alone would let through.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

std::optional<std::uint32_t> parse_tile_number(std::string_view text) {
  // from_chars takes no leading plus, so one is removed here. A second one, as in "++5", then
  // fails the digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is all digits by now, so what can still fail is the range: 4294967295 passes and
  // 4294967296 is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_tile_row(std::string_view y_segment) {
  // Without a dot, find gives npos and substr keeps the whole segment. ".png" leaves an empty
  // text, which is refused.
  return parse_tile_number(y_segment.substr(0, y_segment.find('.')));
}

std::optional<fs::path> tile_cache_path(const fs::path& data_dir, std::string_view layer,
                                        std::uint32_t z, std::uint32_t x, std::uint32_t y) {
  // Must come before the shift below, which is undefined for a z of 64 or more.
  if (z > kMaxTileZoom) return std::nullopt;
  const auto* known = std::find(std::begin(kTileLayers), std::end(kTileLayers), layer);
  if (known == std::end(kTileLayers)) return std::nullopt;
  // Tiles per side at this zoom: z = 3 gives 8, so x and y may run from 0 to 7.
  const std::uint64_t side = std::uint64_t{1} << z;
  if (x >= side || y >= side) return std::nullopt;
  // The path holds the known layer's own text and the numbers, never request text.
  return data_dir / "tiles" / std::string(*known) / std::to_string(z) / std::to_string(x) /
         std::to_string(y);
}

std::optional<std::string> read_cached_tile(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  std::string bytes;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  // An empty file counts as a miss, so the tile is fetched again and the file replaced. An empty
  // 200 body is stored as such a file and therefore asked for anew at the next request.
  if (bytes.empty()) return std::nullopt;
  fd.close();
  touch_tile_file(path);
  return bytes;
}

Result<void> store_tile(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.parent_path();
  // A path without a folder part writes nothing and still counts as success.
  if (folder.empty()) return {};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error(ec.message());

  const fs::path temporary = folder / temporary_name(path);
  // O_EXCL makes the open fail if the name already exists, so two writers can never share one
  // temporary file.
  FileDescriptor fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.ok()) return file_error(errno);
  int error_number = 0;
  // The flush comes before the rename: otherwise a crash could leave the final name on a file
  // whose bytes never reached the disk.
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) error_number = errno;
  // The file is closed whatever happened before, but the close's own error is kept only when there
  // is no earlier one, so the first cause is reported.
  if (const int closed = fd.close(); error_number == 0) error_number = closed;
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // replaces an older tile in one step. A reader that has the old file open keeps reading the old
  // bytes.
  if (error_number == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error_number = errno;
  if (error_number != 0) {
    ::unlink(temporary.c_str());
    return file_error(error_number);
  }
  return {};
}

void touch_tile_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.ok()) return;
  // futimens takes the access time first and the last-write time second; the first is left as it
  // is.
  const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, timespec{0, UTIME_NOW}};
  (void)::futimens(fd.get(), times.data());
}

HttpResponse tile_response(std::string bytes) {
  // The casts matter where char is signed: there the byte FF reads as -1 and would never equal
  // 0xFF.
  const bool jpeg = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                    static_cast<unsigned char>(bytes[1]) == 0xD8;
  return HttpResponse{
      200,
      {{"Content-Type", jpeg ? "image/jpeg" : "image/png"}, {"Cache-Control", "max-age=86400"}},
      std::move(bytes)};
}

std::string printable_tile_segment(std::string_view segment) {
  std::string out;
  while (!segment.empty()) {
    std::optional<DecodedCodePoint> decoded = decode_utf8(segment);
    // A byte that starts no valid UTF-8 sequence is stepped over alone and kept as it is; only
    // decoded control characters are dropped. "10", a newline and ".png" come out as "10.png".
    const std::size_t length = decoded ? decoded->length : 1;
    if (!decoded || !is_control(decoded->code_point)) out.append(segment.substr(0, length));
    segment.remove_prefix(length);
  }
  return out;
}

// The strings are taken by value and live in the coroutine's frame across the send. The state is
// only a reference, so the caller must keep it alive; get_tile does so with its own copy.
boost::asio::awaitable<Result<std::optional<std::string>>> fetch_tile(const AppState& state,
                                                                      std::string layer,
                                                                      std::uint32_t z,
                                                                      std::uint32_t x,
                                                                      std::string y_segment) {
  std::optional<OpenSession> session = current_session(state);
  if (!session) co_return Error("liaison COP absente");
  HttpsRequest request;
  // The row goes back as the one last segment whatever the page put in it ("/", "?", "#" or "%"
  // are escaped), so it can neither reach another server route nor add a query; what a segment
  // may hold goes as it is ("+10" stays "+10").
  request.url = fmt::format("{}/api/v1/tiles/{}/{}/{}/{}", session->base_url, layer, z, x,
                            percent_encode_segment(y_segment));
  request.path_as_is = true;
  request.headers.emplace_back("Authorization", "Bearer " + session->token);
  Result<HttpsResponse, HttpsFailure> sent = co_await session->http->send(std::move(request));
  if (!sent.ok()) {
    HttpsFailure failure = std::move(sent).error();
    // Another status than 200 means the server has no tile, whatever became of its body.
    if (failure.head_received && failure.status != 200) co_return std::nullopt;
    // Left here are a request that got no response head and a 200 whose body failed. Both are
    // errors, so a cut-off tile is never stored.
    co_return std::move(failure.error);
  }
  if (sent->status != 200) co_return std::nullopt;
  co_return std::move(sent->body);
}

// The checks run in the order z, x, y, and the first failure decides the answer. A z of "a" gives
// 400, while a bad row, or x = 8 at z = 3, gives 404.
boost::asio::awaitable<HttpResponse> get_tile(AppState state, HttpRequest& request) {
  const std::string layer(request.param("layer"));
  const std::optional<std::uint32_t> z = parse_tile_number(request.param("z"));
  if (!z) co_return not_a_tile_number("z");
  const std::optional<std::uint32_t> x = parse_tile_number(request.param("x"));
  if (!x) co_return not_a_tile_number("x");
  std::string y_segment(request.param("y"));
  const std::optional<std::uint32_t> y = parse_tile_row(y_segment);
  if (!y) co_return unknown_tile();
  std::optional<fs::path> path = tile_cache_path(state.data_dir, layer, *z, *x, *y);
  if (!path) co_return unknown_tile();

  // The job is a named local: GCC 12 mishandles lambda temporaries inside a co_await expression.
  auto read = [path = *path] { return read_cached_tile(path); };
  std::optional<std::string> cached = co_await run_blocking(tile_file_pool(), std::move(read));
  if (cached) co_return tile_response(std::move(*cached));

  // The server gets the segment as the page sent it, but the cache file is named by the row alone:
  // "10" and "10.png" share one file, filled by whichever was fetched first.
  Result<std::optional<std::string>> fetched = co_await fetch_tile(state, layer, *z, *x, y_segment);
  if (!fetched.ok()) {
    log::warn(kTilesTarget, "Tuile {}/{}/{}/{} indisponible : {}", layer, *z, *x,
              printable_tile_segment(y_segment), fetched.error().chain());
    co_return empty(204);
  }
  // The server answered that it has no tile: the page gets the same 204 as after a failure, but
  // nothing is logged.
  if (!*fetched) co_return empty(204);

  // Shared with the job, which ends before the await does: the bytes are then free to move.
  auto bytes = std::make_shared<std::string>(std::move(**fetched));
  auto store = [path = *path, bytes] { return store_tile(path, *bytes); };
  Result<void> stored = co_await run_blocking(tile_file_pool(), std::move(store));
  if (!stored.ok()) {
    log::warn(kTilesTarget, "Tuile non conservée ({}) : {}", path->string(),
              stored.error().message());
  }
  co_return tile_response(std::move(*bytes));
}

std::vector<Route> tile_routes(const AppState& state) {
  AppState shared = clone_app_state(state);
  std::vector<Route> rows;
  // The handler is no coroutine itself: it hands get_tile a clone of the state, so a request still
  // under way does not depend on what the handler captured.
  rows.push_back(route("GET", "/api/v1/tiles/{layer}/{z}/{x}/{y}", [shared](HttpRequest& request) {
    return get_tile(clone_app_state(shared), request);
  }));
  rows.push_back(route("GET", "/static/glyphs/{fontstack}/{range}", get_glyphs));
  return rows;
}

}  // namespace kestrav
