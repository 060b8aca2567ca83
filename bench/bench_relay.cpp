// Relayed GETs as the page sends them, from a client socket over loopback to the station's relay
// routes: forwarded to the fake COP server over HTTPS (and copied into relay_cache), then answered
// from the station's copy while the peer is down. Reports requests per second (items_per_second)
// and the latency percentiles of one request.
//
//   ninja -C build bench_relay && build/bench/bench_relay
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/config.h"
#include "client/net/https_client.h"
#include "client/net/tls.h"
#include "client/relay/relay.h"
#include "client/server/router.h"
#include "client/server/server.h"
#include "client/state.h"
#include "client/store.h"
#include "fake_cop/fake_cop.h"

namespace kestrav {
namespace {

template <class T>
boost::asio::awaitable<void> store_into(std::optional<T>& out, boost::asio::awaitable<T> work) {
  out.emplace(co_await std::move(work));
}

template <class T>
T run_to_end(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, store_into(out, std::move(work)),
                        [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// The station's relay routes on 127.0.0.1 over a fresh store, signed in on the peer.
class Station {
 public:
  explicit Station(const testing::FakeCop& peer)
      : dir_(std::filesystem::temp_directory_path() /
             ("kestrav-bench-relay-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    Result<DbPool> pool = run_to_end(open_store(dir_ / "kestrav-client.db"));
    if (!pool.ok()) throw std::runtime_error(pool.error().chain());
    Result<AppState> state =
        run_to_end(build_app_state(dir_ / "kestrav-client.json", default_client_config(), *pool));
    if (!state.ok()) throw std::runtime_error(state.error().chain());
    state_ = std::make_unique<AppState>(std::move(*state));

    auto tls = build_tls_config(TrustSources{{peer.ca_file()}, {}});
    if (!tls.ok()) throw std::runtime_error(tls.error().chain());
    auto client = make_https_client(*tls, std::chrono::seconds(15));
    if (!client.ok()) throw std::runtime_error(client.error().chain());
    OpenSession session{peer.https_url(), "tok-bench", *client};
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
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  unsigned short port() const { return port_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<AppState> state_;
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

// One keep-alive connection to the station.
class Connection {
 public:
  explicit Connection(unsigned short port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect");
    }
  }
  ~Connection() { ::close(fd_); }

  // Sends one GET and reads its whole answer; whether it was a 200 with the expected stamp.
  bool get(const std::string& path, bool from_cache) {
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nContent-Type: application/json\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return false;
    }
    std::size_t header_end;
    while ((header_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) return false;
    }
    const std::string head = pending_.substr(0, header_end);
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) return false;
    if ((head.find("x-kestrav-cache") != std::string::npos) != from_cache) return false;
    const std::size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) return false;
    const std::size_t need = header_end + 4 + std::stoul(head.substr(at + 16));
    while (pending_.size() < need) {
      if (!receive()) return false;
    }
    pending_.erase(0, need);
    return true;
  }

 private:
  bool receive() {
    char chunk[1 << 16];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  unsigned short port_;
  std::string pending_;
};

double percentile(const std::vector<double>& sorted_ms, double p) {
  if (sorted_ms.empty()) return 0.0;
  const std::size_t at =
      std::min(sorted_ms.size() - 1, static_cast<std::size_t>(p * (sorted_ms.size() - 1) + 0.5));
  return sorted_ms[at];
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
  Connection connection(port);
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = connection.get("/api/v1/zones", from_cache);
    const auto end = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("GET /api/v1/zones failed");
      break;
    }
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  state.SetItemsProcessed(static_cast<int64_t>(latencies_ms.size()));
  state.counters["p50_ms"] = percentile(latencies_ms, 0.50);
  state.counters["p90_ms"] = percentile(latencies_ms, 0.90);
  state.counters["p99_ms"] = percentile(latencies_ms, 0.99);
  state.counters["max_ms"] = latencies_ms.empty() ? 0.0 : latencies_ms.back();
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
