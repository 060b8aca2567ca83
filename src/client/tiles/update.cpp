/*
 * Tells the page whether the server runs a newer version than this client, and opens the download
 * page in the browser on request. The server's version is read from the shared sync status and the
 * address is built from the configuration, so neither route takes anything from the request.
 * Version texts become lists of numbers before they are compared. The function that opens an
 * address is passed in by the caller, so the route does not depend on the desktop.
 */
#include "client/tiles/update.h"

#include <gio/gio.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "client/api/settings.h"
#include "client/blocking_work.h"

namespace kestrav {
namespace {

// Handing an address to the desktop may wait on other processes.
boost::asio::thread_pool& opener_pool() {
  // One thread, so addresses are opened one after another.
  static boost::asio::thread_pool pool(1);
  return pool;
}

constexpr std::string_view kUpdateTarget = "kestrav_client::update";

std::optional<std::uint64_t> parse_version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty() ||
      !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Only digits are left, so this refuses a part too large for 64 bits.
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

// " v1.4.10 " gives 1, 4, 10. Each part must be a plain number, so "1.4.0-beta" fails on "0-beta",
// and "1..4" or "1." fails on an empty part.
std::optional<VersionNumber> parse_version(std::string_view text) {
  text = trim_white_space(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  VersionNumber parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    std::optional<std::uint64_t> value = parse_version_part(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts.push_back(*value);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool version_lower(const VersionNumber& a, const VersionNumber& b) {
  // Parts compare as numbers from the left, so 1.9 is lower than 1.10. A list that is the start of
  // a longer one is the lower: 1.4 is below 1.4.0.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::string update_download_url(const AppState& state) {
  // The lambda returns a copy, so the trimming below does not touch the shared configuration.
  // Trailing slashes are removed so that the appended path starts with exactly one.
  std::string url = state.client_config->read([](const ClientConfig& c) { return c.server_url; });
  while (url.ends_with('/')) url.pop_back();
  url += "/telecharger";
  return url;
}

Result<void> open_in_default_browser(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  Error failure(error != nullptr ? error->message : "échec sans message");
  // Frees the error and accepts that none was set; it comes after the message has been read, since
  // the text belongs to the error.
  g_clear_error(&error);
  return failure;
}

boost::asio::awaitable<HttpResponse> get_app_update(AppState state) {
  const std::optional<std::string> latest =
      state.sync_status->read([](const SyncStatus& s) { return s.server_version; });
  bool outdated = false;
  if (latest) {
    const std::optional<VersionNumber> current_number = parse_version(kClientVersion);
    const std::optional<VersionNumber> latest_number = parse_version(*latest);
    // When either version cannot be read the answer is false, so an odd version text never
    // announces an update. It is false as well while no server version is known, and "latest" is
    // then null.
    outdated = current_number && latest_number && version_lower(*current_number, *latest_number);
  }
  const std::string download_url = update_download_url(state);

  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("current");
  w.string(kClientVersion);
  w.key("latest");
  if (latest) {
    w.string(*latest);
  } else {
    w.null();
  }
  w.key("outdated");
  w.boolean(outdated);
  w.key("download_url");
  w.string(download_url);
  w.end_object();
  co_return json_response(std::move(out));
}

boost::asio::awaitable<HttpResponse> open_update_page(AppState state, UrlOpener opener) {
  // Only a web address made from the configuration reaches the system, never request text.
  std::string url = update_download_url(state);
  // The test is case-sensitive and also stops an empty server URL, which would leave just
  // "/telecharger".
  if (!url.starts_with("https://") && !url.starts_with("http://")) co_return empty(400);
  // The job is a named local: GCC 12 mishandles lambda temporaries inside a co_await expression.
  auto job = [opener = std::move(opener), url = std::move(url)] { return opener(url); };
  // Handing an address to the desktop may talk to other processes: kept off the runtime's threads.
  Result<void> opened = co_await run_blocking(opener_pool(), std::move(job));
  if (!opened.ok()) {
    log::warn(kUpdateTarget, "Ouverture du navigateur impossible : {}", opened.error().message());
    co_return empty(500);
  }
  co_return empty(204);
}

std::vector<Route> update_routes(const AppState& state, UrlOpener opener) {
  std::vector<Route> rows;
  rows.push_back(route("GET", "/api/app-update",
                       [state](HttpRequest&) { return get_app_update(clone_app_state(state)); }));
  // The opener is copied for each request, and that copy moves on into the job, so the row can be
  // used again.
  rows.push_back(route("POST", "/api/app-update/open", [state, opener](HttpRequest&) {
    return open_update_page(clone_app_state(state), opener);
  }));
  return rows;
}

}  // namespace kestrav
