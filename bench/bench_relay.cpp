// Relayed GETs as the page sends them, from a client socket over loopback to the station's relay
// routes: forwarded to the fake COP server over HTTPS (and copied into relay_cache), then answered
// from the station's copy while the peer is down. Reports requests per second (items_per_second)
// and the latency percentiles of one request.
//
// StalledServer: a server that accepts connections and never answers, asked at once for the 100
// tiles of a map view and 60 relayed GETs of the zone list. Reports when the last zone list came
// from the station's copy and the last tile answered 204 (seconds after the burst), and the
// station's threads before and at most during the burst.
//
//   ninja -C build bench_relay && build/bench/bench_relay
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_latency.h"
#include "client/config.h"
#include "client/net/peer_client_support.h"
#include "client/relay/relay.h"
#include "client/server/router.h"
#include "client/server/server.h"
#include "client/state.h"
#include "client/store.h"
#include "client/store_test_support.h"
#include "client/tiles/tiles.h"
#include "fake_cop/fake_cop.h"
#include "support/raw_http.h"

namespace kestrav {
namespace {

// The station's relay routes on 127.0.0.1 over a fresh store, signed in on the peer.
class Station {
 public:
  explicit Station(const testing::FakeCop& peer) {
    Result<DbPool> pool = test::run_async([&] { return open_store(dir_ / "kestrav-client.db"); });
    if (!pool.ok()) throw std::runtime_error(pool.error().chain());
    Result<AppState> state = test::run_async([&] {
      return build_app_state(dir_ / "kestrav-client.json", default_client_config(), *pool);
    });
    if (!state.ok()) throw std::runtime_error(state.error().chain());
    state_ = std::make_unique<AppState>(std::move(*state));

    OpenSession session{peer.https_url(), "tok-bench", testing::peer_client(peer)};
    state_->account_state->write([&](AccountState& a) { a.session = session; });

    auto listener =
        bind_listener(io_.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!listener.ok()) throw std::runtime_error(listener.error().message());
    port_ = listener_address(*listener)->port();
    std::vector<Route> routes = relay_router(*state_);
    for (Route& route : tile_routes(*state_)) routes.push_back(std::move(route));
    boost::asio::co_spawn(io_, serve_task(std::move(*listener), Router(std::move(routes))),
                          boost::asio::detached);
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Station() {
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }

  unsigned short port() const { return port_; }

 private:
  test::TempDir dir_;
  std::unique_ptr<AppState> state_;
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

// Sends one GET on the keep-alive connection and reads its whole answer; whether it was a 200
// with the expected stamp.
bool relayed_get(test::HttpConnection& connection, unsigned short port, const std::string& path,
                 bool from_cache) {
  const std::string request = test::request_text(
      "GET", path, {"Host: 127.0.0.1:" + std::to_string(port), "Content-Type: application/json"});
  test::RawResponse response;
  if (!connection.send(request) || connection.read(response)) return false;
  return response.status == 200 && response.header("x-kestrav-cache").has_value() == from_cache;
}

// A zone list of a busy exercise: 40 zones of 12 points each, about 20 kB.
std::string zone_list() {
  std::string body = "[";
  for (int z = 0; z < 40; ++z) {
    if (z > 0) body += ',';
    body += R"({"id":"ZONE-)" + std::to_string(z) + R"(","name":"Zone )" + std::to_string(z) +
            R"(","points":[)";
    for (int p = 0; p < 12; ++p) {
      if (p > 0) body += ',';
      body += "[48." + std::to_string(100 + z) + ",-4." + std::to_string(500 + p * 7) + "]";
    }
    body += "]}";
  }
  return body + "]";
}

void BM_RelayedGet(benchmark::State& state, testing::FakeCop* peer, unsigned short port,
                   bool from_cache) {
  if (from_cache) {
    peer->down();
  } else {
    peer->up();
  }
  test::HttpConnection connection(port, 30);
  bench::Latencies latencies;
  for (auto _ : state) {
    if (!latencies.time(
            [&] { return relayed_get(connection, port, "/api/v1/zones", from_cache); })) {
      state.SkipWithError("GET /api/v1/zones failed");
      break;
    }
  }
  latencies.report(state);
}

// The threads of this process now.
int process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

// One request of the burst on a connection of its own: the answer's bytes as they come, and when
// the station closed the connection after it.
struct Pending {
  std::string target;
  int fd = -1;
  std::string received;
  double ended_s = -1;
};

void BM_StalledServer(benchmark::State& state, testing::FakeCop* peer, unsigned short port) {
  constexpr int kTiles = 100;
  constexpr int kRelayed = 60;
  peer->up();
  peer->silent(false);
  test::HttpConnection warm(port, 30);
  if (!relayed_get(warm, port, "/api/v1/zones", false)) {
    state.SkipWithError("the zone list could not be copied first");
    return;
  }
  for (auto _ : state) {
    peer->silent(true);
    const int threads_before = process_threads();
    std::atomic<int> threads_most = threads_before;
    std::atomic<bool> sampling = true;
    std::thread sampler([&] {
      while (sampling) {
        threads_most = std::max(threads_most.load(), process_threads() - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });

    std::vector<Pending> burst;
    for (int i = 0; i < kTiles + kRelayed; ++i) {
      Pending p;
      p.target = i < kTiles ? "/api/v1/tiles/osm/12/" + std::to_string(1000 + i % 10) + "/" +
                                  std::to_string(2000 + i / 10) + ".png"
                            : "/api/v1/zones";
      burst.push_back(std::move(p));
    }
    const auto start = std::chrono::steady_clock::now();
    for (Pending& p : burst) {
      p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(p.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      const std::string request = test::request_text(
          "GET", p.target, {"Host: 127.0.0.1:" + std::to_string(port), "Connection: close"});
      ::send(p.fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    // Every answer is read to the connection's end, or given up after 200 s.
    std::size_t open = burst.size();
    while (open > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(200)) {
      std::vector<pollfd> fds;
      std::vector<Pending*> of;
      for (Pending& p : burst) {
        if (p.ended_s >= 0) continue;
        fds.push_back({p.fd, POLLIN, 0});
        of.push_back(&p);
      }
      ::poll(fds.data(), fds.size(), 1000);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[4096];
        ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          of[i]->received.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        of[i]->ended_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ::close(of[i]->fd);
        --open;
      }
    }
    sampling = false;
    sampler.join();
    peer->silent(false);

    double last_copy = 0;
    double last_tile = 0;
    int copies = 0;
    int empty_tiles = 0;
    for (Pending& p : burst) {
      if (p.ended_s < 0) ::close(p.fd);
      if (p.target == "/api/v1/zones") {
        if (p.received.starts_with("HTTP/1.1 200") &&
            p.received.find("x-kestrav-cache") != std::string::npos) {
          ++copies;
          last_copy = std::max(last_copy, p.ended_s);
        }
      } else if (p.received.starts_with("HTTP/1.1 204")) {
        ++empty_tiles;
        last_tile = std::max(last_tile, p.ended_s);
      }
    }
    if (copies != kRelayed || empty_tiles != kTiles) {
      state.SkipWithError(("copies " + std::to_string(copies) + "/" + std::to_string(kRelayed) +
                           ", tiles 204 " + std::to_string(empty_tiles) + "/" +
                           std::to_string(kTiles))
                              .c_str());
      break;
    }
    state.counters["last_copy_s"] = last_copy;
    state.counters["last_tile_s"] = last_tile;
    state.counters["threads_before"] = threads_before;
    state.counters["threads_most"] = threads_most.load();
  }
}

}  // namespace
}  // namespace kestrav

int main(int argc, char** argv) {
  using namespace kestrav;
  testing::FakeCop peer;
  peer.route("GET", "/api/v1/zones", {testing::FakeAnswer{200, zone_list()}});
  Station station(peer);

  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("RelayedGet/forwarded", BM_RelayedGet, &peer, station.port(), false)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("RelayedGet/from_cache", BM_RelayedGet, &peer, station.port(), true)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("StalledServer", BM_StalledServer, &peer, station.port())
      ->UseRealTime()
      ->Unit(benchmark::kSecond)
      ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
