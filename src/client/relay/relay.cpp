#include "client/relay/relay.h"

#include <algorithm>

namespace kestrav {
namespace {

constexpr std::array<std::string_view, 4> kQueueableMethods = {"POST", "PUT", "DELETE", "PATCH"};
constexpr std::array<std::string_view, 4> kQueueablePrefixes = {
    "/api/v1/missions", "/api/v1/zones", "/api/v1/landmarks", "/api/v1/photos/"};
// Computations on the server's side: nothing to keep for later.
constexpr std::array<std::string_view, 2> kNeverQueuedPrefixes = {"/api/v1/missions/preview",
                                                                  "/api/v1/missions/briefing"};

// A "." or ".." segment, or a backslash that some servers read as "/", would let the server or a
// proxy on the way resolve the path outside the relayed families while it carries the bearer
// token. The check runs on the decoded path, so "%2e%2e" and "..%2f" are caught as well.
bool leaves_relayed_families(std::string_view raw_path) {
  const std::string path = percent_decode(raw_path);
  if (path.find('\\') != std::string::npos) return true;
  std::string_view rest = path;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string request_key(const HttpRequest& request) {
  std::string key = request.path.empty() ? std::string("/") : request.path;
  if (request.target.find('?') != std::string::npos) {
    key += '?';
    key += request.query;
  }
  return key;
}

std::optional<std::string> relay_content_type(const HttpRequest& request) {
  std::optional<std::string_view> value = request.header("Content-Type");
  if (!value) return std::nullopt;
  const bool plain = std::all_of(value->begin(), value->end(),
                                 [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
  if (!plain) return std::nullopt;
  return std::string(*value);
}

bool is_queueable(std::string_view method, std::string_view request_key) {
  if (std::find(kQueueableMethods.begin(), kQueueableMethods.end(), method) ==
      kQueueableMethods.end()) {
    return false;
  }
  const auto starts = [request_key](std::string_view prefix) {
    return request_key.starts_with(prefix);
  };
  const bool family = std::any_of(kQueueablePrefixes.begin(), kQueueablePrefixes.end(), starts) ||
                      (request_key.starts_with("/api/v1/tracks/") &&
                       request_key.find("/photos") != std::string_view::npos);
  return family && std::none_of(kNeverQueuedPrefixes.begin(), kNeverQueuedPrefixes.end(), starts);
}

std::optional<HttpResponse> relay_refusal(const HttpRequest& request) {
  if (leaves_relayed_families(request.path)) return empty(404);
  // A TRACE would come back with the request as the server received it, bearer token included;
  // CONNECT asks for a tunnel, which the relay is not.
  if (request.method == "TRACE" || request.method == "CONNECT") {
    HttpResponse refused = empty(405);
    refused.headers.emplace_back("Allow", "GET,HEAD,POST,PUT,DELETE,PATCH,OPTIONS");
    return refused;
  }
  return std::nullopt;
}

}  // namespace kestrav
