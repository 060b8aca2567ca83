#include "client/relay/forward.h"

#include <algorithm>

#include "client/account.h"

namespace kestrav {
namespace {

// What a header value may carry: no control byte other than tab, no DEL; bytes above 0x7F pass.
bool acceptable_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

}  // namespace

HttpResponse build_relay_response(int status, std::string_view content_type, std::string body,
                                  std::optional<std::string_view> cache_stamp) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back(
      "Content-Type",
      std::string(acceptable_header_value(content_type) ? content_type : kOctetStream));
  if (cache_stamp && acceptable_header_value(*cache_stamp)) {
    response.headers.emplace_back("x-kestrav-cache", std::string(*cache_stamp));
  }
  response.body = std::move(body);
  return response;
}

HttpResponse relay_unavailable(std::string_view message) { return json_error(503, message); }

}  // namespace kestrav
