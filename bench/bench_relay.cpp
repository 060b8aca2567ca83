// Relayed GETs as the page sends them, from a client socket over loopback to the station's relay
// routes: forwarded to the fake COP server over HTTPS (and copied into relay_cache), then answered
// from the station's copy while the peer is down. Reports requests per second (items_per_second)
// and the latency percentiles of one request.
//
//   ninja -C build bench_relay && build/bench/bench_relay
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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
    boost::asio::co_spawn(io_, serve_task(std::move(*listener), Router(relay_router(*state_))),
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
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
