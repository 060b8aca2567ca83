// The whole back-end for the browser tests, on 127.0.0.1 with a port the system chooses. Prints
// "port N" once serving, and stops when its standard input closes.
//
//   backend DATA_FOLDER
//       start_client as the desktop program runs it, with the configuration file in DATA_FOLDER.
//   backend DATA_FOLDER COP_URL CA_FILE TOKEN PROFILE_JSON
//       the same state, store and routes with the relay's replay task, signed in as the profile
//       with a session on the COP server at COP_URL (trusting only CA_FILE), as a login leaves it:
//       the relayed routes then reach that server (the fake COP server of the tests).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/config.h"
#include "client/lib.h"
#include "client/net/https_client.h"
#include "client/net/tls.h"
#include "client/relay/relay_queue.h"
#include "client/server/server.h"
#include "client/state.h"
#include "client/store.h"
#include "records/user.h"

namespace {

namespace asio = boost::asio;
using kestrav::Error;
using kestrav::Result;

struct SignIn {
  std::string cop_url;
  std::filesystem::path ca_file;
  std::string token;
  std::string profile_json;
};

asio::awaitable<Result<asio::ip::tcp::endpoint>> start_signed_in(std::filesystem::path config_path,
                                                                 SignIn sign_in) {
  auto executor = co_await asio::this_coro::executor;
  Result<kestrav::ClientConfig> loaded = kestrav::load_config(config_path);
  kestrav::ClientConfig config = loaded.ok() ? *loaded : kestrav::default_client_config();
  auto pool = co_await kestrav::open_store(config_path.parent_path() / "kestrav-client.db");
  if (!pool.ok()) co_return pool.error();
  auto built = co_await kestrav::build_app_state(config_path, std::move(config), *pool);
  if (!built.ok()) co_return built.error();
  kestrav::AppState state = std::move(built).value();

  auto tls = kestrav::build_tls_config(kestrav::TrustSources{{sign_in.ca_file}, {}});
  if (!tls.ok()) co_return tls.error();
  auto client = kestrav::make_https_client(*tls, std::chrono::seconds(15));
  if (!client.ok()) co_return client.error();
  auto profile = kestrav::read_user_profile(sign_in.profile_json);
  if (!profile.ok()) co_return Error("profil illisible");
  state.account_state->write([&](kestrav::AccountState& account) {
    account.user = *profile;
    account.session = kestrav::OpenSession{sign_in.cop_url, sign_in.token, *client};
  });

  asio::co_spawn(executor, kestrav::replay_relay_outbox_task(kestrav::clone_app_state(state)),
                 asio::detached);
  auto listener = kestrav::bind_listener(executor, {asio::ip::make_address("127.0.0.1"), 0});
  if (!listener.ok()) co_return listener.error();
  auto address = kestrav::listener_address(*listener);
  if (!address.ok()) co_return address.error();
  asio::co_spawn(executor,
                 kestrav::serve_task(std::move(listener).value(), kestrav::build_router(state)),
                 asio::detached);
  co_return address;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER [COP_URL CA_FILE TOKEN PROFILE_JSON]\n", argv[0]);
    return 2;
  }
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  std::filesystem::path config_path = std::filesystem::path(argv[1]) / "kestrav-client.json";
  std::promise<Result<asio::ip::tcp::endpoint>> started;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (argc == 6) {
          // Named, not temporaries of the co_await expression: g++ 12 may destroy those twice.
          SignIn sign_in{argv[2], argv[3], argv[4], argv[5]};
          std::filesystem::path path = config_path;
          started.set_value(co_await start_signed_in(std::move(path), std::move(sign_in)));
        } else {
          kestrav::StartOptions options{config_path, {asio::ip::make_address("127.0.0.1"), 0}};
          started.set_value(co_await kestrav::start_client(options));
        }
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
