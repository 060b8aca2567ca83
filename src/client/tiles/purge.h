// The tile cache purge: one background task that, every hour from the start, adds up the sizes of
// the files under the data folder's "tiles" and, above the size limit, deletes the least recently
// used ones (oldest last-write time first, since a cache hit renews it) down to the target size.
// The walk and the deletions never follow a symbolic link.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.h"

namespace kestrav {

// A purge deletes files only when the cache holds more than this.
inline constexpr std::uint64_t kTileCacheMaxBytes = 2'147'483'648;
// ...and then until it holds at most this: the limit divided by 10 in whole numbers, times 9.
inline constexpr std::uint64_t kTileCacheTargetBytes = kTileCacheMaxBytes / 10 * 9;

// One file found by the walk.
struct TileCacheEntry {
  std::filesystem::path path;  // the folder walked joined with the file's name
  std::uint64_t size = 0;      // bytes
  // Last-write time in 100-nanosecond ticks since 1601-01-01 UTC; only its order matters.
  std::uint64_t modified = 0;
};

struct PurgeCounts {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;

  bool operator==(const PurgeCounts&) const = default;
};

// Appends every file under folder, depth first in listing order. A missing folder adds nothing;
// symbolic links are skipped (neither followed, counted nor deleted), and a folder that is itself
// a link is refused; an entry that vanishes or cannot be examined is skipped. A folder that cannot
// be listed ends the walk with its error. Blocking.
Result<void> walk_tile_cache(const std::filesystem::path& folder,
                             std::vector<TileCacheEntry>& entries);

// One run over the tile folder: when its files total more than max_bytes, deletes them oldest
// first (a stable order: equal times in walk order) until at most target_bytes remain; a file that
// cannot be deleted is passed over. A failed walk deletes nothing and gives its error. Blocking.
Result<PurgeCounts> purge_tile_files(const std::filesystem::path& tile_folder,
                                     std::uint64_t max_bytes, std::uint64_t target_bytes);

// The task: a run at once, then one every 3600 s at a fixed rate (a tick missed during a long run
// follows at once), each on a blocking thread and awaited before the next. Logs each run that
// deleted files or failed. Never returns.
boost::asio::awaitable<void> purge_tile_cache(std::filesystem::path data_dir,
                                              std::uint64_t max_bytes, std::uint64_t target_bytes);

}  // namespace kestrav
