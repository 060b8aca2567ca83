// The tile cache purge over real (sparse) files around the 2 GiB limit: nothing at or below it,
// oldest first down to the target above it, walk order among equal times, symbolic links neither
// counted nor followed, and the task's first run and log lines.
#include "client/tiles/purge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/store_test_support.h"
#include "tiles_test_support.h"

namespace kestrav {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// A sparse file of the given size whose last-write time is `age` in the past.
void make_file(const fs::path& path, std::uint64_t size, std::chrono::seconds age) {
  fs::create_directories(path.parent_path());
  std::ofstream(path).close();
  fs::resize_file(path, size);
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

class PurgeTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  fs::path tiles_ = dir_ / "tiles";

  Result<PurgeCounts> purge() {
    return purge_tile_files(tiles_, kTileCacheMaxBytes, kTileCacheTargetBytes);
  }
};

TEST(PurgeLimits, TargetIsTheLimitDividedByTenThenTimesNine) {
  EXPECT_EQ(kTileCacheMaxBytes, 2'147'483'648u);
  EXPECT_EQ(kTileCacheTargetBytes, 1'932'735'276u);
}

TEST_F(PurgeTest, NoTileFolderIsNothingToDo) {
  Result<PurgeCounts> run = purge();
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(*run, PurgeCounts{});
}

TEST_F(PurgeTest, ExactlyAtTheLimitNothingIsDeleted) {
  make_file(tiles_ / "osm" / "1" / "0" / "0", kGiB, std::chrono::hours(3));
  make_file(tiles_ / "osm" / "1" / "0" / "1", kGiB, std::chrono::hours(2));
  Result<PurgeCounts> run = purge();
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(*run, PurgeCounts{});
  EXPECT_TRUE(fs::exists(tiles_ / "osm" / "1" / "0" / "0"));
  EXPECT_TRUE(fs::exists(tiles_ / "osm" / "1" / "0" / "1"));
}

TEST_F(PurgeTest, OneByteAboveDeletesOldestFirstDownToTheTarget) {
  const fs::path oldest = tiles_ / "osm" / "3" / "1" / "1";
  const fs::path older = tiles_ / "sat" / "3" / "1" / "1";
  const fs::path newest = tiles_ / "osm" / "3" / "1" / "2";
  const fs::path recent_small = tiles_ / "dark" / "0" / "0" / "0";
  make_file(newest, kTileCacheMaxBytes + 1 - 300 * kMiB - 10, std::chrono::hours(1));
  make_file(older, 200 * kMiB, std::chrono::hours(5));
  make_file(oldest, 100 * kMiB, std::chrono::hours(9));
  make_file(recent_small, 10, std::chrono::hours(2));
  // 2 GiB + 1: after the oldest, 2,042,626,049 bytes remain (above the target), after the next
  // 1,832,910,849 (at most the target), so the two newest stay.
  Result<PurgeCounts> run = purge();
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(*run, (PurgeCounts{2, 300 * kMiB}));
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(newest));
  EXPECT_TRUE(fs::exists(recent_small));
  // Folders left empty stay for the tile route to fill again.
  EXPECT_TRUE(fs::is_directory(tiles_ / "sat" / "3" / "1"));
}

TEST_F(PurgeTest, EqualTimesAreDeletedInWalkOrder) {
  const auto same_time = fs::file_time_type::clock::now() - std::chrono::hours(4);
  for (const char* name : {"a", "b", "c"}) {
    make_file(tiles_ / "osm" / "2" / "1" / name, 800 * kMiB, std::chrono::hours(0));
    fs::last_write_time(tiles_ / "osm" / "2" / "1" / name, same_time);
  }
  std::vector<TileCacheEntry> walked;
  ASSERT_TRUE(walk_tile_cache(tiles_, walked).ok());
  ASSERT_EQ(walked.size(), 3u);
  // 2,400 MiB: one deletion leaves 1,600 MiB, at most the target.
  Result<PurgeCounts> run = purge();
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(*run, (PurgeCounts{1, 800 * kMiB}));
  EXPECT_FALSE(fs::exists(walked[0].path));
  EXPECT_TRUE(fs::exists(walked[1].path));
  EXPECT_TRUE(fs::exists(walked[2].path));
}

TEST_F(PurgeTest, EveryFileCountsWhateverItsNameAndReadOnlyFilesGoToo) {
  make_file(tiles_ / "notes.txt", 2 * kGiB, std::chrono::hours(8));
  fs::permissions(tiles_ / "notes.txt", fs::perms::owner_read | fs::perms::group_read);
  make_file(tiles_ / "osm" / "0" / "0" / "0", 1, std::chrono::hours(1));
  Result<PurgeCounts> run = purge();
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(*run, (PurgeCounts{1, 2 * kGiB}));
  EXPECT_FALSE(fs::exists(tiles_ / "notes.txt"));
  EXPECT_TRUE(fs::exists(tiles_ / "osm" / "0" / "0" / "0"));
}

TEST_F(PurgeTest, SymbolicLinksAreNeitherCountedNorFollowed) {
  const fs::path outside = dir_ / "elsewhere";
  make_file(outside / "big", 3 * kGiB, std::chrono::hours(10));
  make_file(outside / "deeper" / "big", 3 * kGiB, std::chrono::hours(10));
  make_file(tiles_ / "osm" / "0" / "0" / "0", 10, std::chrono::hours(1));
  fs::create_directory_symlink(outside, tiles_ / "osm" / "linked");
  fs::create_symlink(outside / "big", tiles_ / "osm" / "big-file");

  std::vector<TileCacheEntry> walked;
  ASSERT_TRUE(walk_tile_cache(tiles_, walked).ok());
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_EQ(walked[0].path, tiles_ / "osm" / "0" / "0" / "0");
  EXPECT_EQ(walked[0].size, 10u);

  Result<PurgeCounts> run = purge();
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(*run, PurgeCounts{});
  EXPECT_TRUE(fs::exists(outside / "big"));
  EXPECT_TRUE(fs::exists(outside / "deeper" / "big"));
  EXPECT_TRUE(fs::is_symlink(tiles_ / "osm" / "linked"));
}

// A cache put on another disk: the tile folder is a link, purged like any other; a link inside it
// is still neither counted nor followed.
TEST_F(PurgeTest, ALinkedTileFolderIsPurgedLikeAnyOther) {
  const fs::path disk = dir_ / "other-disk";
  const fs::path beyond = dir_ / "beyond";
  make_file(disk / "osm" / "0" / "0" / "0", 2 * kGiB, std::chrono::hours(3));
  make_file(disk / "osm" / "1" / "0" / "0", 1, std::chrono::hours(1));
  make_file(beyond / "big", 3 * kGiB, std::chrono::hours(10));
  fs::create_directory_symlink(beyond, disk / "sat");
  fs::create_directory_symlink(disk, tiles_);

  Result<PurgeCounts> run = purge();
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(*run, (PurgeCounts{1, 2 * kGiB}));
  EXPECT_FALSE(fs::exists(disk / "osm" / "0" / "0" / "0"));
  EXPECT_TRUE(fs::exists(disk / "osm" / "1" / "0" / "0"));
  EXPECT_TRUE(fs::exists(beyond / "big"));
  EXPECT_TRUE(fs::is_symlink(tiles_));
}

TEST_F(PurgeTest, WalkRecordsSizesAndOrderedTimes) {
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(5);
  make_file(tiles_ / "osm" / "1" / "1" / "1", 1234, std::chrono::hours(0));
  make_file(tiles_ / "osm" / "1" / "1" / "0", 5678, std::chrono::hours(0));
  fs::last_write_time(tiles_ / "osm" / "1" / "1" / "1", base);
  fs::last_write_time(tiles_ / "osm" / "1" / "1" / "0", base + std::chrono::hours(1));
  std::vector<TileCacheEntry> walked;
  ASSERT_TRUE(walk_tile_cache(tiles_, walked).ok());
  ASSERT_EQ(walked.size(), 2u);
  std::sort(walked.begin(), walked.end(),
            [](const TileCacheEntry& a, const TileCacheEntry& b) { return a.size < b.size; });
  EXPECT_EQ(walked[0].size, 1234u);
  EXPECT_EQ(walked[1].size, 5678u);
  // An hour apart, in 100-nanosecond ticks.
  EXPECT_EQ(walked[1].modified - walked[0].modified, 36'000'000'000u);
}

// Runs the purge task on a runtime of its own until the wanted line is logged (or 20 s pass).
bool task_logs(const fs::path& data_dir, std::uint64_t max_bytes, std::uint64_t target_bytes,
               const std::string& wanted) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, purge_tile_cache(data_dir, max_bytes, target_bytes),
                        boost::asio::detached);
  std::thread runner([&io] { io.run(); });
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = !test::tiles_log().matching(wanted).empty();
  }
  io.stop();
  runner.join();
  return seen;
}

TEST_F(PurgeTest, TheTaskRunsAtOnceAndLogsTheFilesDeleted) {
  test::tiles_log().clear();
  make_file(tiles_ / "osm" / "0" / "0" / "0", 600, std::chrono::hours(3));
  make_file(tiles_ / "sat" / "0" / "0" / "0", 600, std::chrono::hours(2));
  make_file(tiles_ / "dark" / "0" / "0" / "0", 600, std::chrono::hours(1));
  EXPECT_TRUE(task_logs(dir_.path(), 1000, 900,
                        " INFO kestrav_client::tiles: "
                        "Cache de tuiles : 2 fichiers retirés"));
  EXPECT_TRUE(fs::exists(tiles_ / "dark" / "0" / "0" / "0"));
}

TEST_F(PurgeTest, TheTaskReportsAWalkThatFails) {
  test::tiles_log().clear();
  std::ofstream(tiles_).close();  // a file where the folder should be
  EXPECT_TRUE(task_logs(dir_.path(), 1000, 900,
                        " WARN kestrav_client::tiles: Purge du cache de tuiles impossible : "));
}

}  // namespace
}  // namespace kestrav
