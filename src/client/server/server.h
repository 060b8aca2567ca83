// The local HTTP server: binds the loopback listener and serves the router on it, one coroutine
// per connection on its own strand, with keep-alive, a time-out on every read and write, a
// minimum pace for request bodies (408 below it), and a bound on the connections held at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "base/error.h"
#include "client/server/router.h"

namespace kestrav {

// Opens a TCP listener bound to `address` (port 0 lets the system choose). Fails with the
// system's error, no text added.
Result<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& executor,
                                                     const boost::asio::ip::tcp::endpoint& address);

// The address the system gave the listener (the chosen port when bound to port 0).
Result<boost::asio::ip::tcp::endpoint> listener_address(
    const boost::asio::ip::tcp::acceptor& listener);

// How many connections the server holds at once under the process's open-file limit in force.
std::size_t connection_bound();

// Accepts connections until the listener is closed or the task is cancelled, serving each with
// the router on a coroutine of its own. A failed accept or connection never ends the loop. At
// `max_connections`, a new connection first closes the held one that has waited longest for its
// client (for a request head, for more of a request body, or to close after an answer that left
// its body unread); when every held connection is busy answering a request, accepting waits for
// one of them to end or to wait again.
boost::asio::awaitable<void> serve_task(boost::asio::ip::tcp::acceptor listener, Router router,
                                        std::size_t max_connections = connection_bound());

}  // namespace kestrav
