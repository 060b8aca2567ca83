// The local-origin guard: refuses, before any route runs, a request that names a host other than
// the local machine or that comes from a page of another origin than the station's own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>

#include "client/server/http.h"

namespace kestrav {

// The rest of the chain after the guard: route matching, body reading, the handler.
using NextHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

// The guard's refusal for this request (403 with a French text), or nothing when it may go on.
// Reads only the Host and Origin headers; never the body.
std::optional<HttpResponse> local_origin_refusal(const HttpRequest& request);

// Runs `next` for an admitted request and returns its response unchanged; otherwise the refusal.
boost::asio::awaitable<HttpResponse> local_origin_guard(HttpRequest& request,
                                                        const NextHandler& next);

}  // namespace kestrav
