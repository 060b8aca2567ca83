// The operator page and every file it loads, served from bytes compiled into the program: the
// document on "/" and "/config", its theme, three fonts, the four library files and the thirty
// client scripts. Each answer refers to the constant bytes; nothing is read from disk or copied.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <vector>

#include "client/server/http.h"
#include "client/server/router.h"

namespace kestrav {

// One served file: its exact route path, the Content-Type sent with it, and its bytes.
struct StaticAsset {
  std::string_view path;
  std::string_view content_type;
  std::string_view body;
};

// One font: route path and bytes (always "font/woff2").
struct FontFile {
  std::string_view path;
  std::string_view body;
};

inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kCssContentType = "text/css; charset=utf-8";
inline constexpr std::string_view kJavaScriptContentType = "application/javascript; charset=utf-8";
inline constexpr std::string_view kFontContentType = "font/woff2";

// The client scripts in the order the page loads them.
const std::array<StaticAsset, 30>& CLIENT_SCRIPTS();
// The page's open-source libraries: Tailwind CSS, MapLibre GL JS with its stylesheet, PMTiles.
const std::array<StaticAsset, 4>& VENDOR_ASSETS();
const std::array<FontFile, 3>& FONT_FILES();

// GET "/" and "/config": the page document.
boost::asio::awaitable<HttpResponse> index_page(HttpRequest& request);
// GET "/static/theme.css".
boost::asio::awaitable<HttpResponse> theme_css(HttpRequest& request);
// GET "/static/theme.config.js".
boost::asio::awaitable<HttpResponse> theme_config_js(HttpRequest& request);
// The handler of one font row.
Handler font_file(const FontFile& font);
// The handler of one library or script row.
Handler static_asset(const StaticAsset& asset);

// The page's route rows: the libraries, the scripts, the fonts, the theme, then the document.
std::vector<Route> page_routes();

}  // namespace kestrav
