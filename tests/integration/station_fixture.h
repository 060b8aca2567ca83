// A whole back-end started in process as the desktop program starts it: start_client on a runtime
// of its own, with a configuration file in a temporary data folder, serving on 127.0.0.1 port 0.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <stdexcept>

#include "client/lib.h"
#include "client/server/http_test_support.h"
#include "client/store_test_support.h"
#include "support/runtime.h"

namespace kestrav::testing {

// A runtime of four threads that starts the station.
class StationRuntime {
 public:
  // Runs start_client to its end and gives its result.
  Result<boost::asio::ip::tcp::endpoint> start(const std::filesystem::path& config_path,
                                               unsigned short port = 0,
                                               bool any_port_if_taken = false) {
    StartOptions options{
        config_path, {boost::asio::ip::make_address("127.0.0.1"), port}, any_port_if_taken};
    std::promise<Result<boost::asio::ip::tcp::endpoint>> promise;
    auto run = [&]() -> boost::asio::awaitable<void> {
      promise.set_value(co_await start_client(options));
    };
    auto failed = [&](std::exception_ptr e) {
      if (e) promise.set_exception(e);
    };
    boost::asio::co_spawn(runtime_.io(), run(), failed);
    return promise.get_future().get();
  }

  boost::asio::io_context& context() { return runtime_.io(); }

 private:
  test::Runtime runtime_{4};
};

// A started station and its temporary data folder; the start must succeed. prepare() may write
// files into the folder before the start.
class Station {
 public:
  Station() : Station([](const std::filesystem::path&) {}) {}
  template <class Prepare>
  explicit Station(Prepare prepare) {
    prepare(dir_.path());
    auto address = runtime_.start(config_path());
    if (!address.ok()) throw std::runtime_error(address.error().chain());
    port_ = address->port();
  }

  unsigned short port() const { return port_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  std::filesystem::path config_path() const { return dir_.path() / "kestrav-client.json"; }

  RawResponse get(const std::string& target) { return local_request(port_, "GET", target); }
  RawResponse send(const std::string& method, const std::string& target, const std::string& body,
                   const std::string& content_type = "application/json") {
    return local_request(port_, method, target, {"Content-Type: " + content_type}, body);
  }

 private:
  test::TempDir dir_;
  StationRuntime runtime_;
  unsigned short port_ = 0;
};

}  // namespace kestrav::testing
