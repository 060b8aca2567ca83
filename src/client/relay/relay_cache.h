// Answering a relayed GET from the station's copy when the COP server gave no answer: the copy
// stored under the same request key, or for a weather grid the newest grid stored, else a 503.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "client/server/http.h"

namespace kestrav {

class DbPool;

// Weather grids are asked for with changing areas and times: offline, any stored grid beats none.
inline constexpr std::string_view kWeatherGridPrefix = "/api/v1/weather/grid?";

// 200 with the copy's content type, body and its stored_at as x-kestrav-cache; 503 "Cache local
// illisible : {}" when the store fails, 503 "Liaison COP hors ligne et aucune copie locale ({})."
// with failure_text when there is no copy.
boost::asio::awaitable<HttpResponse> serve_from_cache(const DbPool& pool, std::string request_key,
                                                      std::string failure_text);

}  // namespace kestrav
