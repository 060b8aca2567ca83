// The tile address rules and the cache files: validity, the file path made from the address,
// reading (a hit renews the last-write time, an empty file is no hit), storing and the answer.
#include "client/tiles/tiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "client/store_test_support.h"

namespace kestrav {
namespace {

namespace fs = std::filesystem;

// Shared by the number and row tests. A value of std::nullopt means that the text must be refused.
struct NumberCase {
  const char* text;
  std::optional<std::uint32_t> value;
};

// The limit is on the value, not on the length: 0004294967295 has 13 digits and is accepted, while
// 4294967296 is one above the largest 32-bit value. The case of twenty nines would not fit in 64
// bits either, so an overflow must be refused and not wrap round.
TEST(ParseTileNumber, AcceptsUnsigned32BitDecimalWithAnOptionalPlus) {
  const std::array cases{
      NumberCase{"0", 0},
      NumberCase{"10", 10},
      NumberCase{"+10", 10},
      NumberCase{"010", 10},
      NumberCase{"4294967295", 4'294'967'295u},
      NumberCase{"0004294967295", 4'294'967'295u},
      NumberCase{"4294967296", std::nullopt},
      NumberCase{"99999999999999999999", std::nullopt},
      NumberCase{"", std::nullopt},
      NumberCase{"+", std::nullopt},
      NumberCase{"++1", std::nullopt},
      NumberCase{"-1", std::nullopt},
      NumberCase{" 1", std::nullopt},
      NumberCase{"1 ", std::nullopt},
      NumberCase{"abc", std::nullopt},
      NumberCase{"1a", std::nullopt},
      NumberCase{"\xd9\xa1", std::nullopt},  // an Arabic-Indic digit is no decimal digit here
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_tile_number(c.text), c.value);
  }
}

// The cut is at the first dot, so 10.png.gz reads as 10, and 10. with nothing after the dot is
// accepted. For .png the text before the dot is empty, which is not a number.
TEST(ParseTileRow, ReadsTheTextBeforeTheFirstDot) {
  const std::array cases{
      NumberCase{"10.png", 10},        NumberCase{"10", 10},
      NumberCase{"+10.jpg", 10},       NumberCase{"10.png.gz", 10},
      NumberCase{"10.", 10},           NumberCase{".png", std::nullopt},
      NumberCase{"png", std::nullopt}, NumberCase{"4294967296.png", std::nullopt},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_tile_row(c.text), c.value);
  }
}

struct AddressCase {
  const char* name;
  const char* layer;
  std::uint32_t z, x, y;
  const char* file;  // relative to the data folder; nullptr when invalid
};

// At zoom z, columns and rows run from 0 to 2^z - 1: zoom 0 has the single tile 0/0, and zoom 22
// ends at 4194303. Zooms above 22 are refused even for tile 0/0. The layer must equal a known name
// exactly, which keeps text such as ../osm out of the path.
TEST(TileCachePath, ValidAddressesGiveTheirFileAndOthersNothing) {
  const std::array cases{
      AddressCase{"zoom 0", "osm", 0, 0, 0, "tiles/osm/0/0/0"},
      AddressCase{"zoom 0 column 1", "osm", 0, 1, 0, nullptr},
      AddressCase{"zoom 0 row 1", "osm", 0, 0, 1, nullptr},
      AddressCase{"plain decimal", "osm", 5, 16, 10, "tiles/osm/5/16/10"},
      AddressCase{"zoom 22 edge", "sat", 22, 4'194'303, 4'194'303, "tiles/sat/22/4194303/4194303"},
      AddressCase{"zoom 22 column past the edge", "sat", 22, 4'194'304, 0, nullptr},
      AddressCase{"zoom 22 row past the edge", "sat", 22, 0, 4'194'304, nullptr},
      AddressCase{"zoom 23", "osm", 23, 0, 0, nullptr},
      AddressCase{"zoom 31", "osm", 31, 0, 0, nullptr},
      AddressCase{"zoom 32", "osm", 32, 0, 0, nullptr},
      AddressCase{"zoom 4294967295", "osm", 4'294'967'295u, 0, 0, nullptr},
      AddressCase{"dark", "dark", 1, 1, 1, "tiles/dark/1/1/1"},
      AddressCase{"ign-plan", "ign-plan", 2, 3, 3, "tiles/ign-plan/2/3/3"},
      AddressCase{"ign-ortho", "ign-ortho", 2, 0, 3, "tiles/ign-ortho/2/0/3"},
      AddressCase{"seamark", "seamark", 3, 7, 0, "tiles/seamark/3/7/0"},
      AddressCase{"capitals", "OSM", 0, 0, 0, nullptr},
      AddressCase{"character added", "osm2", 0, 0, 0, nullptr},
      AddressCase{"cut short", "ign", 0, 0, 0, nullptr},
      AddressCase{"empty", "", 0, 0, 0, nullptr},
      AddressCase{"a path", "../osm", 0, 0, 0, nullptr},
  };
  // Only paths are computed and compared, so this folder does not have to exist.
  const fs::path data_dir = "/data";
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<fs::path> path = tile_cache_path(data_dir, c.layer, c.z, c.x, c.y);
    if (c.file == nullptr) {
      EXPECT_EQ(path, std::nullopt);
    } else {
      EXPECT_EQ(path, data_dir / c.file);
    }
  }
}

fs::file_time_type modified(const fs::path& path) { return fs::last_write_time(path); }

TEST(ReadCachedTile, AHitGivesTheBytesAndRenewsTheLastWriteTime) {
  test::TempDir dir;
  const fs::path path = dir / "10";
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  ASSERT_TRUE(store_tile(path, png).ok());
  // Back-dated by two days so that the renewal is plain to see. The check below leaves an hour of
  // slack and does not compare with an exact time.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(path, old_time);

  std::optional<std::string> read = read_cached_tile(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, png);
  EXPECT_GT(modified(path), old_time + std::chrono::hours(47));
  EXPECT_EQ(test::file_bytes(path), png);
}

TEST(TouchTileFile, SetsOnlyTheLastWriteTimeToNow) {
  test::TempDir dir;
  const fs::path path = dir / "10";
  ASSERT_TRUE(store_tile(path, "tile").ok());
  // Access and last-write time get the same old value, so that a change to either can be told
  // apart afterwards.
  const std::array<timespec, 2> old_times{timespec{1'000'000'000, 0}, timespec{1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times.data(), 0), 0);

  touch_tile_file(path);
  // The times are read before file_bytes opens the file, because reading may itself move the
  // access time. The struct keyword is required: the function stat hides the type of the same
  // name.
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, 1'000'000'000);
  // Any present-day clock is well past this bound, which lies 700 million seconds after the time
  // set above.
  EXPECT_GT(after.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(test::file_bytes(path), "tile");
}

// Each of these looks like a miss to the caller, with no error to handle. The empty file matters
// most: it is what storing an empty answer leaves behind.
TEST(ReadCachedTile, MissingEmptyAndUnreadableFilesAreNoHit) {
  test::TempDir dir;
  EXPECT_EQ(read_cached_tile(dir / "missing"), std::nullopt);
  std::ofstream(dir / "empty").close();
  EXPECT_EQ(read_cached_tile(dir / "empty"), std::nullopt);
  fs::create_directory(dir / "folder");
  EXPECT_EQ(read_cached_tile(dir / "folder"), std::nullopt);
}

// Touching a tile that has vanished, for instance through a purge, must not leave an empty file in
// its place.
TEST(TouchTileFile, NeverCreatesAFile) {
  test::TempDir dir;
  touch_tile_file(dir / "absent");
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// Stores three times at the same path, going from some bytes to none and then to more, to show
// that each store replaces the whole content and that existing folders are no obstacle.
TEST(StoreTile, CreatesTheFoldersAndLeavesOnlyTheTile) {
  test::TempDir dir;
  const fs::path path = dir / "tiles" / "osm" / "5" / "16" / "10";
  ASSERT_TRUE(store_tile(path, "first").ok());
  EXPECT_EQ(test::file_bytes(path), "first");
  ASSERT_TRUE(store_tile(path, "").ok());  // an empty answer is kept as an empty file
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  ASSERT_TRUE(store_tile(path, "second, longer").ok());
  EXPECT_EQ(test::file_bytes(path), "second, longer");
  // The temporary files were renamed into place: the folder holds the tile alone.
  int files = 0;
  // The iterator also lists hidden files, so a leftover temporary file would fail both the name
  // check and the count.
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "10");
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(StoreTile, AFolderThatCannotBeMadeGivesTheFileSystemsError) {
  test::TempDir dir;
  std::ofstream(dir / "tiles").put('x');  // a file where the folder should be
  // The failure comes back as a Result, not as an exception, so that a caller can still answer
  // with the tile it holds.
  Result<void> stored = store_tile(dir / "tiles" / "osm" / "0" / "0" / "0", "x");
  ASSERT_FALSE(stored.ok());
  EXPECT_FALSE(stored.error().message().empty());
}

TEST(TileResponse, TypesJpegByItsMarkerAndEverythingElseAsPng) {
  struct TypeCase {
    std::string bytes;
    const char* type;
  };
  // Two bytes, FF D8, are enough for JPEG, and FF alone is not. Formats that are not recognised,
  // such as the GIF here, and empty bytes fall back to PNG.
  const std::array cases{
      TypeCase{std::string("\xFF\xD8\xFF\xE0", 4), "image/jpeg"},
      TypeCase{std::string("\xFF\xD8", 2), "image/jpeg"},
      TypeCase{std::string("\xFF", 1), "image/png"},
      TypeCase{"", "image/png"},
      TypeCase{std::string("\x89PNG", 4), "image/png"},
      TypeCase{"GIF89a", "image/png"},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.type);
    HttpResponse r = tile_response(c.bytes);
    EXPECT_EQ(r.status, 200);
    // Fatal because the next lines index both headers. The order is part of what is checked: the
    // type first, then the caching.
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", c.type}));
    EXPECT_EQ(r.headers[1],
              (std::pair<std::string, std::string>{"Cache-Control", "max-age=86400"}));
    EXPECT_EQ(r.body, c.bytes);
  }
}

TEST(PrintableTileSegment, DropsControlCharacters) {
  EXPECT_EQ(printable_tile_segment("10.png"), "10.png");
  // Only the ESC byte of the colour sequence is a control character, so its printable rest, [31m,
  // stays.
  EXPECT_EQ(printable_tile_segment("1\n2\r3\x1b[31m\x7f"), "123[31m");
  // U+0085 takes two bytes in UTF-8, C2 85, and both must go, while the two bytes of é stay. The
  // filter therefore has to work on whole characters, not on single bytes.
  EXPECT_EQ(printable_tile_segment("\xc2\x85"
                                   "é"),
            "é");  // U+0085 is a control character
}

}  // namespace
}  // namespace kestrav
