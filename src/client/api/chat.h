// The local chat routes: listing the station's chat log and posting a message, which is queued in
// the outbox for the COP server before it enters the log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string_view>
#include <vector>

#include "client/server/http.h"
#include "client/server/router.h"

namespace kestrav {

struct AppState;

// Longest message text, in bytes of UTF-8, once its white space at both ends is removed.
inline constexpr std::size_t kMaxChatTextBytes = 2000;
inline constexpr std::string_view kChatTextRefused = "Message vide ou trop long";

// GET /api/messages: the chat log in its order, as one JSON array.
boost::asio::awaitable<HttpResponse> list_messages(AppState state, HttpRequest& request);
// POST /api/messages: trims the text, stamps the time and this station as sender, queues a
// "send_chat" and only then appends the message to the log; 201 with the message.
boost::asio::awaitable<HttpResponse> post_message(AppState state, HttpRequest& request);

// The rows of the chat routes under "/api/messages" and "/api/v1/messages", bound to the state.
std::vector<Route> chat_routes(const AppState& state);

}  // namespace kestrav
