// The HTTP request and response values that route handlers work on, the named replies, and the
// JSON body reading that every POST route shares. Free of Beast types so handler modules build
// fast.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_error.h"

namespace kestrav {

// Header fields in the order received; names keep their received spelling.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "POST", ... as sent (methods are case-sensitive)
  std::string target;  // the request target as sent, query included
  std::string path;    // the path part of the target, still percent-encoded
  std::string query;   // the text after "?", without it; empty when there is none
  HttpHeaders headers;
  std::string body;  // the body bytes; filled by the router before the handler runs
  // Path parameters of the matched route, percent-decoded: {id} gives "id", {*rest} gives "rest".
  std::map<std::string, std::string, std::less<>> params;

  // The first value of the named header (names match without regard to ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The named path parameter; empty when the route has none of that name.
  std::string_view param(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // A body that lives as long as the program (compiled-in data), sent as it stands without a
  // copy; used instead of `body`, which then stays empty.
  std::string_view constant_body = {};

  // A long body written piece by piece while it is sent, in place of `body`: each call appends
  // the next piece to its argument and returns false once it has appended the last one.
  std::function<bool(std::string&)> body_pieces = {};

  // The first value of the named header (names match without regard to ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The bytes sent: constant_body when set, otherwise body.
  std::string_view body_bytes() const { return constant_body.empty() ? body : constant_body; }
};

// Decodes each "%XX"; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

// Splits a request target into its path and its query (the text after "?"). An absolute-form
// target ("http://host/path?q") gives the path after the authority, "/" when there is none.
void split_target(std::string_view target, std::string& path, std::string& query);

// A route handler: runs once per request on the connection's task.
using Handler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// 200 with the JSON text as body, in "application/json".
HttpResponse json_response(std::string json_text);
// The given status with the JSON text as body, in "application/json".
HttpResponse json_response(int status, std::string json_text);
// The given status with a plain text body in "text/plain; charset=utf-8".
HttpResponse text_response(int status, std::string text);
// The given status with no body and no content type.
HttpResponse empty(int status);
// 200 in the given content type with compiled-in bytes as the body, sent without a copy.
HttpResponse constant_response(std::string_view content_type, std::string_view bytes);

// The HTTP server layer's refusal of a body beyond the route's limit (413).
HttpResponse body_too_large();
// The HTTP server layer's refusal of a body that comes too slowly (408).
HttpResponse body_too_slow();
// The HTTP server layer's refusal of a body that could not be received (400).
HttpResponse body_not_received(std::string_view transport_error);

// True when the request's Content-Type is JSON: type "application" with subtype "json" or a
// subtype ending in "+json" (any parameters such as charset allowed).
bool has_json_content_type(const HttpRequest& request);
// The refusal for a JSON body that a record reader refused: 400 for syntax, 422 for data, the
// text prefixed with the member path where reading stopped.
HttpResponse json_body_refusal(const json::JsonError& error);
// The refusal for a request whose content type is not JSON (415).
HttpResponse not_json_content_type();

// Reads the request body as one JSON record with the given reader, refusing as the HTTP server
// layer does: 415 when the content type is not JSON, 400/422 when the reader refuses.
// The reader is any callable `Result<T, json::JsonError>(std::string_view body)`.
template <class T, class Reader>
Result<T, HttpResponse> read_json_body(const HttpRequest& request, Reader&& reader) {
  if (!has_json_content_type(request)) return not_json_content_type();
  Result<T, json::JsonError> read = std::forward<Reader>(reader)(std::string_view(request.body));
  if (!read.ok()) return json_body_refusal(read.error());
  return std::move(read).value();
}

}  // namespace kestrav
