#include "client/sync/websocket.h"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>
#include <vector>

#include "client/net/https_client.h"
#include "client/net/name_lookup.h"
#include "client/net/tls.h"
#include "client/server/sockets.h"
#include "records/server_message.h"

namespace kestrav {
namespace {

// Calls the wrapped completion handler after filter has adjusted its arguments; the handler keeps
// its executor, allocator and cancellation slot (see the associator below).
template <class Handler, class Filter>
struct FilteredHandler {
  Handler handler;
  Filter filter;

  void operator()(boost::system::error_code ec) {
    filter(ec);
    std::move(handler)(ec);
  }
  void operator()(boost::system::error_code ec, std::size_t bytes) {
    filter(ec, bytes);
    std::move(handler)(ec, bytes);
  }
};

}  // namespace
}  // namespace kestrav

// The filtered handler is its wrapped handler as far as the runtime is concerned.
template <template <class, class> class Associator, class Handler, class Filter, class Default>
struct boost::asio::associator<Associator, kestrav::FilteredHandler<Handler, Filter>, Default>
    : Associator<Handler, Default> {
  static typename Associator<Handler, Default>::type get(
      const kestrav::FilteredHandler<Handler, Filter>& h) noexcept {
    return Associator<Handler, Default>::get(h.handler);
  }
  static auto get(const kestrav::FilteredHandler<Handler, Filter>& h,
                  const Default& fallback) noexcept
      -> decltype(Associator<Handler, Default>::get(h.handler, fallback)) {
    return Associator<Handler, Default>::get(h.handler, fallback);
  }
};

namespace kestrav {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;

// The connection under the WebSocket layer (and under TLS for wss). It keeps the connection's
// errors from hiding the cause of a link's end, which its reading half alone sees in the order the
// server sent it:
// - A write that the connection refuses (the server has closed or reset it) is kept here and
//   passed up as written, and every later write is passed up as written without being tried. The
//   WebSocket layer would otherwise give up its reading half, which still holds what the server
//   sent before it went (its close frame, the end of the stream); the link reports the kept fault
//   to the sender, and the reading half gives the cause.
// - Once the closing handshake is over, the connection's own closing no longer changes why the link
//   closed: many servers skip TLS's close_notify or reset the connection after their close frame,
//   or keep sending while it closes. The error of that teardown is dropped (see below).
// It also tells the session's frame queue each time bytes come from the server: part of a frame
// arriving is a sign of life, and only this layer sees it.
template <class Next>
class LinkStream {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit LinkStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  // The TLS stream above asks for the socket under everything.
  using lowest_layer_type = typename Next::socket_type;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }
  // The first write the connection refused, or none.
  const beast::error_code& write_fault() const noexcept { return write_fault_; }
  // From now on, every read that brings bytes is noted in queue.
  void note_reads_in(FrameQueue& queue) noexcept { heard_by_ = &queue; }
  // Ends the connection's reading for good: the operations under way end at once (aborted), and
  // every later read is aborted without being tried.
  void stop_reading() noexcept {
    reading_stopped_ = true;
    beast::error_code ignored;
    next_.socket().cancel(ignored);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (reading_stopped_) {
            asio::post(next_.get_executor(),
                       asio::append(std::move(handler),
                                    beast::error_code(asio::error::operation_aborted),
                                    std::size_t{0}));
            return;
          }
          auto note = [queue = heard_by_](beast::error_code&, std::size_t& read) {
            if (read > 0 && queue != nullptr) queue->heard();
          };
          next_.async_read_some(buffers, FilteredHandler<decltype(handler), decltype(note)>{
                                             std::move(handler), note});
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          const std::size_t size = asio::buffer_size(buffers);
          if (write_fault_) {
            asio::post(next_.get_executor(),
                       asio::append(std::move(handler), beast::error_code{}, size));
            return;
          }
          auto keep_fault = [this, size](beast::error_code& ec, std::size_t& written) {
            if (!ec || ec == asio::error::operation_aborted) return;
            write_fault_ = ec;
            ec = {};
            written = size;
          };
          next_.async_write_some(buffers, FilteredHandler<decltype(handler), decltype(keep_fault)>{
                                              std::move(handler), keep_fault});
        },
        token, buffers);
  }

 private:
  Next next_;
  beast::error_code write_fault_;
  FrameQueue* heard_by_ = nullptr;
  bool reading_stopped_ = false;
};

using Connection = LinkStream<beast::tcp_stream>;
using PlainWs = websocket::stream<Connection>;
using TlsWs = websocket::stream<beast::ssl_stream<Connection>>;

template <class Handler>
auto dropping_error(Handler&& handler) {
  auto drop = [](beast::error_code& ec) { ec = {}; };
  return FilteredHandler<std::decay_t<Handler>, decltype(drop)>{std::forward<Handler>(handler),
                                                                drop};
}

// The teardowns after the closing handshake, found by the WebSocket layer for these streams: the
// TCP connection's and the TLS stream's own, their error dropped.
template <class Handler>
void async_teardown(beast::role_type role, Connection& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), dropping_error(std::forward<Handler>(handler)));
}
template <class Handler>
void async_teardown(beast::role_type role, beast::ssl_stream<Connection>& stream,
                    Handler&& handler) {
  beast::async_teardown(role, stream, dropping_error(std::forward<Handler>(handler)));
}

Error timeout_error() { return Error(beast::error_code(beast::error::timeout).message()); }

// The client handshake on the open connection: the standard headers only (Beast's own User-Agent
// is taken out), the server's frames allowed up to the size the message reader accepts.
template <class Ws>
asio::awaitable<Result<void>> upgrade(Ws& ws, const std::string& host, const std::string& target) {
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  ws.read_message_max(kMaxServerMessageBytes);
  // Each part handed to the link goes as one frame, masked and written in pieces of this size:
  // large pieces, each sent at once.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(64 * 1024);
  websocket::response_type answer;
  auto [ec] = co_await ws.async_handshake(answer, host, target, as_tuple(use_awaitable));
  if (ec == websocket::error::upgrade_declined) {
    co_return Error(status_with_reason(static_cast<int>(answer.result_int())));
  }
  if (ec) co_return Error(ec.message());
  // From here on the session sets no time limit of its own on reading.
  beast::get_lowest_layer(ws).expires_never();
  co_return Result<void>{};
}

// The endpoints of host (an address, or a name looked up by the process's look-ups) on port. The
// look-up's wait ends at the deadline or at once when the opening is dropped.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(
    const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  boost::system::error_code not_address;
  asio::ip::address address = asio::ip::make_address(host, not_address);
  if (!not_address) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
  std::optional<Result<Addresses>> looked = co_await name_lookups().resolve(host, deadline);
  if (!looked) co_return timeout_error();
  Result<Addresses>& found = *looked;
  if (!found.ok()) co_return std::move(found).error();
  std::vector<tcp::endpoint> endpoints;
  for (const asio::ip::address& a : *found) endpoints.emplace_back(a, port);
  co_return endpoints;
}

// Tries the addresses in turn, each on a socket opened close-on-exec (a connection that helper
// processes of the web view inherited would outlive the link). Gives the last error, or none once
// one connects; a time-out or a cancellation ends the tries. The connection sends each frame at
// once: a ping held back behind a batch until the server acknowledges it would leave the outbox
// waiting for its answer.
asio::awaitable<beast::error_code> connect_close_on_exec(
    beast::tcp_stream& stream, const std::vector<tcp::endpoint>& endpoints) {
  beast::error_code last = asio::error::host_not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    beast::error_code ignored;
    stream.socket().close(ignored);
    open_close_on_exec(stream.socket(), endpoint.protocol(), last);
    if (last) continue;
    auto [ec] = co_await stream.async_connect(endpoint, as_tuple(use_awaitable));
    if (!ec) {
      beast::error_code ignored_option;
      stream.socket().set_option(tcp::no_delay(true), ignored_option);
      co_return ec;
    }
    last = ec;
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) break;
  }
  co_return last;
}

template <class Ws>
asio::awaitable<beast::error_code> write_part(Ws& ws, const Connection& connection,
                                              std::string_view part, bool first, bool last) {
  if (first) ws.text(true);
  auto [ec, written] = co_await ws.async_write_some(last, asio::buffer(part.data(), part.size()),
                                                    as_tuple(use_awaitable));
  (void)written;
  co_return ec ? ec : connection.write_fault();
}

template <class Ws>
asio::awaitable<beast::error_code> write_ping(Ws& ws, const Connection& connection,
                                              const std::string& payload) {
  auto [ec] =
      co_await ws.async_ping(websocket::ping_data(payload.c_str()), as_tuple(use_awaitable));
  co_return ec ? ec : connection.write_fault();
}

// A send's outcome. One cancelled because the session ended (its server fell silent) says
// nothing of the connection; any other failure marks the sending half as failed.
asio::awaitable<Result<void>> send_outcome(beast::error_code ec, bool& sending_failed) {
  if (!ec) co_return Result<void>{};
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() == asio::cancellation_type::none) sending_failed = true;
  co_return Error(ec.message());
}

template <class Ws>
asio::awaitable<void> read_loop(Ws& ws, Connection& connection, FrameQueue& queue) {
  connection.note_reads_in(queue);
  // Control frames come up inside a read: a pong may answer one of the session's pings; pings are
  // answered by the WebSocket layer itself.
  ws.control_callback([&queue](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) queue.pings().take_pong(payload);
  });
  beast::flat_buffer buffer;
  // The reader takes its cancellation itself and stops the connection's reading for good before
  // passing it on. The WebSocket layer alone would lose one that comes while it hands itself a
  // step (a control frame that arrived behind the last message, say), and its read would then
  // wait for the server's next bytes, holding up the session's end.
  asio::cancellation_signal pass_on;
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  // The handler, which holds the reader's locals, goes with the reader.
  struct Unassign {
    asio::cancellation_slot slot;
    ~Unassign() {
      if (slot.is_connected()) slot.clear();
    }
  } unassign{cancel.slot()};
  for (;;) {
    // A message is read as it comes, so that the queue knows while one is partway arrived.
    if (cancel.slot().is_connected()) {
      cancel.slot().assign([&connection, &pass_on](asio::cancellation_type type) {
        connection.stop_reading();
        pass_on.emit(type);
      });
    }
    auto [ec, read] = co_await ws.async_read_some(
        buffer, 0, asio::bind_cancellation_slot(pass_on.slot(), as_tuple(use_awaitable)));
    (void)read;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return;
    // A server that cuts the connection (TLS included, without its closing alert) has ended the
    // stream like one that closes it.
    if (ec == websocket::error::closed) {
      co_await queue.push(IncomingFrame::closed_link(ws.reason().code));
      break;
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_await queue.push(IncomingFrame::closed_link());
      break;
    }
    if (ec == websocket::error::message_too_big) {
      co_await queue.push(
          IncomingFrame::read_failure(Error("Message du serveur trop grand : plus de " +
                                            std::to_string(kMaxServerMessageBytes) + " octets")));
      break;
    }
    if (ec) {
      co_await queue.push(
          IncomingFrame::read_failure(Error(ec.message()), ec == asio::error::connection_reset));
      break;
    }
    const bool done = ws.is_message_done();
    queue.partway(!done);
    if (!done) continue;
    if (ws.got_text()) {
      co_await queue.push(IncomingFrame::text_frame(beast::buffers_to_string(buffer.data())));
    } else {
      co_await queue.push(IncomingFrame::ignored_frame());
    }
    buffer.consume(buffer.size());
  }
  asio::steady_timer until_cancelled(co_await asio::this_coro::executor,
                                     asio::steady_timer::time_point::max());
  co_await until_cancelled.async_wait(as_tuple(use_awaitable));
}

}  // namespace

struct WebSocketLink::Impl {
  std::unique_ptr<asio::ssl::context> ssl;  // outlives the stream that uses it
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> secure;
  bool sending_failed = false;
};

WebSocketLink::WebSocketLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// What is still queued for the server goes with the connection (a reset, not a FIN behind it):
// it would otherwise go on crossing the path beside the next session's.
WebSocketLink::~WebSocketLink() {
  if (!impl_) return;
  beast::tcp_stream* lowest = nullptr;
  if (impl_->plain) lowest = &beast::get_lowest_layer(*impl_->plain);
  if (impl_->secure) lowest = &beast::get_lowest_layer(*impl_->secure);
  beast::error_code ignored;
  if (lowest != nullptr && lowest->socket().is_open()) {
    lowest->socket().set_option(tcp::socket::linger(true, 0), ignored);
  }
}

asio::awaitable<Result<std::unique_ptr<WebSocketLink>>> WebSocketLink::open(
    std::string url, std::shared_ptr<const TlsConfig> tls, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Error(parsed.error().message());
  boost::urls::url_view u = *parsed;
  bool secure = false;
  if (u.scheme_id() == boost::urls::scheme::wss) {
    secure = true;
  } else if (u.scheme_id() != boost::urls::scheme::ws) {
    co_return Error("unsupported URL scheme");
  }
  if (secure && !tls) co_return Error("no TLS configuration for a wss URL");
  std::string host = u.host_address();
  if (host.empty()) co_return Error("missing host");
  std::uint16_t port = secure ? 443 : 80;
  if (u.has_port()) {
    std::string_view text = u.port();
    auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (failed != std::errc() || end != text.data() + text.size()) co_return Error("invalid port");
  }
  std::string host_header(u.encoded_host_and_port());
  std::string target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) target += "?" + std::string(u.encoded_query());

  auto executor = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto endpoints = co_await resolve(host, port, deadline);
  if (!endpoints.ok()) co_return std::move(endpoints).error();

  auto impl = std::make_unique<Impl>();
  if (!secure) {
    impl->plain = std::make_unique<PlainWs>(executor);
    beast::tcp_stream& lowest = beast::get_lowest_layer(*impl->plain);
    lowest.expires_at(deadline);
    beast::error_code ec = co_await connect_close_on_exec(lowest, *endpoints);
    if (ec) co_return Error(ec.message());
    auto upgraded = co_await upgrade(*impl->plain, host_header, target);
    if (!upgraded.ok()) co_return upgraded.error();
  } else {
    impl->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    auto applied = tls->apply(impl->ssl->native_handle());
    if (!applied.ok()) co_return applied.error();
    impl->secure = std::make_unique<TlsWs>(executor, *impl->ssl);
    beast::tcp_stream& lowest = beast::get_lowest_layer(*impl->secure);
    lowest.expires_at(deadline);
    beast::error_code ec = co_await connect_close_on_exec(lowest, *endpoints);
    if (ec) co_return Error(ec.message());
    auto& tls_stream = impl->secure->next_layer();
    auto named = TlsConfig::expect_host(tls_stream.native_handle(), host);
    if (!named.ok()) co_return named.error();
    auto [handshake_ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client,
                                                              as_tuple(use_awaitable));
    if (handshake_ec) co_return Error(handshake_ec.message());
    auto upgraded = co_await upgrade(*impl->secure, host_header, target);
    if (!upgraded.ok()) co_return upgraded.error();
  }
  co_return std::make_unique<WebSocketLink>(std::move(impl));
}

asio::awaitable<Result<void>> WebSocketLink::send_part(std::string_view part, bool first,
                                                       bool last) {
  beast::error_code ec;
  if (impl_->plain) {
    ec = co_await write_part(*impl_->plain, impl_->plain->next_layer(), part, first, last);
  } else {
    ec = co_await write_part(*impl_->secure, impl_->secure->next_layer().next_layer(), part,
                             first, last);
  }
  co_return co_await send_outcome(ec, impl_->sending_failed);
}

asio::awaitable<Result<void>> WebSocketLink::send_ping(std::string payload) {
  beast::error_code ec;
  if (impl_->plain) {
    ec = co_await write_ping(*impl_->plain, impl_->plain->next_layer(), payload);
  } else {
    ec = co_await write_ping(*impl_->secure, impl_->secure->next_layer().next_layer(), payload);
  }
  co_return co_await send_outcome(ec, impl_->sending_failed);
}

bool WebSocketLink::broken() const { return impl_->sending_failed; }

asio::awaitable<void> WebSocketLink::read_into(FrameQueue& queue) {
  if (impl_->plain) {
    co_await read_loop(*impl_->plain, impl_->plain->next_layer(), queue);
  } else {
    co_await read_loop(*impl_->secure, impl_->secure->next_layer().next_layer(), queue);
  }
}

}  // namespace kestrav
