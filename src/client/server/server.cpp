#include "client/server/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/text.h"
#include "client/server/sockets.h"

namespace kestrav {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// Room for long request lines and headers; a larger header is refused with 431.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Pause after a failed accept that no closed connection answers (for instance out of file
// descriptors with no idle connection), or while every held connection is busy with a request,
// so the loop does not spin.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// Connections held at most, whatever the open-file limit: far more than local clients need (the
// window's page keeps a handful open, WebKit at most six per host), while the memory of idle
// connections stays in the tens of megabytes.
constexpr std::size_t kMostConnections = 4096;

// How long a closing connection keeps reading what the client still sends (see below).
constexpr auto kLingerTime = std::chrono::seconds(2);

// The pace a request body must keep. The page sends its bodies at once over the loopback, an
// 8 MiB photo as much as a track, so only a stuck or hostile client falls behind; one that drips
// its body would otherwise hold its connection, and a descriptor, for the whole read limit. The
// rule is a reserve of time: the body starts with kBodyReserve, every byte that comes adds
// 1/kMinBodyRate second to it, up to kBodyReserve again, and waiting uses it up. So the first
// bytes may take kBodyReserve to come, the body must then average kMinBodyRate bytes a second
// over any stretch of time longer than the reserve, and a burst buys at most kBodyReserve of
// silence, where an average taken since the start would let a client coast on a burst for as
// long as the read limit. A body that spends its reserve is answered 408; whatever its pace, the
// whole body still comes within kReadTimeout.
constexpr auto kBodyReserve = std::chrono::seconds(5);
constexpr double kMinBodyRate = 1024;  // bytes per second

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

void close_connection(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

// Closes after an answer given while the client may still be sending a body (a refusal or a 413).
// Closing with unread bytes makes the system reset the connection, which can destroy the answer
// before the client reads it; so the send side is shut first and what still arrives is read and
// dropped for a short while, until the client closes too.
net::awaitable<void> close_after_unread_body(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 16 * 1024> discard;
  stream.expires_after(kLingerTime);
  for (;;) {
    auto [read_error, n] = co_await stream.async_read_some(net::buffer(discard), kTuple);
    if (read_error) break;
  }
  stream.socket().close(ignored);
}

// A bare answer to a message that could not be parsed as HTTP; the connection closes after it.
net::awaitable<void> answer_unparsable(beast::tcp_stream& stream, http::status status) {
  http::response<http::empty_body> res{status, 11};
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(kWriteTimeout);
  co_await http::async_write(stream, res, kTuple);
}

// Errors of the HTTP parser about the message itself, as opposed to the connection ending.
bool is_malformed_http(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Sends the answer's pieces as they are written, chunked; an HTTP/1.0 client, which knows no
// chunks, gets the bytes as they come and the end of the connection ends the body.
net::awaitable<beast::error_code> write_pieces(beast::tcp_stream& stream, HttpResponse& answer,
                                               unsigned version, bool keep_alive) {
  http::response<http::buffer_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(answer.status));
  for (auto& [name, value] : answer.headers) res.insert(name, value);
  if (version >= 11) res.chunked(true);
  res.keep_alive(keep_alive);
  res.body().data = nullptr;
  res.body().more = true;
  http::response_serializer<http::buffer_body> serializer(res);
  stream.expires_after(kWriteTimeout);
  auto [header_error, header_bytes] = co_await http::async_write_header(stream, serializer, kTuple);
  if (header_error) co_return header_error;
  std::string piece;
  for (bool more = true; more;) {
    piece.clear();
    more = answer.body_pieces(piece);
    res.body().data = piece.empty() ? nullptr : piece.data();
    res.body().size = piece.size();
    res.body().more = more;
    stream.expires_after(kWriteTimeout);
    auto [error, written] = co_await http::async_write(stream, serializer, kTuple);
    // Every byte of the piece is out and the serializer asks for the next one.
    if (error == http::error::need_buffer) continue;
    if (error) co_return error;
  }
  co_return beast::error_code{};
}

// The connections the server holds. Those waiting for their client (for a request head, for the
// rest of a request body, or for the client to close after an answer that left its body unread)
// are listed in the order they began to wait, a connection reading a body going to the end again
// each time some of it comes: at the bound, the first of them is closed to make room. A
// connection whose request is being answered is never closed here. The accept loop and the
// connections, each on its own strand, share the table under its mutex.
class HeldConnections {
 public:
  struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    // Guarded by the table's mutex.
    bool held = false;
    bool waiting = false;
    std::list<std::shared_ptr<Connection>>::iterator place;
  };

  explicit HeldConnections(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}

  // Takes a new connection in, waiting for its first request head, closing the longest waiting
  // one when the table is full. False, leaving it out, when full with requests under way.
  bool admit(const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<Connection> closed;
    {
      std::lock_guard lock(mutex_);
      if (count_ >= bound_) {
        if (waiting_.empty()) return false;
        closed = drop_oldest_waiting();
      }
      ++count_;
      connection->held = true;
      start_waiting(connection);
    }
    if (closed) close_on_its_strand(closed);
    return true;
  }

  // Takes the connection that has waited longest for its client out of the table, for the caller
  // to close; null when none waits.
  std::shared_ptr<Connection> take_oldest_waiting() {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return nullptr;
    return drop_oldest_waiting();
  }

  // The connection waits for its client; one that already waits keeps its place.
  void await_client(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    if (connection->held && !connection->waiting) start_waiting(connection);
  }

  // Some of the body the connection waits for has come: it goes to the end of the list.
  void heard_from(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    if (!connection->waiting) return;
    stop_waiting(*connection);
    start_waiting(connection);
  }

  // The connection has what it waited for and works on the request; false when it was closed to
  // make room meanwhile.
  bool begin_work(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (!connection.held) return false;
    stop_waiting(connection);
    return true;
  }

  // The connection has ended.
  void release(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (!connection.held) return;
    stop_waiting(connection);
    connection.held = false;
    --count_;
  }

 private:
  void start_waiting(const std::shared_ptr<Connection>& connection) {
    connection->place = waiting_.insert(waiting_.end(), connection);
    connection->waiting = true;
  }

  void stop_waiting(Connection& connection) {
    if (!connection.waiting) return;
    waiting_.erase(connection.place);
    connection.waiting = false;
  }

  std::shared_ptr<Connection> drop_oldest_waiting() {
    std::shared_ptr<Connection> oldest = waiting_.front();
    stop_waiting(*oldest);
    oldest->held = false;
    --count_;
    return oldest;
  }

  // The stream belongs to the connection's strand: it is closed there, which ends the read under
  // way and with it the connection's coroutine.
  static void close_on_its_strand(const std::shared_ptr<Connection>& connection) {
    net::post(connection->stream.get_executor(), [connection] { connection->stream.close(); });
  }

  const std::size_t bound_;
  std::mutex mutex_;
  std::size_t count_ = 0;
  std::list<std::shared_ptr<Connection>> waiting_;
};

using Connection = HeldConnections::Connection;

// Closes a connection taken out of the table; run on its strand, to which its stream belongs.
net::awaitable<void> close_taken(std::shared_ptr<Connection> connection) {
  connection->stream.close();
  co_return;
}

net::awaitable<void> pause_before_accepting() {
  net::steady_timer timer(co_await net::this_coro::executor, kAcceptRetryDelay);
  co_await timer.async_wait(kTuple);
}

HttpRequest request_from_header(const http::request_parser<http::empty_body>& parser) {
  const auto& header = parser.get();
  HttpRequest request;
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  split_target(request.target, request.path, request.query);
  for (const auto& field : header) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

bool expects_continue(const HttpRequest& request, unsigned version) {
  std::optional<std::string_view> expect = request.header("Expect");
  return version >= 11 && expect && equals_ignore_ascii_case(*expect, "100-continue");
}

using Clock = std::chrono::steady_clock;

// When a request body must be whole by, as its pace has it so far (see kBodyReserve).
class BodyPace {
 public:
  explicit BodyPace(Clock::time_point start)
      : read_limit_(start + kReadTimeout), reserve_end_(start + kBodyReserve) {}

  void received(std::size_t bytes, Clock::time_point now) {
    const auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / kMinBodyRate));
    reserve_end_ = std::min(reserve_end_ + earned, now + kBodyReserve);
  }

  Clock::time_point deadline() const { return std::min(reserve_end_, read_limit_); }

 private:
  Clock::time_point read_limit_;
  Clock::time_point reserve_end_;
};

// Reads the rest of a request body at the pace it must keep, the connection going to the end of
// the waiting list each time some of it comes; beast::error::timeout when it falls behind.
net::awaitable<beast::error_code> read_paced_body(const std::shared_ptr<Connection>& connection,
                                                  HeldConnections& held, beast::flat_buffer& buffer,
                                                  http::request_parser<http::string_body>& parser) {
  using namespace net::experimental::awaitable_operators;
  beast::tcp_stream& stream = connection->stream;
  BodyPace pace(Clock::now());
  net::steady_timer deadline(stream.get_executor());
  // The pace ends the read instead of the stream's time-out, which would close the socket before
  // the 408 could be sent.
  stream.expires_never();
  while (!parser.is_done()) {
    deadline.expires_at(pace.deadline());
    auto outcome = co_await (http::async_read_some(stream, buffer, parser, kTuple) ||
                             deadline.async_wait(kTuple));
    if (outcome.index() == 1) co_return beast::error::timeout;
    auto [read_error, bytes] = std::get<0>(outcome);
    if (read_error) co_return read_error;
    if (bytes > 0) {
      pace.received(bytes, Clock::now());
      held.heard_from(connection);
    }
  }
  co_return beast::error_code{};
}

// Writes one answer whose body is already in res.
template <class Body>
net::awaitable<beast::error_code> write_answer(beast::tcp_stream& stream, http::response<Body>& res,
                                               const HttpResponse& answer, unsigned version,
                                               bool keep_alive, bool prepare_length) {
  res.version(version);
  res.result(static_cast<unsigned>(answer.status));
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  if (prepare_length) res.prepare_payload();
  res.keep_alive(keep_alive);
  stream.expires_after(kWriteTimeout);
  auto [write_error, written] = co_await http::async_write(stream, res, kTuple);
  co_return write_error;
}

net::awaitable<void> serve_connection(std::shared_ptr<Connection> connection, Router router,
                                      std::shared_ptr<HeldConnections> held) {
  beast::tcp_stream& stream = connection->stream;
  beast::flat_buffer buffer;
  for (;;) {
    held->await_client(connection);
    http::request_parser<http::empty_body> header_parser;
    // The body limit depends on the route, known only once the header is read.
    header_parser.body_limit(boost::none);
    header_parser.header_limit(kHeaderLimit);
    stream.expires_after(kReadTimeout);
    auto [read_error, header_bytes] =
        co_await http::async_read_header(stream, buffer, header_parser, kTuple);
    if (read_error) {
      // End of stream, reset, time-out or truncated message: the client has gone; just close.
      // A message that is not HTTP gets a bare refusal first.
      if (read_error == http::error::header_limit) {
        co_await answer_unparsable(stream, http::status::request_header_fields_too_large);
      } else if (is_malformed_http(read_error)) {
        co_await answer_unparsable(stream, http::status::bad_request);
      }
      close_connection(stream);
      co_return;
    }
    if (!held->begin_work(*connection)) {
      close_connection(stream);
      co_return;
    }

    const unsigned version = header_parser.get().version();
    const bool client_keep_alive = header_parser.get().keep_alive();
    HttpRequest request = request_from_header(header_parser);

    // Set when the whole request has left the socket, so the next one can be read after it.
    bool body_done = header_parser.is_done();
    std::optional<http::request_parser<http::string_body>> body_parser;
    BodyReader read_body = [&](std::size_t limit, std::string& body) -> net::awaitable<BodyRead> {
      body.clear();
      if (body_done) co_return BodyRead{};
      // A declared length over the limit is refused without reading a byte of it.
      if (auto length = header_parser.content_length(); length && *length > limit) {
        co_return BodyRead{BodyRead::Outcome::too_large, {}};
      }
      if (expects_continue(request, version)) {
        http::response<http::empty_body> go_on{http::status::continue_, version};
        stream.expires_after(kWriteTimeout);
        auto [write_error, unused] = co_await http::async_write(stream, go_on, kTuple);
        if (write_error) co_return BodyRead{BodyRead::Outcome::failed, write_error.message()};
      }
      body_parser.emplace(std::move(header_parser));
      body_parser->body_limit(limit);
      held->await_client(connection);
      const beast::error_code body_error =
          co_await read_paced_body(connection, *held, buffer, *body_parser);
      const bool still_held = held->begin_work(*connection);
      if (body_error == http::error::body_limit)
        co_return BodyRead{BodyRead::Outcome::too_large, {}};
      if (body_error == beast::error::timeout) co_return BodyRead{BodyRead::Outcome::too_slow, {}};
      if (body_error) co_return BodyRead{BodyRead::Outcome::failed, body_error.message()};
      if (!still_held) co_return BodyRead{BodyRead::Outcome::failed, "closed to make room"};
      body = std::move(body_parser->get().body());
      body_done = true;
      co_return BodyRead{};
    };

    HttpResponse answer = co_await router.handle(request, read_body);

    // A body left unread (refused, or not asked for) cannot be skipped safely: close after. A body
    // in pieces to an HTTP/1.0 client ends with the connection.
    const bool keep_alive =
        client_keep_alive && body_done && (version >= 11 || !answer.body_pieces);
    // A HEAD answer keeps the length of the GET answer that the router recorded.
    const bool prepare_length = request.method != "HEAD";
    beast::error_code write_error;
    if (answer.body_pieces) {
      write_error = co_await write_pieces(stream, answer, version, keep_alive);
    } else if (answer.constant_body.empty()) {
      http::response<http::string_body> res;
      res.body() = std::move(answer.body);
      write_error = co_await write_answer(stream, res, answer, version, keep_alive, prepare_length);
    } else {
      http::response<http::span_body<const char>> res;
      res.body() = {answer.constant_body.data(), answer.constant_body.size()};
      write_error = co_await write_answer(stream, res, answer, version, keep_alive, prepare_length);
    }
    if (!write_error && !body_done) {
      held->await_client(connection);
      co_await close_after_unread_body(stream);
      co_return;
    }
    if (write_error || !keep_alive) {
      close_connection(stream);
      co_return;
    }
  }
}

}  // namespace

Result<tcp::acceptor> bind_listener(const net::any_io_executor& executor,
                                    const tcp::endpoint& address) {
  tcp::acceptor listener(executor);
  beast::error_code ec;
  open_close_on_exec(listener, address.protocol(), ec);
  if (!ec) listener.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(address, ec);
  if (!ec) listener.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message());
  return listener;
}

Result<tcp::endpoint> listener_address(const tcp::acceptor& listener) {
  beast::error_code ec;
  tcp::endpoint address = listener.local_endpoint(ec);
  if (ec) return Error(ec.message());
  return address;
}

// Half of the descriptors, so that a flood of local connections leaves the other half to the
// rest of the process: the store's database files, the sources' ports and sockets, the COP link
// and the HTTPS client's connections, tile files, and the window's toolkit and its links to
// WebKit's processes; a few dozen at rest, a few hundred at the most. At the usual desktop limit
// of 1,024 that is 512 connections, and kMostConnections under a raised limit.
std::size_t connection_bound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kMostConnections;
  return static_cast<std::size_t>(std::clamp<rlim_t>(limit.rlim_cur / 2, 1, kMostConnections));
}

net::awaitable<void> serve_task(tcp::acceptor listener, Router router,
                                std::size_t max_connections) {
  auto executor = co_await net::this_coro::executor;
  auto held = std::make_shared<HeldConnections>(max_connections);
  for (;;) {
    auto [accept_error, socket] =
        co_await accept_close_on_exec(listener, net::make_strand(executor));
    if (accept_error) {
      if (accept_error == net::error::operation_aborted || !listener.is_open()) co_return;
      // Out of descriptors: the connection that has waited longest for its client gives its own
      // up, and the next accept comes once it is closed. A pause in place of that wait could end
      // before the close, on a loaded machine, and make a second connection give its own up.
      if (accept_error == net::error::no_descriptors ||
          accept_error == boost::system::error_code(ENFILE, boost::system::system_category())) {
        if (std::shared_ptr<Connection> idle = held->take_oldest_waiting()) {
          co_await net::co_spawn(idle->stream.get_executor(), close_taken(idle),
                                 net::use_awaitable);
          continue;
        }
      }
      co_await pause_before_accepting();
      continue;
    }
    // Answers leave whole or in large pieces: their last segment need not wait for an
    // acknowledgement of the one before.
    boost::system::error_code option_error;
    socket.set_option(tcp::no_delay(true), option_error);
    auto connection_executor = socket.get_executor();
    auto connection = std::make_shared<Connection>(std::move(socket));
    while (!held->admit(connection)) co_await pause_before_accepting();
    // Each connection ends on its own; a failure there concerns that connection only.
    net::co_spawn(connection_executor, serve_connection(connection, router, held),
                  [held, connection](std::exception_ptr) { held->release(*connection); });
  }
}

}  // namespace kestrav
