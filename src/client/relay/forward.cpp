/*
 * Carries one request to the COP server and shapes what goes back to the page. forward_to_server
 * reduces the server's response to a RelayAnswer, and build_relay_response makes the page's
 * response from such parts. Header values are checked on both sides, more strictly on receipt,
 * where bytes above 0x7E are refused too.
 */
#include "client/relay/forward.h"

#include <algorithm>

#include "client/account.h"
#include "client/net/https_client.h"
#include "client/state.h"

namespace kestrav {
namespace {

// What a header value may carry: no control byte other than tab, no DEL; bytes above 0x7F pass.
bool acceptable_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, 0xE9 would be -23 and count as a control byte; as unsigned it is 233
    // and passes.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

}  // namespace

bool is_plain_header_text(std::string_view value) {
  // Bytes above 0x7F fail whether char is signed or not: 0xE9 is either below 0x20 or above 0x7E.
  // An empty value passes.
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// The parameters are taken by value, so they live in the coroutine's frame across the wait.
boost::asio::awaitable<Result<RelayAnswer>> forward_to_server(
    OpenSession session, std::string method, std::string path_and_query,
    std::optional<std::string> content_type, std::string body) {
  HttpsRequest request;
  request.method = std::move(method);
  // Joined as plain text: path_and_query has to bring its own leading "/".
  request.url = session.base_url + path_and_query;
  // The path reaches the server as the page wrote it, never normalised on the way (the relay has
  // refused dot segments before).
  request.path_as_is = true;
  request.headers.emplace_back("Authorization", "Bearer " + session.token);
  if (content_type) request.headers.emplace_back("Content-Type", std::move(*content_type));
  if (!body.empty()) request.body = std::move(body);
  Result<HttpsResponse, HttpsFailure> sent = co_await session.http->send(std::move(request));
  if (!sent.ok()) co_return std::move(sent).error().error;
  HttpsResponse& response = *sent;
  std::optional<std::string_view> type = response.header("Content-Type");
  RelayAnswer answer;
  answer.status = response.status;
  // A missing type and one with unfit bytes both fall back to kOctetStream. The text is copied, so
  // the answer does not depend on the response.
  answer.content_type =
      type && is_plain_header_text(*type) ? std::string(*type) : std::string(kOctetStream);
  answer.body = std::move(response.body);
  co_return answer;
}

HttpResponse build_relay_response(int status, std::string_view content_type, std::string body,
                                  std::optional<std::string_view> cache_stamp) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back(
      "Content-Type",
      std::string(acceptable_header_value(content_type) ? content_type : kOctetStream));
  // A line break in the stamp would end the header line early, so such a stamp is left out and the
  // rest is still sent.
  if (cache_stamp && acceptable_header_value(*cache_stamp)) {
    response.headers.emplace_back("x-kestrav-cache", std::string(*cache_stamp));
  }
  response.body = std::move(body);
  return response;
}

HttpResponse relay_unavailable(std::string_view message) { return json_error(503, message); }

}  // namespace kestrav
