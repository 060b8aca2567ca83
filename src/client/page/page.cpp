/*
 * Builds the routes that serve the page from bytes held in the program image. page_routes walks
 * three tables, each a function-local static filled on its first call, and turns each row into a
 * GET route whose handler holds views of that row's bytes. Filling a row looks its file up through
 * bytes_of, so a missing one throws out of page_routes before it returns a route. The document and
 * the two theme files are in no table: their handlers look them up when they first run. The
 * answers themselves are all made by file_answer.
 */
#include "client/page/page.h"

#include <stdexcept>
#include <string>

#include "client/page/embedded_files.h"

namespace kestrav {
namespace {

// The bytes of a file that the build compiled in; a missing one is a build fault, found at start.
std::string_view bytes_of(std::string_view name) {
  std::optional<std::string_view> bytes = embedded_file(name);
  // Thrown while a function-local static is being initialised, this leaves the static unset, and
  // the next call tries the look-up again.
  if (!bytes) throw std::logic_error("page file not compiled in: " + std::string(name));
  return *bytes;
}

StaticAsset script(std::string_view path) {
  // The path must begin with kPrefix, which is cut off by length without a comparison; a path
  // shorter than its 18 characters makes substr throw. "/static/client/js/map.js" becomes "map.js"
  // and is looked up as "static/client/js/map.js". The row keeps path as a view, so it has to
  // outlive the table, as the literals below do.
  constexpr std::string_view kPrefix = "/static/client/js/";
  std::string name = "static/client/js/" + std::string(path.substr(kPrefix.size()));
  return {path, kJavaScriptContentType, bytes_of(name)};
}

// 200 with the one Content-Type header and the stored bytes; no caching header, no conditional or
// range handling, so every answer is the whole file.
HttpResponse file_answer(std::string_view content_type, std::string_view body) {
  HttpResponse response;
  response.headers.emplace_back("Content-Type", std::string(content_type));
  // Only a view is stored, so body must refer to bytes that outlive the sending of the response.
  response.constant_body = body;
  return response;
}

// The parameters are copied into the coroutine's frame, so the answer never refers to the
// handler object that started it.
boost::asio::awaitable<HttpResponse> answer_file(std::string_view content_type,
                                                 std::string_view body) {
  co_return file_answer(content_type, body);
}

}  // namespace

const std::array<StaticAsset, 30>& CLIENT_SCRIPTS() {
  // The row count is part of the type, here and in page.h: a thirty-first row does not compile,
  // while removing one without lowering 30 leaves an empty last row that page_routes would
  // register under an empty path.
  static const std::array<StaticAsset, 30> scripts = {
      script("/static/client/js/actions.js"),
      script("/static/client/js/offline-relay.js"),
      script("/static/client/js/state.js"),
      script("/static/client/js/map.js"),
      script("/static/client/js/track-radar.js"),
      script("/static/client/js/tracks.js"),
      script("/static/client/js/measure.js"),
      script("/static/client/js/avatar.js"),
      script("/static/client/js/account.js"),
      script("/static/client/js/track-photos.js"),
      script("/static/client/js/zone-geometry.js"),
      script("/static/client/js/zones.js"),
      script("/static/client/js/drawing.js"),
      script("/static/client/js/zones-store.js"),
      script("/static/client/js/mission-api.js"),
      script("/static/client/js/mission-route.js"),
      script("/static/client/js/missions.js"),
      script("/static/client/js/mission-editor.js"),
      script("/static/client/js/mission-waypoints.js"),
      script("/static/client/js/mission-sheet.js"),
      script("/static/client/js/mission-prep.js"),
      script("/static/client/js/mission-display.js"),
      script("/static/client/js/landmarks.js"),
      script("/static/client/js/aerodromes.js"),
      script("/static/client/js/weather-layer.js"),
      script("/static/client/js/weather-ui.js"),
      script("/static/client/js/chat.js"),
      script("/static/client/js/settings.js"),
      script("/static/client/js/ownship.js"),
      script("/static/client/js/update-banner.js"),
  };
  return scripts;
}

const std::array<StaticAsset, 4>& VENDOR_ASSETS() {
  static const std::array<StaticAsset, 4> assets = {
      StaticAsset{"/vendor/tailwindcss.js", kJavaScriptContentType,
                  bytes_of("vendor/tailwindcss.js")},
      StaticAsset{"/vendor/maplibre-gl.js", kJavaScriptContentType,
                  bytes_of("vendor/maplibre-gl.js")},
      StaticAsset{"/vendor/maplibre-gl.css", kCssContentType, bytes_of("vendor/maplibre-gl.css")},
      StaticAsset{"/vendor/pmtiles.js", kJavaScriptContentType, bytes_of("vendor/pmtiles.js")},
  };
  return assets;
}

const std::array<FontFile, 3>& FONT_FILES() {
  // The embedded names lack the "static/" of the route paths, so both are written out instead of
  // deriving one from the other as script does.
  static const std::array<FontFile, 3> fonts = {
      FontFile{"/static/fonts/inter-latin.woff2", bytes_of("fonts/inter-latin.woff2")},
      FontFile{"/static/fonts/jetbrains-mono-latin.woff2",
               bytes_of("fonts/jetbrains-mono-latin.woff2")},
      FontFile{"/static/fonts/space-grotesk-latin.woff2",
               bytes_of("fonts/space-grotesk-latin.woff2")},
  };
  return fonts;
}

boost::asio::awaitable<HttpResponse> index_page(HttpRequest&) {
  // Looked up by the first request that runs this body; later requests reuse the view.
  static const std::string_view document = bytes_of("static/index.html");
  co_return file_answer(kHtmlContentType, document);
}

boost::asio::awaitable<HttpResponse> theme_css(HttpRequest&) {
  static const std::string_view stylesheet = bytes_of("static/theme.css");
  co_return file_answer(kCssContentType, stylesheet);
}

boost::asio::awaitable<HttpResponse> theme_config_js(HttpRequest&) {
  static const std::string_view script = bytes_of("static/theme.config.js");
  co_return file_answer(kJavaScriptContentType, script);
}

Handler font_file(const FontFile& font) {
  // The view is copied out of font, so the handler does not refer to the row once this returns.
  return [body = font.body](HttpRequest&) { return answer_file(kFontContentType, body); };
}

Handler static_asset(const StaticAsset& asset) {
  return [content_type = asset.content_type, body = asset.body](HttpRequest&) {
    return answer_file(content_type, body);
  };
}

std::vector<Route> page_routes() {
  std::vector<Route> routes;
  for (const StaticAsset& asset : VENDOR_ASSETS()) {
    routes.push_back(route("GET", std::string(asset.path), static_asset(asset)));
  }
  for (const StaticAsset& asset : CLIENT_SCRIPTS()) {
    routes.push_back(route("GET", std::string(asset.path), static_asset(asset)));
  }
  for (const FontFile& font : FONT_FILES()) {
    routes.push_back(route("GET", std::string(font.path), font_file(font)));
  }
  // The tables give 4 + 30 + 3 = 37 routes; these four bring the total to 41.
  routes.push_back(route("GET", "/static/theme.config.js", theme_config_js));
  routes.push_back(route("GET", "/static/theme.css", theme_css));
  routes.push_back(route("GET", "/", index_page));
  routes.push_back(route("GET", "/config", index_page));
  return routes;
}

}  // namespace kestrav
