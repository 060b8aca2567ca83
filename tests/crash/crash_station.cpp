// The station that the crash tests kill: the whole back-end started as the desktop program starts
// it, on 127.0.0.1 with the configuration file named on the command line. Writes "port N" on
// standard output once it serves, then serves until it is killed.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "client/lib.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: crash_station CONFIG_PATH\n");
    return 2;
  }
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  std::optional<kestrav::Result<boost::asio::ip::tcp::endpoint>> started;
  auto start = [&]() -> boost::asio::awaitable<void> {
    kestrav::StartOptions options{argv[1], {boost::asio::ip::make_address("127.0.0.1"), 0}};
    started.emplace(co_await kestrav::start_client(options));
  };
  boost::asio::co_spawn(io, start(), boost::asio::use_future).get();
  if (!started->ok()) {
    std::fprintf(stderr, "échec du démarrage : %s\n", started->error().chain().c_str());
    std::_Exit(1);
  }
  std::printf("port %u\n", static_cast<unsigned>((*started)->port()));
  std::fflush(stdout);
  for (;;) ::pause();
}
