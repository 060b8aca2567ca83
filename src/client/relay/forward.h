// Forwarding one relayed request to the COP server and the relay's two response builders: the
// server's answer (or the station's copy of one) passed to the page, and the 503 of a relay that
// could not get an answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/server/http.h"

namespace kestrav {

struct OpenSession;

// The COP server's answer to one relayed request, reduced to what the page gets.
struct RelayAnswer {
  int status = 0;
  std::string content_type;  // the answer's Content-Type, or "application/octet-stream"
  std::string body;          // bytes

  bool operator==(const RelayAnswer&) const = default;
};

inline constexpr std::string_view kOctetStream = "application/octet-stream";
// The failure of a relayed request or a replay made before any login.
inline constexpr std::string_view kNoSession = "aucune session ouverte";

// Whether a received header value is kept: visible ASCII and tabs only.
bool is_plain_header_text(std::string_view value);

// Sends one request to the COP server: the method as given, to the session's base URL followed by
// path_and_query (sent exactly as written), with the session's bearer token, the content type when
// given and the body. No other header of the page's request goes along. Any status is an answer;
// the failure is the HTTP client's error when no answer came or its body could not be read.
boost::asio::awaitable<Result<RelayAnswer>> forward_to_server(
    OpenSession session, std::string method, std::string path_and_query,
    std::optional<std::string> content_type, std::string body);

// The response to the page: status, body and content type, plus the cache stamp x-kestrav-cache
// when given. A content type or stamp that a header cannot carry (a control byte other than tab)
// gives "application/octet-stream" and no stamp respectively.
HttpResponse build_relay_response(int status, std::string_view content_type, std::string body,
                                  std::optional<std::string_view> cache_stamp);

// 503 with the body {"error": message}, compact, in "application/json".
HttpResponse relay_unavailable(std::string_view message);

}  // namespace kestrav
