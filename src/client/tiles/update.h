// The application update check: whether the COP server announces a newer version than this
// program's (its version from the link's "welcome"), where to download it, and the route that
// opens the server's download page in the desktop's default browser. Nothing is downloaded here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/server/http.h"
#include "client/server/router.h"
#include "client/state.h"

namespace kestrav {

// A version number: one unsigned 64-bit value per dot-separated part.
using VersionNumber = std::vector<std::uint64_t>;

// Reads a version text: white space trimmed at both ends, every leading lower-case "v" dropped,
// then parts separated by "." each an optional "+" and one or more decimal digits within 64 bits.
// Nothing when any part is not such a number (empty, letters, a sign "-", above the range).
std::optional<VersionNumber> parse_version(std::string_view text);

// Position by position, the first difference decides; a list that begins the other is the lower.
bool version_lower(const VersionNumber& a, const VersionNumber& b);

// The server's download page: the configured server address without its trailing "/" characters,
// followed by "/telecharger".
std::string update_download_url(const AppState& state);

// Hands an address to the desktop's default handler for web addresses, as one value (never through
// a shell), without waiting for the browser; the error carries the system's text.
using UrlOpener = std::function<Result<void>(const std::string& url)>;
Result<void> open_in_default_browser(const std::string& url);

// GET /api/app-update: {"current","latest","outdated","download_url"}, compact; never fails.
boost::asio::awaitable<HttpResponse> get_app_update(AppState state);
// POST /api/app-update/open: 204 once the download page was handed to the browser, 400 when the
// address is not http:// or https://, 500 when the system could not open it.
boost::asio::awaitable<HttpResponse> open_update_page(AppState state, UrlOpener opener);

// The rows, in table order: GET /api/app-update, POST /api/app-update/open.
std::vector<Route> update_routes(const AppState& state, UrlOpener opener = open_in_default_browser);

}  // namespace kestrav
