#include "client/server/sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace kestrav {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

error_code last_system_error() { return error_code(errno, boost::system::system_category()); }

// Creates the descriptor with the flag set atomically and hands it to the Asio object, which then
// owns it.
template <class Object, class Protocol>
void open_with_flag(Object& object, const Protocol& protocol, error_code& error) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    error = last_system_error();
    return;
  }
  object.assign(protocol, fd, error);
  if (error) ::close(fd);
}

}  // namespace

void open_close_on_exec(net::ip::tcp::acceptor& acceptor, const net::ip::tcp& protocol,
                        error_code& error) {
  open_with_flag(acceptor, protocol, error);
}

void open_close_on_exec(net::ip::tcp::socket& socket, const net::ip::tcp& protocol,
                        error_code& error) {
  open_with_flag(socket, protocol, error);
}

void open_close_on_exec(net::ip::udp::socket& socket, const net::ip::udp& protocol,
                        error_code& error) {
  open_with_flag(socket, protocol, error);
}

net::awaitable<std::tuple<error_code, net::ip::tcp::socket>> accept_close_on_exec(
    net::ip::tcp::acceptor& listener, const net::any_io_executor& executor) {
  net::ip::tcp::socket socket(executor);
  error_code error;
  // Non-blocking, so that a connection that goes away between the wake-up and the accept gives
  // EAGAIN here instead of holding the thread.
  listener.native_non_blocking(true, error);
  if (error) co_return std::make_tuple(error, std::move(socket));
  for (;;) {
    auto [waited] = co_await listener.async_wait(net::socket_base::wait_read,
                                                 net::as_tuple(net::use_awaitable));
    if (waited) co_return std::make_tuple(waited, std::move(socket));
    const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Gone before it was taken, or aborted by the peer: wait for the next one.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      co_return std::make_tuple(last_system_error(), std::move(socket));
    }
    const net::ip::tcp::endpoint local = listener.local_endpoint(error);
    if (!error) socket.assign(local.protocol(), fd, error);
    if (error) ::close(fd);
    co_return std::make_tuple(error, std::move(socket));
  }
}

}  // namespace kestrav
