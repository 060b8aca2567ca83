// GET /api/tracks as the page polls it, measured from another process over loopback: a server
// process per table size (1,000 and 10,000 tracks, each with a full trail of kTrailLimit fixes)
// is forked before the benchmarks start; the benchmarks send requests on keep-alive connections
// and report requests per second (items_per_second), the latency percentiles of one request and,
// with one client, the server's CPU time per answer (server_cpu_ms).
// Memory/tracks:N, run first, reports what the server process holds (VmRSS) with its picture, its
// peak (VmHWM, reset just before) while it answers one GET /api/tracks, and what it holds after.
//
//   ninja -C build bench_tracks_api && build/bench/bench_tracks_api
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_latency.h"
#include "client/api/tracks.h"
#include "client/config.h"
#include "client/server/router.h"
#include "client/server/server.h"
#include "client/state.h"
#include "client/store.h"
#include "client/store_test_support.h"
#include "core/track.h"
#include "support/raw_http.h"

namespace kestrav {
namespace {

// ---------------------------------------------------------------------------------------------
// The server process

// A picture like a busy coast's: nine AIS targets for one operator track, each with a full trail.
void add_picture(TrackTable& table, int count) {
  const UtcTime start = UtcTime::from_unix(1'714'550'400);
  for (int i = 0; i < count; ++i) {
    Track t;
    const bool ais = i % 10 != 0;
    t.mmsi = ais ? std::optional<uint32_t>(227'000'000 + i) : std::nullopt;
    t.id = ais ? "AIS-" + std::to_string(*t.mmsi) : "MAN-" + std::to_string(i);
    t.track_type = ais ? TrackType::ais : TrackType::manual;
    t.classification = ais ? Classification::neutral : Classification::suspect;
    t.label = ais ? "NAVIRE " + std::to_string(i) : "Contact radar " + std::to_string(i);
    t.vessel_type = "Cargo";
    t.source_id = ais ? "AIS" : "CLI-BENCH0";
    t.created_by = ais ? std::nullopt : std::optional<std::string>("PAT-07");
    Position p;
    p.latitude = 47.0 + (i % 200) * 0.01;
    p.longitude = -5.5 + (i / 200) * 0.01;
    p.speed_knots = 11.4;
    p.course_deg = 251.3;
    p.heading_deg = 250.0;
    for (std::size_t k = 0; k <= kTrailLimit; ++k) {
      p.latitude += 0.00012;
      p.longitude -= 0.00031;
      p.timestamp = UtcTime::from_unix(start.seconds + static_cast<int64_t>(k) * 10, 250'000'000);
      t.updated_at = p.timestamp;
      if (k == 0) {
        t.position = p;
      } else {
        update_track_position(t, p);
        t.updated_at = p.timestamp;
      }
    }
    table.insert_or_assign(t.id, std::move(t));
  }
}

// Runs the back-end's track routes with `count` tracks on 127.0.0.1; writes the port to out_fd,
// then serves until killed. Never returns.
[[noreturn]] void serve_picture(int count, int out_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the benchmark
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kestrav-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Result<DbPool> pool = test::run_async([&] { return open_store(dir / "kestrav-client.db"); });
  if (!pool.ok()) std::_Exit(2);
  ClientConfig config = default_client_config();
  Result<AppState> state =
      test::run_async([&] { return build_app_state(dir / "kestrav-client.json", config, *pool); });
  if (!state.ok()) std::_Exit(2);
  state->track_table->write([&](TrackTable& table) { add_picture(table, count); });

  boost::asio::io_context io;
  auto listener = bind_listener(io.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  if (!listener.ok()) std::_Exit(2);
  auto address = listener_address(*listener);
  if (!address.ok()) std::_Exit(2);
  const unsigned short port = address->port();
  if (::write(out_fd, &port, sizeof port) != sizeof port) std::_Exit(2);
  ::close(out_fd);

  boost::asio::co_spawn(io, serve_task(std::move(*listener), Router(track_routes(*state))),
                        boost::asio::detached);
  std::vector<std::thread> workers;
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  std::_Exit(0);
}

struct ServerProcess {
  pid_t pid = -1;
  unsigned short port = 0;
};

ServerProcess fork_server(int count) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    serve_picture(count, fds[1]);
  }
  ::close(fds[1]);
  ServerProcess server{pid, 0};
  // Building 10,000 tracks with their trails takes a moment; the read waits for the port.
  if (::read(fds[0], &server.port, sizeof server.port) != sizeof server.port) {
    throw std::runtime_error("the server process did not start");
  }
  ::close(fds[0]);
  return server;
}

// ---------------------------------------------------------------------------------------------
// The client side

// Sends one GET on the keep-alive connection and reads its whole answer; the body's size, or
// nothing on any failure.
std::optional<std::size_t> list_tracks(test::HttpConnection& connection, unsigned short port) {
  const std::string request =
      test::request_text("GET", "/api/tracks",
                         {"Host: 127.0.0.1:" + std::to_string(port), "Accept: application/json"});
  test::RawResponse response;
  if (!connection.send(request) || connection.read(response) || response.status != 200) {
    return std::nullopt;
  }
  return response.body.size();
}

// CPU time (user and system) the process has used so far, in milliseconds; 0 when unreadable.
double process_cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')': utime and stime are the 12th and
  // 13th of them, in clock ticks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_ListTracks(benchmark::State& state, ServerProcess server) {
  test::HttpConnection connection(server.port, 30);
  bench::Latencies latencies;
  std::size_t bytes = 0;
  const double cpu_before = process_cpu_ms(server.pid);
  for (auto _ : state) {
    std::optional<std::size_t> body;
    if (!latencies.time([&] { return (body = list_tracks(connection, server.port)).has_value(); })) {
      state.SkipWithError("GET /api/tracks failed");
      break;
    }
    bytes += *body;
  }
  latencies.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // With one client, the server's CPU time per answer (with several, their answers overlap).
  if (state.threads() == 1 && state.iterations() > 0) {
    state.counters["server_cpu_ms"] =
        (process_cpu_ms(server.pid) - cpu_before) / static_cast<double>(state.iterations());
  }
}

// One field of /proc/PID/status in MB ("VmRSS", "VmHWM"), or 0.
double process_mb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;  // given in kB
    }
  }
  return 0.0;
}

// Run before any other request to the same server: held is what the process holds with its
// picture, peak its high-water mark while it answers one GET /api/tracks, after what it holds
// once the answer is gone (memory the allocator kept included).
void BM_MemoryDuringList(benchmark::State& state, ServerProcess server) {
  test::HttpConnection connection(server.port, 30);
  double held = 0;
  double peak = 0;
  double after = 0;
  for (auto _ : state) {
    held = process_mb(server.pid, "VmRSS");
    std::ofstream("/proc/" + std::to_string(server.pid) + "/clear_refs") << "5";  // resets VmHWM
    if (!list_tracks(connection, server.port)) {
      state.SkipWithError("GET /api/tracks failed");
      break;
    }
    peak = process_mb(server.pid, "VmHWM");
    after = process_mb(server.pid, "VmRSS");
  }
  state.counters["held_mb"] = held;
  state.counters["peak_mb"] = peak;
  state.counters["peak_above_held_mb"] = peak - held;
  state.counters["after_mb"] = after;
}

}  // namespace
}  // namespace kestrav

int main(int argc, char** argv) {
  using namespace kestrav;
  // Forked first, while this process has no other thread.
  std::vector<std::pair<int, ServerProcess>> servers;
  for (int count : {1'000, 10'000}) servers.emplace_back(count, fork_server(count));

  benchmark::Initialize(&argc, argv);
  for (const auto& [count, server] : servers) {
    const std::string name = "Memory/tracks:" + std::to_string(count);
    benchmark::RegisterBenchmark(name.c_str(), BM_MemoryDuringList, server)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  for (const auto& [count, server] : servers) {
    const std::string name = "ListTracks/tracks:" + std::to_string(count);
    // One page polling, then four pages (or windows) polling at once on their own connections.
    benchmark::RegisterBenchmark(name.c_str(), BM_ListTracks, server)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark(name.c_str(), BM_ListTracks, server)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0)
        ->Threads(4);
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (const auto& [count, server] : servers) {
    ::kill(server.pid, SIGTERM);
    ::waitpid(server.pid, nullptr, 0);
  }
  return 0;
}
