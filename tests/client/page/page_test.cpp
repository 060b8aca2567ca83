// The page's routes over a real socket: exact bodies and headers, the same document on "/" and
// "/config", the fonts, the script order the document uses, the refusals of the router, and that
// an answer refers to the compiled-in bytes instead of a copy.
#include "client/page/page.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../server/http_test_support.h"
#include "client/page/embedded_files.h"
#include "client/server/router.h"

namespace kestrav {
namespace {

using testing::exchange;
using testing::RawResponse;
using testing::request_text;
using testing::TestServer;

// A file that cannot be opened is recorded as a failure and read as empty text. EXPECT is used
// because ASSERT cannot return from a function that gives back a value. Binary mode keeps the
// bytes exactly as they are on disk.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The source tree is read while the test runs, so an asset edited without a rebuild shows up as a
// difference from the embedded bytes.
std::string source_file(const std::string& relative) {
  return read_file(std::string(KESTRAV_SOURCE_DIR) + "/" + relative);
}

class PageRoutes : public ::testing::Test {
 protected:
  // The router holds the page's rows and no others, so a 404 or 405 below is decided by that table
  // alone.
  PageRoutes() : server_(Router(page_routes())) {}

  // The Host header names the port the server really listens on. The last argument tells exchange
  // that a HEAD answer has no body to read, although it carries a Content-Length.
  RawResponse request(std::string_view method, std::string_view target) {
    std::string host = "Host: 127.0.0.1:" + std::to_string(server_.port());
    return exchange(server_.port(), request_text(method, target, {host}), method == "HEAD");
  }

  TestServer server_;
};

TEST_F(PageRoutes, ServesEachFileWholeWithItsContentTypeAndNoCachingHeader) {
  struct Case {
    std::string path;
    std::string content_type;
    std::string expected_body;
  };
  const std::string modules = "node_modules/";
  // Expected bodies come from disk and not from the embedded table, so a wrong file embedded under
  // a right path is noticed. The Tailwind script is generated, hence read from the build tree; the
  // others come from static/ or node_modules/.
  const std::vector<Case> cases = {
      {"/", "text/html; charset=utf-8", source_file("static/index.html")},
      {"/config", "text/html; charset=utf-8", source_file("static/index.html")},
      {"/static/theme.css", "text/css; charset=utf-8", source_file("static/theme.css")},
      {"/static/theme.config.js", "application/javascript; charset=utf-8",
       source_file("static/theme.config.js")},
      {"/static/client/js/state.js", "application/javascript; charset=utf-8",
       source_file("static/client/js/state.js")},
      {"/static/client/js/update-banner.js", "application/javascript; charset=utf-8",
       source_file("static/client/js/update-banner.js")},
      {"/vendor/maplibre-gl.css", "text/css; charset=utf-8",
       source_file(modules + "maplibre-gl/dist/maplibre-gl.css")},
      {"/vendor/maplibre-gl.js", "application/javascript; charset=utf-8",
       source_file(modules + "maplibre-gl/dist/maplibre-gl.js")},
      {"/vendor/pmtiles.js", "application/javascript; charset=utf-8",
       source_file(modules + "pmtiles/dist/pmtiles.js")},
      {"/vendor/tailwindcss.js", "application/javascript; charset=utf-8",
       read_file(std::string(KESTRAV_BINARY_DIR) + "/src/generated/page/tailwindcss.js")},
      {"/static/fonts/inter-latin.woff2", "font/woff2",
       source_file(modules + "@fontsource-variable/inter/files/inter-latin-wght-normal.woff2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (int attempt = 0; attempt < 2; ++attempt) {  // a second request gives the same answer
      RawResponse r = request("GET", c.path);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type"), c.content_type);
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.expected_body.size()));
      // Compared inside EXPECT_TRUE so that a mismatch prints a size, where EXPECT_EQ would print
      // two whole scripts or fonts.
      EXPECT_TRUE(r.body == c.expected_body) << "body of " << r.body.size() << " bytes differs";
      for (const char* name : {"Cache-Control", "ETag", "Last-Modified", "Expires"}) {
        EXPECT_FALSE(r.header(name)) << name;
      }
    }
  }
}

TEST_F(PageRoutes, FontsAreWoff2) {
  // Walks the font table itself, so a font added there is covered without a change here. "wOF2" is
  // the signature that opens a WOFF2 file, which catches another format served under the right
  // content type.
  for (const FontFile& font : FONT_FILES()) {
    SCOPED_TRACE(font.path);
    RawResponse r = request("GET", font.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "font/woff2");
    EXPECT_EQ(r.body.substr(0, 4), "wOF2");
  }
}

TEST_F(PageRoutes, HeadGivesTheLengthWithoutTheBody) {
  RawResponse r = request("HEAD", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // The length must be the one a GET would announce; the empty body must not turn it into 0.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(source_file("static/index.html").size()));
  EXPECT_TRUE(r.body.empty());
}

TEST_F(PageRoutes, RefusesWhatNoRowHolds) {
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  // Paths match whole and by case: "/Config" and "/config/" both miss the row for "/config". A
  // path without a row gives 404, while a known path asked with another method gives 405.
  const std::vector<Case> cases = {
      {"GET", "/static/client/js/", 404},
      {"GET", "/static/client/js/unknown.js", 404},
      {"GET", "/static/Theme.css", 404},
      {"GET", "/Config", 404},
      {"GET", "/config/", 404},
      {"GET", "/static/fonts/inter-latin.woff2/", 404},
      {"GET", "/static/glyphs/Open%20Sans%20Bold/0-255.pbf", 404},
      {"POST", "/", 405},
      {"POST", "/static/theme.css", 405},
      {"DELETE", "/vendor/pmtiles.js", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(request(c.method, c.path).status, c.status);
  }
}

TEST(PageTables, ScriptsAreTheDocumentsScriptsInItsOrder) {
  const std::string document = source_file("static/index.html");
  // The raw string needs its own delimiter because the pattern contains a parenthesis followed by
  // a quote, which would end a plain one. Group 1 is the path. Only tags written exactly this way
  // match, so a listed script whose tag gains an attribute shows up as a count mismatch.
  const std::regex tag(R"re(<script src="(/static/client/js/[^"]+)"></script>)re");
  std::vector<std::string> in_document;
  // The iterator keeps references into the text and the pattern, so both are named objects that
  // outlive the loop. A default-made iterator marks the end.
  for (std::sregex_iterator it(document.begin(), document.end(), tag), end; it != end; ++it) {
    in_document.push_back((*it)[1].str());
  }
  // Must stop the test on a mismatch, since the loop uses one index for both lists and would read
  // past the end of a shorter table.
  ASSERT_EQ(in_document.size(), CLIENT_SCRIPTS().size());
  for (std::size_t i = 0; i < in_document.size(); ++i) {
    SCOPED_TRACE(in_document[i]);
    EXPECT_EQ(CLIENT_SCRIPTS()[i].path, in_document[i]);
    EXPECT_EQ(CLIENT_SCRIPTS()[i].content_type, "application/javascript; charset=utf-8");
  }
}

TEST(PageTables, AnswersReferToTheCompiledInBytes) {
  boost::asio::io_context io;
  // The router is called directly because a socket shows only bytes, not whether the response
  // refers to them or holds a copy.
  Router router(page_routes());
  // Each pair is a route and the name of its file in the embedded table. The two differ by more
  // than the leading slash: fonts are stored under "fonts/" without "static/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "static/index.html"},
      {"/static/client/js/map.js", "static/client/js/map.js"},
      {"/vendor/maplibre-gl.js", "vendor/maplibre-gl.js"},
      {"/static/fonts/space-grotesk-latin.woff2", "fonts/space-grotesk-latin.woff2"},
  };
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    const std::optional<std::string_view> compiled_in = embedded_file(name);
    ASSERT_TRUE(compiled_in);
    for (int attempt = 0; attempt < 2; ++attempt) {
      HttpRequest request;
      request.method = "GET";
      request.target = path;
      request.path = path;
      request.headers = {{"Host", "127.0.0.1:8080"}};
      // co_spawn only queues the coroutine. It runs inside io.run() on this thread, so calling
      // get() before run() would wait forever.
      auto answer = boost::asio::co_spawn(io, router.handle(request), boost::asio::use_future);
      // An io_context that has run out of work stays stopped, and a later run() would return at
      // once. The restart makes the second and following turns work; on the first it changes
      // nothing.
      io.restart();
      io.run();
      HttpResponse response = answer.get();
      ASSERT_FALSE(response.constant_body.empty());
      EXPECT_TRUE(response.body.empty());
      // Compares addresses, not contents: equal bytes at another address would mean that a copy
      // was made.
      EXPECT_EQ(response.constant_body.data(), compiled_in->data());
      EXPECT_EQ(response.constant_body.size(), compiled_in->size());
    }
  }
  // An unknown name gives no value, which callers can tell from a file that is empty.
  EXPECT_FALSE(embedded_file("static/missing.html"));
}

}  // namespace
}  // namespace kestrav
