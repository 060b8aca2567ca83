/*
 * Turns a list of route rows into a fixed table and answers requests from it. The constructor
 * compiles each pattern into segments, groups the rows by shape and throws on a conflict, so
 * matching can rely on a consistent table. Router::handle sends the request through the guard to
 * Table::serve, which matches the raw path, picks the method, decodes the parameters, reads the
 * body and then runs the handler; a step that fails answers at once and the later ones do not run.
 * On the way back a HEAD answer loses its body. Nothing writes to the table after construction, so
 * requests share it without a lock.
 */
#include "client/server/router.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/text.h"
#include "client/server/guard.h"

namespace kestrav {

namespace {

// Ordered so that a smaller kind wins at the same place: a literal over a parameter, a parameter
// over a wildcard.
enum class SegmentKind { literal = 0, parameter = 1, wildcard = 2 };

struct Segment {
  SegmentKind kind;
  std::string text;  // the literal, or the parameter's name
};

struct MethodEntry {
  std::string method;
  Handler handler;
  std::size_t body_limit;
};

// The segments of a path or pattern after its leading "/": "/" gives one empty segment, and a
// trailing "/" gives a final empty segment, so "/api/tracks/" never matches "/api/tracks".
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  // The path must begin with "/"; both callers check this first, since removing a prefix from an
  // empty view is undefined. The segments are views into the caller's text, and "/a//b" gives "a",
  // "", "b".
  path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

std::vector<Segment> compile_pattern(const std::string& pattern) {
  if (!pattern.starts_with('/')) {
    throw std::invalid_argument("route pattern must start with /: " + pattern);
  }
  std::vector<Segment> segments;
  std::vector<std::string_view> parts = split_segments(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.starts_with('{') && part.ends_with('}')) {
      std::string_view name = part.substr(1, part.size() - 2);
      SegmentKind kind = SegmentKind::parameter;
      if (name.starts_with('*')) {
        // A wildcard swallows the rest of the path, so a segment after it could never be reached.
        if (i + 1 != parts.size()) {
          throw std::invalid_argument("wildcard must be the last segment: " + pattern);
        }
        kind = SegmentKind::wildcard;
        name.remove_prefix(1);
      }
      if (name.empty()) throw std::invalid_argument("unnamed path parameter: " + pattern);
      segments.push_back({kind, std::string(name)});
    } else {
      // A literal therefore never holds a brace, which keeps shape_of from confusing it with its
      // own "{}" and "{*}" marks.
      if (part.find_first_of("{}") != std::string_view::npos) {
        throw std::invalid_argument("malformed path parameter: " + pattern);
      }
      segments.push_back({SegmentKind::literal, std::string(part)});
    }
  }
  return segments;
}

// Two patterns with the same shape match the same paths whatever their parameter names.
std::string shape_of(const std::vector<Segment>& segments) {
  std::string shape;
  for (const Segment& s : segments) {
    shape += '/';
    switch (s.kind) {
      case SegmentKind::literal:
        shape += s.text;
        break;
      case SegmentKind::parameter:
        shape += "{}";
        break;
      case SegmentKind::wildcard:
        shape += "{*}";
        break;
    }
  }
  return shape;
}

}  // namespace

struct Router::Table {
  struct PathRoute {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<MethodEntry> methods;  // in the order added
    std::string allow;                 // the Allow header of the 405 answer
  };
  // Both members borrow: the route from the table, the raw values from the path given to match.
  // The request's path must stay unchanged until the values have been decoded.
  struct Match {
    const PathRoute* route = nullptr;
    std::vector<std::pair<std::string, std::string_view>> raw_params;
  };

  std::vector<PathRoute> routes;

  // Matches the raw (still percent-encoded) path. When several patterns match, the one with a
  // literal at the first place where they differ wins, then a parameter over a wildcard.
  std::optional<Match> match(std::string_view path) const {
    if (!path.starts_with('/')) return std::nullopt;
    std::vector<std::string_view> parts = split_segments(path);
    std::optional<Match> best;
    std::vector<SegmentKind> best_rank;
    for (const PathRoute& candidate : routes) {
      Match m{&candidate, {}};
      std::vector<SegmentKind> rank;
      if (!match_one(candidate, path, parts, m, rank)) continue;
      // Ranks compare place by place, the smaller kind winning. For "/a/b", pattern "/a/b" has
      // rank (0, 0), "/a/{x}" (0, 1) and "/{*r}" (2), so they win in that order whatever order
      // they were added in. A tie would need two patterns of the same shape, which the constructor
      // refuses.
      if (!best || rank < best_rank) {
        best = std::move(m);
        best_rank = std::move(rank);
      }
    }
    return best;
  }

  // On false, m and rank may hold entries from the segments that did match, so the caller starts
  // each candidate with fresh ones.
  static bool match_one(const PathRoute& candidate, std::string_view path,
                        const std::vector<std::string_view>& parts, Match& m,
                        std::vector<SegmentKind>& rank) {
    const std::vector<Segment>& segments = candidate.segments;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Segment& s = segments[i];
      rank.push_back(s.kind);
      if (s.kind == SegmentKind::wildcard) {
        if (i >= parts.size()) return false;
        // The rest of the path from this segment on, slashes included.
        std::string_view rest =
            path.substr(static_cast<std::size_t>(parts[i].data() - path.data()));
        if (rest.empty()) return false;
        m.raw_params.emplace_back(s.text, rest);
        return true;
      }
      if (i >= parts.size()) return false;
      if (s.kind == SegmentKind::literal) {
        if (parts[i] != s.text) return false;
      } else {
        if (parts[i].empty()) return false;
        m.raw_params.emplace_back(s.text, parts[i]);
      }
    }
    // A path with more segments than the pattern gets through the loop and is refused here.
    return parts.size() == segments.size();
  }

  boost::asio::awaitable<HttpResponse> serve(HttpRequest& request,
                                             const BodyReader& read_body) const {
    std::optional<Match> found = match(request.path);
    if (!found) co_return empty(404);
    const PathRoute& path_route = *found->route;

    // An exact method comes first, then GET standing in for HEAD, then the any-method row, so a
    // specific row wins over "*" on the same pattern.
    const MethodEntry* entry = find_method(path_route, request.method);
    if (!entry && request.method == "HEAD") entry = find_method(path_route, "GET");
    if (!entry) entry = find_method(path_route, kAnyMethod);
    if (!entry) {
      HttpResponse not_allowed = empty(405);
      not_allowed.headers.emplace_back("Allow", path_route.allow);
      co_return not_allowed;
    }

    request.params.clear();
    for (const auto& [name, raw] : found->raw_params) {
      // Decoding after matching keeps an encoded slash inside its parameter: "a%2Fb" is one
      // segment and reaches the handler as "a/b". Literals are compared undecoded.
      std::string value = percent_decode(raw);
      if (!is_valid_utf8(value)) {
        co_return text_response(400, "Invalid URL: path parameter `" + name +
                                         "` is not valid UTF-8 once percent-decoded");
      }
      request.params.emplace(name, std::move(value));
    }

    // The body is read last because its limit belongs to the chosen method entry, and a 404, 405
    // or bad parameter is answered without reading it.
    BodyRead body = co_await read_body(entry->body_limit, request.body);
    if (body.outcome == BodyRead::Outcome::too_large) co_return body_too_large();
    if (body.outcome == BodyRead::Outcome::too_slow) co_return body_too_slow();
    if (body.outcome == BodyRead::Outcome::failed) co_return body_not_received(body.error);

    co_return co_await entry->handler(request);
  }

  static const MethodEntry* find_method(const PathRoute& route, std::string_view method) {
    for (const MethodEntry& e : route.methods) {
      if (e.method == method) return &e;
    }
    return nullptr;
  }
};

Route route(std::string method, std::string pattern, Handler handler) {
  return Route{std::move(method), std::move(pattern), std::move(handler), kDefaultBodyLimit};
}

Route any_method_route(std::string pattern, Handler handler) {
  return route(std::string(kAnyMethod), std::move(pattern), std::move(handler));
}

// Overwrites the limit of every row given, so it belongs before append_routes, while the group is
// still apart from the rest of the table.
void set_body_limit(std::vector<Route>& group, std::size_t limit) {
  for (Route& r : group) r.body_limit = limit;
}

void append_routes(std::vector<Route>& table, std::vector<Route> group) {
  for (Route& r : group) table.push_back(std::move(r));
}

Router::Router(std::vector<Route> rows) {
  auto table = std::make_shared<Table>();
  for (Route& row : rows) {
    // Refusing an empty handler here keeps serve from calling an empty std::function, which would
    // throw in the middle of a request.
    if (!row.handler) throw std::invalid_argument("route without handler: " + row.pattern);
    std::vector<Segment> segments = compile_pattern(row.pattern);
    // Taken before the segments are moved into the table below.
    std::string shape = shape_of(segments);
    auto same_shape =
        std::find_if(table->routes.begin(), table->routes.end(),
                     [&](const Table::PathRoute& r) { return shape_of(r.segments) == shape; });
    if (same_shape == table->routes.end()) {
      table->routes.push_back({row.pattern, std::move(segments), {}, {}});
      // push_back may reallocate the vector, so the iterator is taken again from the new end.
      same_shape = std::prev(table->routes.end());
    } else if (same_shape->pattern != row.pattern) {
      // Rows for one route must spell the pattern alike: "/t/{id}" and "/t/{name}" share the shape
      // "/t/{}" and are refused, as the handlers would expect different parameter names.
      throw std::invalid_argument("patterns " + same_shape->pattern + " and " + row.pattern +
                                  " match the same paths");
    }
    if (Table::find_method(*same_shape, row.method)) {
      throw std::invalid_argument("method " + row.method + " given twice for " + row.pattern);
    }
    same_shape->methods.push_back({std::move(row.method), std::move(row.handler), row.body_limit});
  }
  // Allow lists the methods in the order added, HEAD right after GET (GET also answers HEAD).
  for (Table::PathRoute& r : table->routes) {
    const bool has_get = Table::find_method(r, "GET") != nullptr;
    for (const MethodEntry& e : r.methods) {
      // Rows for GET and POST give "GET,HEAD,POST". A HEAD row beside GET is skipped so that HEAD
      // is not listed twice, and "*" is a filter, not a method name.
      if (e.method == kAnyMethod || (e.method == "HEAD" && has_get)) continue;
      if (!r.allow.empty()) r.allow += ',';
      r.allow += e.method;
      if (e.method == "GET") r.allow += ",HEAD";
    }
  }
  table_ = std::move(table);
}

boost::asio::awaitable<HttpResponse> Router::handle(HttpRequest& request,
                                                    const BodyReader& read_body) const {
  const Table& table = *table_;
  // The lambda borrows the table and read_body; both outlive the call because this coroutine stays
  // suspended until the guard finishes. The Router itself must also outlive the awaited call.
  HttpResponse response = co_await local_origin_guard(
      request, [&table, &read_body](HttpRequest& r) { return table.serve(r, read_body); });
  if (request.method == "HEAD") {
    // Whatever gave the answer (guard, refusal, handler), a HEAD answer carries the status and
    // headers that GET would have had, its length included, and never a body: a body would be
    // read by the client as the start of the next response on the connection.
    if (!response.header("Content-Length")) {
      std::size_t length = response.body_bytes().size();
      std::string piece;
      // A body in pieces has no known size, so it is produced in full and only counted. The piece
      // from the call that returns false is counted too, and the buffer is emptied between calls
      // so that no byte counts twice.
      for (bool more = static_cast<bool>(response.body_pieces); more; piece.clear()) {
        more = response.body_pieces(piece);
        length += piece.size();
      }
      response.headers.emplace_back("Content-Length", std::to_string(length));
    }
    // All three body sources are reset, and only after the length was taken from them; one left
    // set could still be sent.
    response.body.clear();
    response.constant_body = {};
    response.body_pieces = nullptr;
  }
  co_return response;
}

boost::asio::awaitable<HttpResponse> Router::handle(HttpRequest& request) const {
  BodyReader body_in_hand = [](std::size_t limit,
                               std::string& body) -> boost::asio::awaitable<BodyRead> {
    // The body is already in memory, so the route's limit is tested on its size; a body of exactly
    // the limit is accepted.
    if (body.size() > limit) co_return BodyRead{BodyRead::Outcome::too_large, {}};
    co_return BodyRead{};
  };
  co_return co_await handle(request, body_in_hand);
}

}  // namespace kestrav
