#include "client/server/guard.h"

#include <array>
#include <string>
#include <string_view>

namespace kestrav {

namespace {

// The names under which the web view reaches this machine's loopback listener.
constexpr std::array<std::string_view, 3> kLocalHostNames = {"127.0.0.1", "localhost", "[::1]"};
constexpr std::string_view kOriginPrefix = "http://";
constexpr std::string_view kHostRefusal = "Hôte non local refusé.";
constexpr std::string_view kOriginRefusal = "Origine étrangère refusée.";

// A header counts only as visible ASCII or tab; any other byte makes it count as absent, the
// same as a missing header.
std::optional<std::string_view> header_text(const HttpRequest& request, std::string_view name) {
  std::optional<std::string_view> value = request.header(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return value;
}

// The Host text without its port: only the last colon is examined, and it is cut only when it
// is not the first character and only digits (or nothing) follow it, so "[::1]" stays whole.
std::string_view host_name(std::string_view host) {
  std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return host;
  for (char c : host.substr(colon + 1)) {
    if (c < '0' || c > '9') return host;
  }
  return host.substr(0, colon);
}

bool is_local_host_name(std::string_view name) {
  for (std::string_view local : kLocalHostNames) {
    if (name == local) return true;
  }
  return false;
}

HttpResponse refusal(std::string_view text) { return text_response(403, std::string(text)); }

}  // namespace

std::optional<HttpResponse> local_origin_refusal(const HttpRequest& request) {
  std::optional<std::string_view> host = header_text(request, "Host");
  if (host && !is_local_host_name(host_name(*host))) return refusal(kHostRefusal);

  std::optional<std::string_view> origin = header_text(request, "Origin");
  if (origin) {
    // The page's own origin repeats the Host value exactly, port included.
    if (!host) return refusal(kOriginRefusal);
    if (origin->size() != kOriginPrefix.size() + host->size() ||
        !origin->starts_with(kOriginPrefix) || origin->substr(kOriginPrefix.size()) != *host) {
      return refusal(kOriginRefusal);
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<HttpResponse> local_origin_guard(HttpRequest& request,
                                                        const NextHandler& next) {
  if (std::optional<HttpResponse> refused = local_origin_refusal(request)) co_return *refused;
  co_return co_await next(request);
}

}  // namespace kestrav
