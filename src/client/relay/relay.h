// The relay of the COP server's routes under /api/v1: the thirteen route patterns, what a request
// hands on (its key, content type and body), which writes are kept when the server cannot be
// reached, the paths and methods that are never forwarded, the reads on their way to the server
// that a same read waits for, and the handler that forwards, answers from the station's copy or
// keeps the write for later.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/server/http.h"
#include "client/server/router.h"

namespace kestrav {

struct AppState;

// Mounted in this order, every method to the relay, with the larger body limit.
inline constexpr std::array<std::string_view, 13> relay_paths = {
    "/api/v1/tracks/{id}/photos", "/api/v1/tracks/{id}/photos/{photo_id}",
    "/api/v1/photos/{*rest}",     "/api/v1/missions",
    "/api/v1/missions/{*rest}",   "/api/v1/zones",
    "/api/v1/zones/{*rest}",      "/api/v1/landmarks",
    "/api/v1/landmarks/{*rest}",  "/api/v1/weather/{*rest}",
    "/api/v1/profiles",           "/api/v1/bubbles",
    "/api/v1/bubbles/{*rest}",
};

// The path and query as the page sent them, percent-escapes untouched ("/" for an empty path),
// written as they go to the server (request_target_as_sent: raw bytes above 0x7F and "#"
// escaped): the forwarding target, the cache key and the path stored with a kept write, so that
// an answer is kept under the target it answered.
std::string request_key(const HttpRequest& request);

// The request's Content-Type when all of it is visible ASCII or tab; none otherwise.
std::optional<std::string> relay_content_type(const HttpRequest& request);

// Whether a write is kept in the offline queue when it cannot be delivered: POST, PUT, DELETE or
// PATCH on missions (but not their preview and briefing), zones, landmarks and track photos.
bool is_queueable(std::string_view method, std::string_view request_key);

// The answer to a request that must never be forwarded: 404 for a path with a "." or ".." segment
// (also percent-encoded) or a backslash, 405 for TRACE and CONNECT. None for the rest.
std::optional<HttpResponse> relay_refusal(const HttpRequest& request);

// The GETs of one router on their way to the COP server (relay.cpp), so that a same GET asked
// meanwhile waits for that answer instead of crossing the link again.
struct ReadsInFlight;

// One relayed request: forwarded with the open session and answered with the server's status,
// content type and body (a successful GET also copied into relay_cache); when no answer can be
// had, a GET is answered from the station's copy, a queueable write is kept in relay_outbox (202),
// anything else gets a 503. A queueable write first replays the kept writes and is itself kept
// behind any that remain, so it never overtakes them.
//
// A GET whose same request is already on its way (the same session, target, content type and
// body: all that goes to the server) is not sent again: it waits for that answer and, should no
// answer come, is answered from the copy like the first. The shared request keeps the time limit
// of the first asker, which ends before the limit of any later one. A waiter that is cancelled
// leaves the request to the others; the last one to leave ends it. Any other method ends the
// sharing of the reads under way when it is done: a read sent before it may not show it.
boost::asio::awaitable<HttpResponse> relay_request(AppState state,
                                                   std::shared_ptr<ReadsInFlight> reads,
                                                   HttpRequest& request);

// The relay's share of the local router: relay_paths, every method, the relay's body limit, and
// one ReadsInFlight for all its routes.
std::vector<Route> relay_router(const AppState& state);

}  // namespace kestrav
