#include "client/lib.h"

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "client/acquisition/supervisor.h"
#include "client/config.h"
#include "client/page/page.h"
#include "client/api/chat.h"
#include "client/api/stations.h"
#include "client/api/tracks.h"
#include "client/api/reference.h"
#include "client/server/router.h"
#include "client/api/serial_listing.h"
#include "client/server/server.h"
#include "client/api/settings.h"
#include "client/state.h"
#include "client/store.h"
#include "client/api/sync_status.h"
#include "client/relay/account_routes.h"
#include "client/relay/relay.h"
#include "client/relay/relay_queue.h"
#include "client/sync/supervisor.h"
#include "client/tiles/purge.h"
#include "client/tiles/tiles.h"
#include "client/tiles/update.h"

namespace kestrav {
namespace {

namespace fs = std::filesystem;

// The path between double quotes, backslashes and double quotes inside escaped.
std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Raises the open-file soft limit to the hard limit. A desktop session's usual soft limit (1,024)
// is soon reached by local connections beside the store, the sources, the COP link, tile files and
// the window's toolkit; the hard limit is what the system grants the station. A refusal leaves
// the limit as it was: the local server bounds its connections by whichever limit is in force.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Loads the configuration file, or replaces a missing or unusable one by a new default record.
// An unusable file is first copied aside so the operator's settings are never silently lost. The
// temporary files of saves that a crash cut short go first.
ClientConfig load_or_create_config(const fs::path& config_path) {
  remove_unfinished_saves(config_path);
  std::error_code ec;
  fs::file_status status = fs::status(config_path, ec);
  if (!ec && status.type() != fs::file_type::not_found) {
    auto loaded = load_config(config_path);
    if (loaded.ok()) return std::move(loaded).value();
    std::string line = "Avertissement : échec du chargement de " + config_path.string() + " (" +
                       loaded.error().message() + "), création des paramètres par défaut\n";
    std::fputs(line.c_str(), stderr);
    (void)keep_invalid_config_copy(config_path);
  }
  ClientConfig defaults = default_client_config();
  (void)save_config(defaults, config_path);  // a failed write is not a start error
  return defaults;
}

// Binds the listener at the address asked for (any port of that address when it is taken and
// options allow it).
Result<boost::asio::ip::tcp::acceptor> bind_for(const boost::asio::any_io_executor& executor,
                                                const StartOptions& options) {
  auto listener = bind_listener(executor, options.bind_addr);
  if (!listener.ok() && options.any_port_if_taken && options.bind_addr.port() != 0) {
    listener = bind_listener(executor, {options.bind_addr.address(), 0});
  }
  return listener;
}

}  // namespace

Router build_router(const AppState& state) {
  std::vector<Route> table;
  append_routes(table, settings_routes(state));
  append_routes(table, serial_port_routes());
  append_routes(table, track_routes(state));
  append_routes(table, reference_routes());
  append_routes(table, station_routes(state));
  append_routes(table, chat_routes(state));
  append_routes(table, sync_status_routes(state));
  append_routes(table, account_routes(state));
  append_routes(table, relay_router(state));
  append_routes(table, relay_queue_routes(state));
  append_routes(table, tile_routes(state));
  append_routes(table, update_routes(state));
  append_routes(table, page_routes());
  return Router(std::move(table));
}

boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> start_client(StartOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;

  raise_open_file_limit();
  ClientConfig config = load_or_create_config(options.config_path);

  fs::path data_dir = parent_dir_or_current(options.config_path);
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) co_return Error(ec.message());

  fs::path db_path = data_dir / "kestrav-client.db";
  auto pool = co_await open_store(db_path);
  if (!pool.ok()) co_return Error("Base locale inaccessible : " + quoted_path(db_path), pool.error());

  auto built = co_await build_app_state(options.config_path, std::move(config), *pool);
  if (!built.ok()) co_return built.error();
  AppState state = std::move(built).value();

  // The listener is bound before anything starts: a start that fails leaves no task running.
  auto listener = bind_for(executor, options);
  if (!listener.ok()) co_return listener.error();
  auto address = listener_address(*listener);
  if (!address.ok()) co_return address.error();

  // The long-running tasks run detached until the process ends; acquisition's receiver of the
  // configuration watch is subscribed before the task starts, so no change can slip between.
  boost::asio::co_spawn(
      executor, run_acquisition(clone_app_state(state), state.config_changes->subscribe()),
      boost::asio::detached);
  // The sync link runs on a strand of its own: its session, the session's reader and the
  // cancellations between them never run on two threads at once.
  boost::asio::co_spawn(boost::asio::make_strand(executor), run_sync(clone_app_state(state)),
                        boost::asio::detached);
  boost::asio::co_spawn(executor, replay_relay_outbox_task(clone_app_state(state)),
                        boost::asio::detached);
  boost::asio::co_spawn(executor,
                        purge_tile_cache(state.data_dir, kTileCacheMaxBytes, kTileCacheTargetBytes),
                        boost::asio::detached);

  // The server runs detached too: nothing waits for it.
  boost::asio::co_spawn(executor, serve_task(std::move(listener).value(), build_router(state)),
                        boost::asio::detached);
  co_return address;
}

}  // namespace kestrav
