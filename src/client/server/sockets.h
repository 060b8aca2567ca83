// Sockets opened close-on-exec from their first instant. The window's web view starts helper
// processes; a descriptor without the flag would be inherited by them and keep the station's port
// or its sources' links alive after the station lets go of them. Asio opens and accepts without
// the flag, and setting it afterwards leaves a window in which another thread may start a process.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <tuple>

namespace kestrav {

// Opens the socket or acceptor (which must be closed) for the protocol, close-on-exec.
void open_close_on_exec(boost::asio::ip::tcp::acceptor& acceptor,
                        const boost::asio::ip::tcp& protocol, boost::system::error_code& error);
void open_close_on_exec(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                        boost::system::error_code& error);
void open_close_on_exec(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp& protocol,
                        boost::system::error_code& error);

// Waits for the next connection on the listener and accepts it close-on-exec, as a socket bound
// to `executor`. An error of the wait or of the accept is given with a closed socket.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>>
accept_close_on_exec(boost::asio::ip::tcp::acceptor& listener,
                     const boost::asio::any_io_executor& executor);

}  // namespace kestrav
