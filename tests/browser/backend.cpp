// The whole back-end for the browser tests: start_client as the desktop program runs it, with the
// configuration file in the data folder given as the one argument, on 127.0.0.1 with a port the
// system chooses. Prints "port N" once serving, and stops when its standard input closes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "client/lib.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER\n", argv[0]);
    return 2;
  }
  namespace asio = boost::asio;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  kestrav::StartOptions options{std::filesystem::path(argv[1]) / "kestrav-client.json",
                                {asio::ip::make_address("127.0.0.1"), 0}};
  std::promise<kestrav::Result<asio::ip::tcp::endpoint>> started;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        started.set_value(co_await kestrav::start_client(options));
      },
      [&](std::exception_ptr e) {
        if (e) started.set_exception(e);
      });
  auto address = started.get_future().get();
  int status = 0;
  if (!address.ok()) {
    std::fprintf(stderr, "%s\n", address.error().chain().c_str());
    status = 1;
  } else {
    std::printf("port %u\n", static_cast<unsigned>(address->port()));
    std::fflush(stdout);
    for (char c; std::cin.get(c);) {
    }
  }
  io.stop();
  for (std::thread& t : threads) t.join();
  return status;
}
