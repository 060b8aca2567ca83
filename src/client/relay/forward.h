// Forwarding one relayed request to the COP server and the relay's two response builders: the
// server's answer (or the station's copy of one) passed to the page, and the 503 of a relay that
// could not get an answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/server/http.h"

namespace kestrav {

// The COP server's answer to one relayed request, reduced to what the page gets.
struct RelayAnswer {
  int status = 0;
  std::string content_type;  // the answer's Content-Type, or "application/octet-stream"
  std::string body;          // bytes

  bool operator==(const RelayAnswer&) const = default;
};

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The response to the page: status, body and content type, plus the cache stamp x-kestrav-cache
// when given. A content type or stamp that a header cannot carry (a control byte other than tab)
// gives "application/octet-stream" and no stamp respectively.
HttpResponse build_relay_response(int status, std::string_view content_type, std::string body,
                                  std::optional<std::string_view> cache_stamp);

// 503 with the body {"error": message}, compact, in "application/json".
HttpResponse relay_unavailable(std::string_view message);

}  // namespace kestrav
