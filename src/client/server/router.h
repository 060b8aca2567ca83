// The local router: the table of routes (method, path pattern, handler, body limit), path
// matching with parameters and wildcards, the 404/405 answers, the per-route body limit, and the
// local-origin guard in front of every request. Immutable once built; shared by all connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/server/http.h"

namespace kestrav {

// Body limits: the server layer's default, and the larger one of the routes relayed to the COP
// server (photos and mission attachments travel through them).
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;
inline constexpr std::size_t kRelayBodyLimit = 8'388'608;

// The method filter of a route that takes every method (it never answers 405).
inline constexpr std::string_view kAnyMethod = "*";

// One row of the table. A pattern is made of "/"-separated segments: literals, parameters written
// {name} matching one non-empty segment, and, as the last segment only, a wildcard {*name}
// matching the non-empty rest of the path, slashes included. Rows sharing a pattern form one
// route whose methods are listed in the order the rows were added.
struct Route {
  std::string method;  // "GET", "POST", "DELETE", ... or kAnyMethod
  std::string pattern;
  Handler handler;
  std::size_t body_limit = kDefaultBodyLimit;
};

Route route(std::string method, std::string pattern, Handler handler);
Route any_method_route(std::string pattern, Handler handler);
// Sets the body limit of every row of one group (the relay group takes kRelayBodyLimit).
void set_body_limit(std::vector<Route>& group, std::size_t limit);
// Appends a module's group of rows to the table, keeping their order.
void append_routes(std::vector<Route>& table, std::vector<Route> group);

// The outcome of receiving a request body under a limit.
struct BodyRead {
  enum class Outcome { complete, too_large, too_slow, failed };
  Outcome outcome = Outcome::complete;
  std::string error;  // the transport's text when failed
};

// Receives the request body into `body`, refusing more than `limit` bytes (a declared length over
// the limit is refused before any byte is read) and a body that comes too slowly. Supplied by the
// connection.
using BodyReader =
    std::function<boost::asio::awaitable<BodyRead>(std::size_t limit, std::string& body)>;

class Router {
 public:
  // Builds the route table. A malformed pattern, two patterns that match the same paths, or a
  // method given twice for one pattern is a programming error: std::invalid_argument.
  explicit Router(std::vector<Route> table);

  // Serves one request whose header has been read: guard, matching, 404/405, path parameters,
  // body (through read_body, with the route's limit), handler; HEAD answers without a body.
  boost::asio::awaitable<HttpResponse> handle(HttpRequest& request,
                                              const BodyReader& read_body) const;
  // The same for a request whose body is already in request.body.
  boost::asio::awaitable<HttpResponse> handle(HttpRequest& request) const;

 private:
  struct Table;
  std::shared_ptr<const Table> table_;
};

}  // namespace kestrav
