// GET /api/v1/tiles/{layer}/{z}/{x}/{y} over HTTP against the fake COP server: the address rules in
// their order, hits from the disk cache, misses fetched with the session's token and kept, and each
// way a tile cannot be had answered 204.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/local_api_test_support.h"
#include "client/net/https_client.h"
#include "client/net/peer_client_support.h"
#include "client/net/tls.h"
#include "client/store_test_support.h"
#include "client/tiles/tiles.h"
#include "client/tiles/tiles_test_support.h"
#include "fake_cop/fake_cop.h"
#include "records/user.h"

namespace kestrav {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeCop;
using testing::LocalApi;
using testing::RawResponse;
using testing::RecordedRequest;

// Expected in the Authorization header sent to the peer, and searched for in the log to show that
// warnings do not contain it.
constexpr std::string_view kToken = "tok-tiles";
// The leading bytes matter because the content type is chosen from them: FF D8 means JPEG,
// anything else PNG. The length is 8 signature bytes plus 8 of text.
const std::string kPng("\x89PNG\r\n\x1a\npng-tile", 16);
const std::string kJpeg("\xFF\xD8\xFF\xE0jpeg-tile", 13);

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the caller goes on to change its time or request it.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One peer for the whole suite (it makes its certificates once); each test gets a fresh station.
class TileRouteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new FakeCop(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // The peer and the log outlive each test. A test may end with the peer down, so it is brought up
  // again before its state is reset.
  void SetUp() override {
    peer_->up();
    peer_->reset();
    test::tiles_log().clear();
  }

  FakeCop& peer() { return *peer_; }

  // Signs the station in with a session on the peer, as a login leaves it.
  void sign_in() {
    // A failed ASSERT here only leaves this helper; the calling test would go on without a
    // session.
    auto user = read_user_profile(testing::fake_profile_json("U1", "alice"));
    ASSERT_TRUE(user.ok());
    OpenSession session{peer_->https_url(), std::string(kToken), testing::peer_client(*peer_)};
    api_.state().account_state->write([&](AccountState& a) {
      a.user = *user;
      a.session = session;
    });
  }

  // Every tile the peer is asked for gets these answers in turn.
  void serve_tiles(std::vector<FakeAnswer> answers) {
    peer().route("GET", "/api/v1/tiles/*", std::move(answers));
  }

  RawResponse get(std::string_view target) { return api_.get(target); }
  fs::path cache() const { return api_.dir() / "tiles"; }
  std::vector<std::string> unavailable_lines() {
    return test::tiles_log().matching("indisponible");
  }
  std::vector<std::string> warnings() { return test::tiles_log().matching(" WARN "); }

  // 86400 seconds is one day. The same expectations hold for a tile just fetched and for one read
  // from the disk cache.
  static void expect_tile(const RawResponse& r, std::string_view bytes, std::string_view type) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), std::string(type));
    EXPECT_EQ(r.header("Cache-Control"), "max-age=86400");
    EXPECT_EQ(r.body, bytes);
  }
  static void expect_no_tile(const RawResponse& r) {
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.header("Content-Type"), std::nullopt);
    EXPECT_EQ(r.header("Cache-Control"), std::nullopt);
    EXPECT_EQ(r.body, "");
  }

  // Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite, and valid for each
  // test in between.
  static FakeCop* peer_;
  LocalApi api_{default_client_config(), [](const AppState& s) { return tile_routes(s); }};
};

FakeCop* TileRouteTest::peer_ = nullptr;

// The session and a ready answer are there so that an address wrongly let through would show up as
// a recorded request and a cache folder.
TEST_F(TileRouteTest, RefusedAddressesAreNeitherLookedUpNorAskedFor) {
  sign_in();
  serve_tiles({FakeAnswer{200, kPng, "image/png"}});
  struct Case {
    const char* target;
    int status;  // 404 answers "Tuile inconnue."; 400 the path parser's text
  };
  // Zoom and column are read as 32-bit numbers by the path parser, so bad text or 4294967296
  // (2^32) gives 400. The row arrives as text and is read later, so the same faults there give
  // 404. Zoom 22 has columns and rows 0 to 2^22 - 1 = 4194303, which makes 4194304 the first one
  // refused.
  const std::array cases{
      Case{"/api/v1/tiles/osm/abc/0/0", 400},
      Case{"/api/v1/tiles/osm/4294967296/0/0", 400},
      Case{"/api/v1/tiles/osm/0/abc/0", 400},
      Case{"/api/v1/tiles/osm/1/4294967296/0", 400},
      Case{"/api/v1/tiles/osm/1/-1/0", 400},
      Case{"/api/v1/tiles/osm/%FF/0/0", 400},
      Case{"/api/v1/tiles/osm/0/0/0%FF", 400},
      Case{"/api/v1/tiles/OSM/abc/0/0", 400},  // the numbers are read before the layer is checked
      Case{"/api/v1/tiles/osm/0/0/abc", 404},
      Case{"/api/v1/tiles/osm/0/0/.png", 404},
      Case{"/api/v1/tiles/osm/0/0/4294967296", 404},
      Case{"/api/v1/tiles/osm/0/0/-0", 404},
      Case{"/api/v1/tiles/osm/0/1/0", 404},
      Case{"/api/v1/tiles/osm/0/0/1", 404},
      Case{"/api/v1/tiles/osm/22/4194304/0", 404},
      Case{"/api/v1/tiles/osm/22/0/4194304.png", 404},
      Case{"/api/v1/tiles/osm/23/0/0", 404},
      Case{"/api/v1/tiles/osm/32/0/0", 404},
      Case{"/api/v1/tiles/osm/4294967295/0/0", 404},
      Case{"/api/v1/tiles/OSM/0/0/0", 404},
      Case{"/api/v1/tiles/osm2/0/0/0", 404},
      Case{"/api/v1/tiles/ign/0/0/0", 404},
      Case{"/api/v1/tiles/..%2Fosm/0/0/0", 404},
      Case{"/api/v1/tiles/osm%00/0/0/0", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawResponse r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    if (c.status == 404) {
      EXPECT_EQ(r.body, "Tuile inconnue.");
    } else {
      // The wording of a 400 belongs to the path parser, so only its presence is checked.
      EXPECT_FALSE(r.body.empty());
    }
  }
  EXPECT_TRUE(peer().requests().empty());
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TileRouteTest, AcceptedAddressesAreFetchedAndKeptUnderTheirNumbers) {
  sign_in();
  // A single answer serves all the cases below: the test relies on the peer repeating the last
  // answer of a route.
  serve_tiles({FakeAnswer{200, kPng, "image/png"}});
  struct Case {
    const char* target;
    const char* file;      // under the cache folder
    const char* upstream;  // the target the server receives
  };
  // The layer, zoom and column go upstream in their parsed form (+5 becomes 5, 016 becomes 16),
  // while the row keeps its text (010 stays 010). The cache file uses the parsed row, so 010 and
  // 10.png both end in a file named 10.
  const std::array cases{
      Case{"/api/v1/tiles/osm/0/0/0", "osm/0/0/0", "/api/v1/tiles/osm/0/0/0"},
      Case{"/api/v1/tiles/sat/22/4194303/4194303", "sat/22/4194303/4194303",
           "/api/v1/tiles/sat/22/4194303/4194303"},
      Case{"/api/v1/tiles/osm/5/16/10.png", "osm/5/16/10", "/api/v1/tiles/osm/5/16/10.png"},
      Case{"/api/v1/tiles/dark/+5/016/010", "dark/5/16/10", "/api/v1/tiles/dark/5/16/010"},
      Case{"/api/v1/tiles/ign-plan/5/16/+10", "ign-plan/5/16/10",
           "/api/v1/tiles/ign-plan/5/16/+10"},
      Case{"/api/v1/tiles/osm/5/16/%2B7", "osm/5/16/7", "/api/v1/tiles/osm/5/16/+7"},
      // Whatever follows the row goes back as one segment: no other route, no query.
      Case{"/api/v1/tiles/ign-ortho/5/16/10.jpg%3Fa=1%2F..%2Fb%23c", "ign-ortho/5/16/10",
           "/api/v1/tiles/ign-ortho/5/16/10.jpg%3Fa=1%2F..%2Fb%23c"},
      Case{"/api/v1/tiles/seamark/1/1/1.%20x%25", "seamark/1/1/1",
           "/api/v1/tiles/seamark/1/1/1.%20x%25"},
      Case{"/api/v1/tiles/%6Fsm/1/0/1", "osm/1/0/1", "/api/v1/tiles/osm/1/0/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Forgets the requests of the previous case but keeps the route, so the count of one below is
    // for this case alone.
    peer().clear();
    expect_tile(get(c.target), kPng, "image/png");
    EXPECT_EQ(test::file_bytes(cache() / c.file), kPng);
    std::vector<RecordedRequest> asked = peer().requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "GET");
    EXPECT_EQ(asked[0].target, c.upstream);
    EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + std::string(kToken));
    EXPECT_EQ(asked[0].body, "");
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TileRouteTest, AMissIsKeptAndThenServedFromTheCacheAlone) {
  sign_in();
  serve_tiles({FakeAnswer{200, kJpeg, "image/jpeg"}});
  expect_tile(get("/api/v1/tiles/osm/3/2/1.jpg"), kJpeg, "image/jpeg");
  EXPECT_EQ(test::file_bytes(cache() / "osm/3/2/1"), kJpeg);
  // The tile was renamed into place: its folder holds it alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache() / "osm/3/2"), fs::directory_iterator()),
            1);

  peer().clear();
  peer().down();
  // With the peer down, only the disk can answer. Both spellings find the same file because the
  // text after the dot is not part of its name, and the type comes from the bytes, not from the
  // extension.
  expect_tile(get("/api/v1/tiles/osm/3/2/1.jpg"), kJpeg, "image/jpeg");
  expect_tile(get("/api/v1/tiles/osm/3/2/1"), kJpeg, "image/jpeg");
  EXPECT_TRUE(peer().requests().empty());
}

TEST_F(TileRouteTest, AHitNeedsNoSessionRenewsTheLastWriteTimeAndKeepsTheBytes) {
  struct Case {
    std::string bytes;
    const char* type;
  };
  // The last case is one byte short of the JPEG marker, which takes both FF and D8, so it is
  // answered as PNG.
  const std::array cases{
      Case{kJpeg, "image/jpeg"},
      Case{kPng, "image/png"},
      Case{std::string("\xFF", 1), "image/png"},
  };
  const fs::path file = cache() / "seamark/3/2/1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    write_file(file, c.bytes);
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(file, old_time);
    expect_tile(get("/api/v1/tiles/seamark/3/2/1"), c.bytes, c.type);
    // The file was 48 hours old; being more than 47 hours newer means that it was touched within
    // about the last hour, without depending on the exact clock reading.
    EXPECT_GT(fs::last_write_time(file), old_time + std::chrono::hours(47));
    EXPECT_EQ(test::file_bytes(file), c.bytes);
  }
  EXPECT_TRUE(peer().requests().empty());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TileRouteTest, AnEmptyFileIsFetchedAgainAndOverwritten) {
  sign_in();
  serve_tiles({FakeAnswer{200, kPng, "image/png"}});
  write_file(cache() / "osm/3/2/1", "");
  expect_tile(get("/api/v1/tiles/osm/3/2/1"), kPng, "image/png");
  EXPECT_EQ(test::file_bytes(cache() / "osm/3/2/1"), kPng);
  EXPECT_EQ(peer().requests().size(), 1u);
}

// An empty answer is written as a file of zero bytes, but an empty file is no hit. The second
// request therefore goes to the peer again, hence two recorded requests.
TEST_F(TileRouteTest, AnEmptyTileIsKeptAnsweredAsPngAndAskedForAgain) {
  sign_in();
  serve_tiles({FakeAnswer{200, "", "image/png"}});
  expect_tile(get("/api/v1/tiles/osm/3/2/1"), "", "image/png");
  ASSERT_TRUE(fs::exists(cache() / "osm/3/2/1"));
  EXPECT_EQ(fs::file_size(cache() / "osm/3/2/1"), 0u);
  expect_tile(get("/api/v1/tiles/osm/3/2/1"), "", "image/png");
  EXPECT_EQ(peer().requests().size(), 2u);
}

TEST_F(TileRouteTest, AnyOtherStatusIsNoTileWithoutALogLine) {
  sign_in();
  // Only 200 counts as a tile: a 201 is refused even with a PNG body. The 302 is not followed, or
  // its target would add a request to the count below.
  const std::array cases{
      FakeAnswer{404, R"({"error":"not found"})"},
      FakeAnswer{500, "boom", "text/plain"},
      FakeAnswer{201, kPng, "image/png"},
      FakeAnswer{302, "", "text/plain", {{"Location", "/elsewhere"}}},
      FakeAnswer{404, "cut short", "text/plain", {}, 0, false, true},  // its body is never needed
  };
  for (const FakeAnswer& answer : cases) {
    SCOPED_TRACE(answer.status);
    serve_tiles({answer});
    expect_no_tile(get("/api/v1/tiles/osm/3/2/1"));
  }
  // The recorded requests are not cleared between cases, so they add up to one for each answer.
  EXPECT_EQ(peer().requests().size(), cases.size());
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_TRUE(test::tiles_log().lines().empty());
}

// The warning names the row as requested, extension included, and the peer is never needed to give
// this answer.
TEST_F(TileRouteTest, WithoutASessionAMissIs204WithItsWarning) {
  expect_no_tile(get("/api/v1/tiles/osm/3/2/1.png"));
  std::vector<std::string> lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kestrav_client::tiles: Tuile osm/3/2/1.png indisponible : liaison COP "
                          "absente"),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(TileRouteTest, AFailedExchangeIs204WithTheClientsError) {
  sign_in();
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool down;
  };
  // The second case has status 200 but an incomplete body. It must end as a 204 with nothing kept,
  // or later requests would get the truncated tile from the cache.
  const std::array cases{
      Case{"connection closed without an answer", FakeAnswer{200, "", "", {}, 0, true}, false},
      Case{"tile body cut short", FakeAnswer{200, "partial", "image/png", {}, 0, false, true},
           false},
      Case{"connection refused", FakeAnswer{200, kPng, "image/png"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::tiles_log().clear();
    serve_tiles({c.answer});
    if (c.down) peer().down();
    expect_no_tile(get("/api/v1/tiles/dark/3/2/1"));
    // Brought back up in each round, so that a case that took the peer down cannot affect what
    // follows.
    peer().up();
    std::vector<std::string> lines = unavailable_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN "), std::string::npos) << lines[0];
    const std::string_view prefix = "Tuile dark/3/2/1 indisponible : ";
    const std::size_t at = lines[0].find(prefix);
    ASSERT_NE(at, std::string::npos) << lines[0];
    // Some text has to follow the prefix: the cause of the failure, whose wording is left to the
    // HTTP client.
    EXPECT_GT(lines[0].size(), at + prefix.size()) << lines[0];
    EXPECT_EQ(lines[0].find(kToken), std::string::npos) << lines[0];
  }
  EXPECT_FALSE(fs::exists(cache()));
}

// The row decodes to 0 followed by a dot, CR, LF, ESC, "[31mforged", DEL and U+0085. It is a valid
// address because only the text before the dot is read as a number. Without the filter the line
// breaks would split the log entry; once ESC is gone, "[31m" is plain text.
TEST_F(TileRouteTest, TheWarningShowsTheRowWithoutControlCharacters) {
  expect_no_tile(get("/api/v1/tiles/osm/0/0/0.%0D%0A%1B%5B31mforged%7F%C2%85"));
  std::vector<std::string> lines = unavailable_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Tuile osm/0/0/0.[31mforged indisponible : liaison COP absente"),
            std::string::npos)
      << lines[0];
}

TEST_F(TileRouteTest, ATileThatCannotBeKeptIsStillAnsweredAndWarnedAtEachRequest) {
  sign_in();
  serve_tiles({FakeAnswer{200, kPng, "image/png"}});
  // A plain file takes the place of the cache folder, so no folder can be created below it and
  // storing fails.
  write_file(cache(), "a file where the folder should be");
  expect_tile(get("/api/v1/tiles/osm/3/2/1"), kPng, "image/png");
  expect_tile(get("/api/v1/tiles/osm/3/2/1"), kPng, "image/png");
  const std::string expected =
      "Tuile non conservée (" + (cache() / "osm" / "3" / "2" / "1").string() + ") : ";
  std::vector<std::string> lines = test::tiles_log().matching(expected);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" WARN "), std::string::npos) << lines[0];
  // Nothing was kept, so the second request is a miss too and is fetched again.
  EXPECT_EQ(peer().requests().size(), 2u);
}

}  // namespace
}  // namespace kestrav
