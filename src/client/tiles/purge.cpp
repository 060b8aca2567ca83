#include "client/tiles/purge.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "client/blocking_work.h"

namespace kestrav {

namespace fs = std::filesystem;

namespace {

// The walk of the tile folder and its deletions.
boost::asio::thread_pool& purge_pool() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

constexpr std::string_view kTarget = "kestrav_client::tiles";
constexpr auto kPeriod = std::chrono::seconds(3600);
// Seconds from 1601-01-01 to 1970-01-01, the offset of the file-time epoch.
constexpr std::int64_t kFileTimeEpochOffset_s = 11'644'473'600;

Error system_error(int error_number, const fs::path& path) {
  return Error(std::string(std::strerror(error_number)) + " [" + path.string() + "]");
}

std::uint64_t file_time(const struct stat& st) {
  const std::int64_t seconds = std::max<std::int64_t>(st.st_mtim.tv_sec, -kFileTimeEpochOffset_s);
  return static_cast<std::uint64_t>(seconds + kFileTimeEpochOffset_s) * 10'000'000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
}

// A folder opened for listing without following a link in its last component.
int open_folder_at(int parent_fd, const char* name) {
  return ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The tile folder itself, opened for listing. It may be a link to a folder (the cache put on
// another disk): the route reads and writes through it, so the purge follows it too; links inside
// it are never followed.
int open_tile_folder(const fs::path& tile_folder) {
  return ::open(tile_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Lists the open folder fd (taken over and closed) whose path is folder.
Result<void> walk_open_folder(int fd, const fs::path& folder,
                              std::vector<TileCacheEntry>& entries) {
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int error_number = errno;
    ::close(fd);
    return system_error(error_number, folder);
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{listing};

  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(listing);
    if (item == nullptr) {
      if (errno != 0) return system_error(errno, folder);
      return {};
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(listing), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    const fs::path path = folder / name;
    if (S_ISDIR(st.st_mode)) {
      const int sub_fd = open_folder_at(::dirfd(listing), item->d_name);
      if (sub_fd < 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        return system_error(errno, path);
      }
      if (Result<void> walked = walk_open_folder(sub_fd, path, entries); !walked.ok()) {
        return walked;
      }
      continue;
    }
    entries.push_back(TileCacheEntry{path, static_cast<std::uint64_t>(st.st_size), file_time(st)});
  }
}

// Deletes the file at path, a file under tile_folder, opening each folder on the way without
// following links, so a folder swapped for a link since the walk never leads outside the cache.
bool delete_cache_file(int tile_folder_fd, const fs::path& tile_folder, const fs::path& path) {
  const fs::path relative = path.lexically_relative(tile_folder);
  if (relative.empty() || !relative.has_filename()) return false;
  int fd = ::dup(tile_folder_fd);
  if (fd < 0) return false;
  for (const fs::path& part : relative.parent_path()) {
    const int next = open_folder_at(fd, part.c_str());
    ::close(fd);
    if (next < 0) return false;
    fd = next;
  }
  const bool deleted = ::unlinkat(fd, relative.filename().c_str(), 0) == 0;
  ::close(fd);
  return deleted;
}

}  // namespace

Result<void> walk_tile_cache(const fs::path& folder, std::vector<TileCacheEntry>& entries) {
  const int fd = open_tile_folder(folder);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return system_error(errno, folder);
  }
  return walk_open_folder(fd, folder, entries);
}

Result<PurgeCounts> purge_tile_files(const fs::path& tile_folder, std::uint64_t max_bytes,
                                     std::uint64_t target_bytes) {
  std::vector<TileCacheEntry> entries;
  if (Result<void> walked = walk_tile_cache(tile_folder, entries); !walked.ok()) {
    return walked.error();
  }
  std::uint64_t total = 0;
  for (const TileCacheEntry& e : entries) total += e.size;
  if (total <= max_bytes) return PurgeCounts{};

  std::stable_sort(
      entries.begin(), entries.end(),
      [](const TileCacheEntry& a, const TileCacheEntry& b) { return a.modified < b.modified; });
  const int folder_fd = open_tile_folder(tile_folder);
  if (folder_fd < 0) return system_error(errno, tile_folder);
  PurgeCounts deleted;
  for (const TileCacheEntry& e : entries) {
    if (total <= target_bytes) break;
    // A file in use, already gone or refused stays counted; the next oldest goes in its place.
    if (!delete_cache_file(folder_fd, tile_folder, e.path)) continue;
    ++deleted.files;
    deleted.bytes += e.size;
    total -= e.size;
  }
  ::close(folder_fd);
  return deleted;
}

boost::asio::awaitable<void> purge_tile_cache(fs::path data_dir, std::uint64_t max_bytes,
                                              std::uint64_t target_bytes) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::thread_pool& pool = purge_pool();
  boost::asio::steady_timer timer(executor);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    co_await timer.async_wait(boost::asio::use_awaitable);
    next_tick += kPeriod;

    // A run that throws (memory exhausted, say) is reported and the task goes on.
    using Run = Result<Result<PurgeCounts>, std::string>;
    // The job is a named local: GCC 12 mishandles lambda temporaries inside a co_await expression.
    auto job = [tile_folder = data_dir / "tiles", max_bytes, target_bytes]() -> Run {
      try {
        return purge_tile_files(tile_folder, max_bytes, target_bytes);
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    };
    Run run = co_await run_blocking(pool, std::move(job));
    if (!run.ok()) {
      log::warn(kTarget, "Purge du cache de tuiles interrompue : {}", run.error());
    } else if (!run->ok()) {
      log::warn(kTarget, "Purge du cache de tuiles impossible : {}", run->error().message());
    } else if (run->value().files > 0) {
      log::info(kTarget, "Cache de tuiles : {} fichiers retirés", run->value().files);
    }
  }
}

}  // namespace kestrav
