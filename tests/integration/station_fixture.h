// A whole back-end started in process as the desktop program starts it: start_client on a runtime
// of its own, with a configuration file in a temporary data folder, serving on 127.0.0.1 port 0.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/server/http_test_support.h"
#include "client/lib.h"
#include "client/store_test_support.h"

namespace kestrav::testing {

class StationRuntime {
 public:
  StationRuntime() : guard_(io_.get_executor()) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~StationRuntime() {
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }
  StationRuntime(const StationRuntime&) = delete;
  StationRuntime& operator=(const StationRuntime&) = delete;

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
    boost::asio::co_spawn(io_, run(), failed);
    return promise.get_future().get();
  }

  boost::asio::io_context& context() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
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

  RawResponse get(const std::string& target) {
    return testing::exchange(port_, request_text("GET", target, {"Host: 127.0.0.1"}));
  }
  RawResponse send(const std::string& method, const std::string& target, const std::string& body,
                   const std::string& content_type = "application/json") {
    return testing::exchange(port_, request_text(method, target,
                                        {"Host: 127.0.0.1", "Content-Type: " + content_type,
                                         "Content-Length: " + std::to_string(body.size())},
                                        body));
  }

 private:
  test::TempDir dir_;
  StationRuntime runtime_;
  unsigned short port_ = 0;
};

}  // namespace kestrav::testing
