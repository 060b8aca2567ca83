// The HTTPS client through which every call to the COP server goes: libcurl transfers, all run
// side by side by one thread of their own and awaited, host names looked up by the process's
// look-ups, one total time limit per request, TLS from a TlsConfig, only http and https, no
// redirect followed, proxies from the environment. Also the small URL and status helpers its
// callers share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/server/http.h"

namespace kestrav {

namespace json {
struct JsonError;
}

class TlsConfig;

struct HttpsRequest {
  std::string method = "GET";  // sent as given
  std::string url{};           // absolute http:// or https:// URL
  HttpHeaders headers{};       // sent in this order, besides those libcurl adds (Host, Accept)
  std::optional<std::string> body{};
  // Sends the path exactly as written, dot segments included, instead of normalising it.
  bool path_as_is = false;
};

struct HttpsResponse {
  int status = 0;
  HttpHeaders headers;  // the final answer's header fields, in order
  std::string body;

  // The first value of the named header (names match without regard to ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// A failed request. head_received tells a request that got no answer at all (name, connection,
// TLS, time limit before the answer's head) from an answer whose body could not be read; status
// is then the answer's status.
struct HttpsFailure {
  Error error;
  bool head_received = false;
  int status = 0;
};

class HttpsClient {
 public:
  struct Impl;

  // A client whose connections use tls and whose every request is limited to total_limit, from
  // its arrival (the host name's look-up included) until the answer's body is in. No request
  // waits for another.
  HttpsClient(std::shared_ptr<const TlsConfig> tls, std::chrono::milliseconds total_limit);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Sends the request and gives the whole answer, whatever its status. Cancelling the awaiting
  // task aborts the transfer and the await then completes. Pass a named
  // request (std::move(request)): g++ 12 destroys a brace-initialised temporary written inside a
  // co_await expression twice.
  boost::asio::awaitable<Result<HttpsResponse, HttpsFailure>> send(HttpsRequest request);

  std::chrono::milliseconds total_limit() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// build_tls_config() (from the environment) run off the runtime's threads.
boost::asio::awaitable<Result<std::shared_ptr<const TlsConfig>>> load_tls_config();

// Builds a client, or gives libcurl's refusal to start one.
Result<std::shared_ptr<HttpsClient>> make_https_client(std::shared_ptr<const TlsConfig> tls,
                                                       std::chrono::milliseconds total_limit);

// "401 Unauthorized": the code, a blank and its standard reason phrase, or "<unknown status code>"
// for a code that has none.
std::string status_with_reason(int status);

// The HTTPS client's error for an answer body that its reader refused; the reader's message is
// the cause.
Error body_decoding_error(const json::JsonError& error);

// Every byte outside A-Z, a-z, 0-9 and "-._~" as %XX (upper-case hex): the form that carries any
// text as one path segment or one query value.
std::string percent_encode_component(std::string_view text);

// Every byte that a path segment may not hold as it is (RFC 3986 pchar: A-Z, a-z, 0-9, "-._~",
// "!$&'()*+,;=", ":" and "@" stay) as %XX: the text travels as one path segment, written as
// close to itself as a segment allows ("+10" stays "+10"; "/", "?", "#" and "%" are escaped).
std::string percent_encode_segment(std::string_view text);

// A path and query as the HTTP client sends them in a request target: bytes above 0x7F (which it
// would percent-encode on its own) and "#" (which would end the target there) as %XX, every
// other byte as it is.
std::string request_target_as_sent(std::string_view path_and_query);

// The text with every trailing "/" removed.
std::string_view without_trailing_slashes(std::string_view url);

}  // namespace kestrav
