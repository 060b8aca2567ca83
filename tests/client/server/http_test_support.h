// Test support for the local HTTP server: a router served in-process on 127.0.0.1 port 0, and a
// raw-bytes client whose incomplete responses fail the test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/server/router.h"
#include "client/server/server.h"
#include "support/raw_http.h"

namespace kestrav::testing {

// Serves a router on 127.0.0.1 with a system-chosen port, on two runtime threads.
class TestServer {
 public:
  explicit TestServer(Router router, std::size_t max_connections = connection_bound()) {
    auto listener =
        bind_listener(io_.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!listener) throw std::runtime_error(listener.error().message());
    auto address = listener_address(*listener);
    if (!address) throw std::runtime_error(address.error().message());
    port_ = address->port();
    boost::asio::co_spawn(io_, serve_task(std::move(*listener), std::move(router), max_connections),
                          boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short port() const { return port_; }

 private:
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

using test::RawResponse;
using test::request_text;

// One client connection speaking raw bytes; a response that does not come whole fails the test
// (status 0 when not even its header came).
class RawConnection : public test::HttpConnection {
 public:
  using HttpConnection::HttpConnection;

  RawResponse read_response(bool head = false) {
    RawResponse response;
    if (std::optional<std::string> failure = read(response, head)) ADD_FAILURE() << *failure;
    return response;
  }
};

// Sends one request on a new connection and reads its response.
inline RawResponse exchange(unsigned short port, const std::string& request, bool head = false) {
  RawConnection connection(port);
  EXPECT_TRUE(connection.send(request));
  return connection.read_response(head);
}

// One request on a new connection to the station on 127.0.0.1:port, as the page sends it: the
// local Host header, the extra header lines, "Connection: close", and the body's length when
// there is a body or the method is POST.
inline RawResponse local_request(unsigned short port, std::string_view method,
                                 std::string_view target, std::vector<std::string> extra = {},
                                 std::string_view body = {}) {
  std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(port)};
  headers.insert(headers.end(), extra.begin(), extra.end());
  headers.push_back("Connection: close");
  if (!body.empty() || method == "POST") {
    headers.push_back("Content-Length: " + std::to_string(body.size()));
  }
  return exchange(port, request_text(method, target, headers, body), method == "HEAD");
}

}  // namespace kestrav::testing
