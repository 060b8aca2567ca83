// The back-end's start: the options the desktop program gives it and the operation that brings the
// whole back-end up (configuration, store, shared state, long-running tasks, local HTTP server).
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "client/server/router.h"

namespace kestrav {

struct AppState;

struct StartOptions {
  std::filesystem::path config_path;        // "kestrav-client.json" in the per-user data folder
  boost::asio::ip::tcp::endpoint bind_addr;  // where the local HTTP server listens
  // When bind_addr's port cannot be had (another program holds it), listen on a port the system
  // chooses instead of failing.
  bool any_port_if_taken = false;
};

// Brings the back-end up on the calling runtime and gives the address the local HTTP server is
// bound to (with port 0 in bind_addr, the port the system chose), or the start's error.
boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> start_client(StartOptions options);

// The route table of the local HTTP interface over the shared state, built once at the start.
Router build_router(const AppState& state);

}  // namespace kestrav
