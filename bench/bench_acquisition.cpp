// End to end through acquisition: recorded AIS traffic (the GPSD sample, repeated to about 128,000
// sentences) sent over a TCP connection into a running acquisition session (TCP source, line
// queue, processing task, track table), as fast as the session takes it. Reports the sentences per
// second that reach the track table, the process's CPU time (user + system, every thread) per
// sentence and how many times per iteration a runtime thread went to sleep (`sleeps`). When
// GPSD's `gpsdecode` is installed, the same run decodes the same sentences with it (one process
// reading a file, writing JSON to /dev/null) as a yardstick.
//
//   ninja -C build bench_acquisition && build/bench/bench_acquisition
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/acquisition/supervisor.h"
#include "client/state.h"
#include "client/store.h"
#include "nmea/simulation.h"

namespace kestrav {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr int kRepeats = 1'085;  // copies of the sample (118 sentences) per iteration
constexpr uint32_t kMarkerMmsi = 999999999;

// The sample's sentences ("!" lines), each ended by CR LF.
std::string sample_sentences(size_t& count) {
  const fs::path path = fs::path(KESTRAV_SOURCE_DIR) / "tests/data/ais/sample.aivdm";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::string out;
  std::string line;
  count = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '!') continue;
    if (line.back() == '\r') line.pop_back();
    out += line + "\r\n";
    ++count;
  }
  return out;
}

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Voluntary context switches of every thread but the calling one (which sends and polls): each
// is a thread of the runtime that went to sleep to wait for something, a hand-off to be woken.
long runtime_sleeps() {
  long total = 0;
  const std::string self = std::to_string(::gettid());
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
    }
  }
  return total;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// A running acquisition whose AIS source is a TCP server of this program.
class RunningAcquisition {
 public:
  RunningAcquisition()
      : work_(io_.get_executor()), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    dir_ = fs::temp_directory_path() / ("kestrav-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });

    ClientConfig config = default_client_config();
    config.gps_source = "none";
    config.ais_source = "tcp://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    auto build = [&]() -> asio::awaitable<void> {
      Result<DbPool> pool = co_await open_store(dir_ / "kestrav-client.db");
      if (!pool.ok()) throw std::runtime_error(pool.error().message());
      Result<AppState> built =
          co_await build_app_state(dir_ / "kestrav-client.json", config, *pool);
      if (!built.ok()) throw std::runtime_error(built.error().message());
      state_.emplace(std::move(built).value());
    };
    asio::co_spawn(io_, build(), asio::use_future).get();
    asio::co_spawn(io_,
                   run_acquisition(clone_app_state(*state_), state_->config_changes->subscribe()),
                   asio::detached);
    peer_.emplace(acceptor_.accept());
  }
  ~RunningAcquisition() {
    peer_.reset();
    state_->config_changes->close();
    work_.reset();
    io_.stop();
    for (std::thread& t : threads_) t.join();
    state_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  AppState& state() { return *state_; }
  void send(const std::string& bytes) { asio::write(*peer_, asio::buffer(bytes)); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<asio::ip::tcp::socket> peer_;
  fs::path dir_;
  std::optional<AppState> state_;
};

// The sentences of one iteration, ended by a position report of a vessel of its own: its track
// shows that every line before it has been processed, since the queue keeps the order.
struct Traffic {
  std::string bytes;
  size_t sentences = 0;
};

const Traffic& traffic() {
  static const Traffic all = [] {
    Traffic t;
    size_t per_sample = 0;
    const std::string sample = sample_sentences(per_sample);
    for (int i = 0; i < kRepeats; ++i) t.bytes += sample;
    SimulatedVessel marker{kMarkerMmsi, 48.0, -4.0, 10.0, 90.0};
    t.bytes += simulated_aivdm_sentence(marker) + "\r\n";
    t.sentences = per_sample * kRepeats + 1;
    return t;
  }();
  return all;
}

void report(benchmark::State& bench, double cpu_s) {
  const double total =
      static_cast<double>(traffic().sentences) * static_cast<double>(bench.iterations());
  bench.SetItemsProcessed(static_cast<int64_t>(total));
  bench.counters["sentences_per_s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
  bench.counters["cpu_us_per_sentence"] = benchmark::Counter(cpu_s * 1e6 / total);
}

void BM_AisOverTcpIntoTrackTable(benchmark::State& bench) {
  const std::string& batch = traffic().bytes;
  const std::string marker_id = "AIS-" + std::to_string(kMarkerMmsi);

  RunningAcquisition running;
  auto marker_seen = [&] {
    return running.state().track_table->read(
        [&](const TrackTable& t) { return t.contains(marker_id); });
  };
  double cpu = 0;
  long slept = 0;
  for (auto _ : bench) {
    const long sleeps_before = runtime_sleeps();
    running.state().track_table->write([&](TrackTable& t) { t.erase(marker_id); });
    const double cpu_before = cpu_seconds();
    running.send(batch);
    while (!marker_seen()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    cpu += cpu_seconds() - cpu_before;
    slept += runtime_sleeps() - sleeps_before;
  }
  report(bench, cpu);
  bench.counters["sleeps"] =
      benchmark::Counter(static_cast<double>(slept), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AisOverTcpIntoTrackTable)->UseRealTime()->Unit(benchmark::kMillisecond);

// The first `gpsdecode` on the PATH, or nothing.
std::optional<std::string> find_gpsdecode() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / "gpsdecode";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

// GPSD's decoder on the same sentences: one process per iteration reading them from a file and
// writing its JSON to /dev/null. Its CPU time is the child's own (user + system).
void BM_GpsdecodeSameSentences(benchmark::State& bench) {
  const std::optional<std::string> gpsdecode = find_gpsdecode();
  if (!gpsdecode) {
    bench.SkipWithError("gpsdecode is not installed (Debian package gpsd-clients)");
    return;
  }
  const fs::path input =
      fs::temp_directory_path() / ("kestrav-bench-" + std::to_string(::getpid()) + ".aivdm");
  std::ofstream(input, std::ios::binary) << traffic().bytes;
  double cpu = 0;
  for (auto _ : bench) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(gpsdecode->c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, gpsdecode->c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (spawned != 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      bench.SkipWithError("gpsdecode failed");
      break;
    }
    cpu += seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  }
  std::error_code ignored;
  fs::remove(input, ignored);
  report(bench, cpu);
}
BENCHMARK(BM_GpsdecodeSameSentences)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrav

BENCHMARK_MAIN();
