/*
 * Serves the station's chat log over HTTP and accepts new messages. A post is parsed, trimmed,
 * stamped with time and sender, queued in the outbox and only then added to the shared log, so a
 * refusal at one step leaves the later ones undone. Listing works on a snapshot of that same log.
 */
#include "client/api/chat.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "client/api/tracks.h"
#include "client/state.h"
#include "client/store.h"
#include "records/chat.h"
#include "records/client_message.h"

namespace kestrav {
namespace {

constexpr std::string_view kTarget = "kestrav_client::handlers";

}  // namespace

boost::asio::awaitable<HttpResponse> list_messages(AppState state, HttpRequest& request) {
  (void)request;
  // The snapshot lets the JSON be built without holding the log's lock; messages posted meanwhile
  // appear in the next listing.
  ChatLog messages = state.chat_log->snapshot();
  std::string body = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Commas go before every element but the first: an empty log gives "[]", two messages "[a,b]".
    if (i > 0) body += ',';
    write_chat_message(messages[i], body);
  }
  body += ']';
  co_return json_response(std::move(body));
}

boost::asio::awaitable<HttpResponse> post_message(AppState state, HttpRequest& request) {
  Result<ChatMessage, HttpResponse> body =
      read_json_body<ChatMessage>(request, read_chat_message_body);
  if (!body.ok()) co_return std::move(body).error();
  ChatMessage message = std::move(body).value();

  message.text = std::string(trim_white_space(message.text));
  // The limit counts bytes after trimming, not characters: 1000 "é" make 2000 bytes and pass, one
  // more is refused.
  if (message.text.empty() || message.text.size() > kMaxChatTextBytes) {
    co_return text_response(400, std::string(kChatTextRefused));
  }
  message.created_at = UtcTime::now();
  // The sender is this station, under its configured identity, whoever is signed in: a page
  // cannot post in another's name.
  state.client_config->read([&message](const ClientConfig& config) {
    // Both fields are copied in one read, so id and callsign come from the same configuration.
    message.sender_id = config.client_id;
    message.sender_callsign = config.callsign;
  });

  // The outbox row comes first: a message the COP server will never learn of stays out of the log.
  ClientMessage outgoing{clone_chat_message(message)};
  Result<void> queued = co_await queue_outgoing(state.db_pool, *state.outbox_notify, outgoing);
  if (!queued.ok()) {
    log::error(kTarget, "Mise en file du message impossible : {}", queued.error().message());
    co_return text_response(500, std::string(kLocalStoreError));
  }
  // Posts can overlap while queuing, so log order may differ from created_at order.
  state.chat_log->write([&](ChatLog& log) { log.push_back(clone_chat_message(message)); });
  co_return json_response(201, chat_message_to_json(message));
}

std::vector<Route> chat_routes(const AppState& state) {
  std::vector<Route> rows;
  for (std::string path : {"/api/messages", "/api/v1/messages"}) {
    rows.push_back(route("GET", path, [state](HttpRequest& request) {
      return list_messages(clone_app_state(state), request);
    }));
    rows.push_back(route("POST", path, [state](HttpRequest& request) {
      return post_message(clone_app_state(state), request);
    }));
  }
  return rows;
}

}  // namespace kestrav
