/*
 * Turns a failed forward into an answer: an exact lookup by key, a wider one for weather grids,
 * then a 200 or a 503 whose text tells a failing store from a missing copy.
 */
#include "client/relay/relay_cache.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "client/relay/forward.h"
#include "client/store.h"

namespace kestrav {

boost::asio::awaitable<HttpResponse> serve_from_cache(const DbPool& pool, std::string request_key,
                                                      std::string failure_text) {
  const bool weather_grid = request_key.starts_with(kWeatherGridPrefix);
  Result<std::optional<RelayCacheRow>> found = co_await cached_relay_answer(pool, request_key);
  // A failed exact lookup ends here: the fallback is for a missing copy, not a failing store.
  if (found.ok() && !found->has_value() && weather_grid) {
    found = co_await latest_relay_answer_like(pool, std::string(kWeatherGridPrefix));
  }
  if (!found.ok()) {
    co_return relay_unavailable("Cache local illisible : " + found.error().chain());
  }
  if (!found->has_value()) {
    co_return relay_unavailable(
        fmt::format("Liaison COP hors ligne et aucune copie locale ({}).", failure_text));
  }
  // Two levels to open, the Result and the optional inside it; both were checked above, so this
  // dereference always finds a row.
  RelayCacheRow& row = **found;
  co_return build_relay_response(200, row.content_type, std::move(row.body), row.stored_at);
}

}  // namespace kestrav
