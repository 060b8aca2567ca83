// The update check: the version reading and comparison table, the download address made from the
// configuration, the GET answer, and the opening route through a recording opener.
#include "client/tiles/update.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/api/local_api_test_support.h"
#include "tiles_test_support.h"

namespace kestrav {
namespace {

using testing::LocalApi;
using testing::RawResponse;

// One row of the comparison table. latest is stored as the server's version exactly as written,
// spaces included, because the answer must repeat it unchanged while only the comparison works on
// the trimmed form.
struct VersionCase {
  const char* latest;
  bool outdated;
};

// Against the program's own version, 1.7.2.
constexpr std::array kVersionCases{
    VersionCase{"v1.8.0", true},
    VersionCase{" 1.8 ", true},
    VersionCase{"\u00a01.8\u3000", true},  // Unicode white space is trimmed too
    VersionCase{"2", true},
    VersionCase{"1.7.10", true},
    VersionCase{"1.7.2.0", true},
    VersionCase{"vv1.8", true},
    VersionCase{"+1.+8", true},
    VersionCase{"1.7.2", false},
    VersionCase{"v1.7.2", false},
    VersionCase{"01.07.02", false},
    VersionCase{"1.7", false},
    VersionCase{"1.7.1", false},
    VersionCase{"0.9.9", false},
    // Not version numbers: never outdated.
    VersionCase{"1.7.2-beta", false},
    VersionCase{"V1.8", false},
    VersionCase{"1..8", false},
    VersionCase{"1.8.", false},
    VersionCase{".1.8", false},
    VersionCase{"", false},
    VersionCase{"1. 8", false},
    VersionCase{"-2", false},
    VersionCase{"++2", false},
    VersionCase{"99999999999999999999", false},
    VersionCase{"18446744073709551616", false},
};

// Parts are unsigned 64-bit numbers. The largest one is read here, and the number one above it
// stands in kVersionCases among the texts that are not versions, so an overflowing part makes the
// whole text unreadable instead of wrapping round.
TEST(ParseVersion, ReadsPartsWithinSixtyFourBits) {
  EXPECT_EQ(parse_version("18446744073709551615.0"),
            (VersionNumber{18'446'744'073'709'551'615u, 0}));
  // Once the v is gone, a space is left in front of the digit and the text is refused. In " v1 "
  // the spaces are on the outside, so they go first and the v after them.
  EXPECT_EQ(parse_version("v 1"), std::nullopt);  // trimming comes before the letters v
  EXPECT_EQ(parse_version(" v1 "), (VersionNumber{1}));
  EXPECT_EQ(parse_version("007"), (VersionNumber{7}));
}

TEST(VersionLower, ComparesPositionByPositionThenByLength) {
  EXPECT_TRUE(version_lower({1, 7, 9}, {1, 7, 10}));
  EXPECT_TRUE(version_lower({1, 7, 2}, {1, 7, 2, 0}));
  EXPECT_FALSE(version_lower({1, 7, 2, 0}, {1, 7, 2}));
  EXPECT_FALSE(version_lower({1, 7, 2}, {1, 7, 2}));
  EXPECT_FALSE(version_lower({2}, {1, 99}));
}

// Only server_url departs from the defaults. It is stored without any tidying, so slashes at its
// end reach the code under test.
ClientConfig config_with_server(std::string server_url) {
  ClientConfig config = default_client_config();
  config.server_url = std::move(server_url);
  return config;
}

// An opener that records the addresses it was given and answers as told.
struct RecordingOpener {
  // The recorder is copied into the route group and its parts again into the opener function.
  // Shared pointers make all those copies write to one list, which the test can still read through
  // its own object.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();
  // Unlike the list, this is copied by value. It must be set before update_group takes its copy; a
  // later change would not reach the mounted route.
  std::optional<std::string> failure;

  // The function captures the members and not this, so it stays valid after the recorder that made
  // it is gone.
  UrlOpener opener() const {
    return [mutex = mutex, opened = opened,
            failure = failure](const std::string& url) -> Result<void> {
      std::lock_guard lock(*mutex);
      // The address is stored before the failure is returned, so a refused opening can still be
      // seen in addresses().
      opened->push_back(url);
      if (failure) return Error(*failure);
      return {};
    };
  }
  // Returns a copy made under the lock, so the caller can compare it while the opener is free to
  // add more.
  std::vector<std::string> addresses() const {
    std::lock_guard lock(*mutex);
    return *opened;
  }
};

// The routes need an AppState, so this gives a function that builds them once LocalApi has one.
// The recorder is captured by value but shares its list with the caller's.
testing::RouteGroups update_group(const RecordingOpener& opener) {
  return [opener](const AppState& s) { return update_routes(s, opener.opener()); };
}

TEST(GetAppUpdate, BeforeAnyWelcomeLatestIsNullAndNotOutdated) {
  RecordingOpener opener;
  LocalApi api(config_with_server("https://cop.example.fr"), update_group(opener));
  RawResponse r = api.get("/api/app-update");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"current":"1.7.2","latest":null,"outdated":false,)"
                    R"("download_url":"https://cop.example.fr/telecharger"})");
}

// One server handles all the rows. Each write replaces the version of the row before, and the next
// GET has to see it without a restart.
TEST(GetAppUpdate, ComparesTheServersVersionWithTheProgramsOwn) {
  RecordingOpener opener;
  LocalApi api(config_with_server("https://cop.example.fr/"), update_group(opener));
  for (const VersionCase& c : kVersionCases) {
    SCOPED_TRACE(std::string("latest \"") + c.latest + "\"");
    api.state().sync_status->write([&](SyncStatus& s) { s.server_version = c.latest; });
    RawResponse r = api.get("/api/app-update");
    EXPECT_EQ(r.status, 200);
    std::string latest_json;
    // The expected text goes through the JSON writer, so quoting follows the same rules for every
    // row. " 1.8 " must come back with its spaces even though it counts as 1.8.
    json::Writer(latest_json).string(c.latest);
    EXPECT_EQ(r.body, std::string(R"({"current":"1.7.2","latest":)") + latest_json +
                          R"(,"outdated":)" + (c.outdated ? "true" : "false") +
                          R"(,"download_url":"https://cop.example.fr/telecharger"})");
  }
}

TEST(UpdateDownloadUrl, DropsEveryTrailingSlashOfTheServerAddress) {
  struct UrlCase {
    const char* server_url;
    const char* download_url;
  };
  for (const UrlCase& c :
       {UrlCase{"https://cop.example.fr", "https://cop.example.fr/telecharger"},
        UrlCase{"https://cop.example.fr/", "https://cop.example.fr/telecharger"},
        UrlCase{"https://cop.example.fr///", "https://cop.example.fr/telecharger"},
        UrlCase{"http://10.0.0.1:8443/cop/", "http://10.0.0.1:8443/cop/telecharger"},
        UrlCase{"", "/telecharger"}, UrlCase{"///", "/telecharger"}}) {
    SCOPED_TRACE(c.server_url);
    RecordingOpener opener;
    LocalApi api(config_with_server(c.server_url), update_group(opener));
    EXPECT_EQ(update_download_url(api.state()), c.download_url);
  }
}

TEST(OpenUpdatePage, HandsTheConfiguredDownloadPageToTheBrowser) {
  RecordingOpener opener;
  LocalApi api(config_with_server("https://cop.example.fr//"), update_group(opener));
  // Whatever the request carries, the address comes from the configuration.
  RawResponse r = api.request("POST", "/api/app-update/open?url=https://evil.example",
                              "application/json", R"({"url":"file:///etc/passwd"})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // Comparing the whole list also proves that one request opens one page.
  EXPECT_EQ(opener.addresses(), std::vector<std::string>{"https://cop.example.fr/telecharger"});
}

TEST(OpenUpdatePage, RefusesAddressesThatAreNotWebAddressesWithoutAskingTheSystem) {
  for (const char* server_url :
       {"", "HTTPS://cop.example.fr", "Http://cop.example.fr", "file:///tmp/x", "cop.example.fr",
        "javascript:alert(1)//", "ftp://cop.example.fr"}) {
    SCOPED_TRACE(server_url);
    RecordingOpener opener;
    LocalApi api(config_with_server(server_url), update_group(opener));
    EXPECT_EQ(api.request("POST", "/api/app-update/open").status, 400);
    // The empty list shows that the refusal comes before the opener is called; the status alone
    // would not tell.
    EXPECT_TRUE(opener.addresses().empty());
    // The GET still shows the configured address.
    EXPECT_NE(api.get("/api/app-update").body.find(update_download_url(api.state())),
              std::string::npos);
  }
}

TEST(OpenUpdatePage, ASystemRefusalIs500WithItsWarning) {
  test::LogCapture& logs = test::tiles_log();
  // The capture is shared by the whole process, so lines left by earlier tests could spoil the
  // count of one below.
  logs.clear();
  RecordingOpener opener;
  opener.failure = "Aucun navigateur enregistré";
  LocalApi api(config_with_server("http://cop.example.fr"), update_group(opener));
  RawResponse r = api.request("POST", "/api/app-update/open");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(opener.addresses(), std::vector<std::string>{"http://cop.example.fr/telecharger"});
  const std::vector<std::string> warnings =
      logs.matching("Ouverture du navigateur impossible : Aucun navigateur enregistré");
  // An assertion that ends the test, because the next line reads warnings[0].
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(" WARN kestrav_client::update:"), std::string::npos);
}

// A known path with the wrong method gives 405, an unknown path 404. A plain GET on the open path
// must not start a browser, which the last check confirms.
TEST(UpdateRoutes, AreMountedOnlyForTheirMethods) {
  RecordingOpener opener;
  LocalApi api(config_with_server("https://cop.example.fr"), update_group(opener));
  EXPECT_EQ(api.request("POST", "/api/app-update").status, 405);
  EXPECT_EQ(api.get("/api/app-update/open").status, 405);
  EXPECT_EQ(api.get("/api/v1/app-update").status, 404);
  EXPECT_TRUE(opener.addresses().empty());
}

}  // namespace
}  // namespace kestrav
