// The outbox drained to the fake COP server over the real link: 100,000 queued track changes (as
// the local API queues them while the link is down), then the sync supervisor logs in, opens the
// WebSocket over TLS and sends them in "offline_batch" frames until the link shows "online" with
// the server's confirmation of every batch.
// Reports changes per second (items_per_second) and the process's peak resident memory during the
// drain.
//
//   ninja -C build bench_sync && build/bench/bench_sync
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/config.h"
#include "client/state.h"
#include "client/store.h"
#include "client/store_test_support.h"
#include "client/sync/supervisor.h"
#include "fake_cop/fake_cop.h"
#include "records/client_message.h"
#include "records/track.h"

namespace kestrav {
namespace {

constexpr int kQueuedChanges = 100'000;

// A manual track as the page creates it, one per change.
std::string queued_upsert(int n) {
  Track track;
  track.id = "TRK-" + std::to_string(n);
  track.track_type = TrackType::manual;
  track.label = "Contact " + std::to_string(n);
  track.position.latitude = 48.0 + (n % 1000) * 0.001;
  track.position.longitude = -4.5 - (n % 777) * 0.001;
  track.position.timestamp = UtcTime::from_unix(1'740'830'400 + n);
  track.source_id = "CLI-BENCH0";
  track.updated_at = track.position.timestamp;
  return write_client_message(ClientMessage{track});
}

// The process's peak resident set (VmHWM), in bytes; resettable through clear_refs.
int64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_DrainQueuedChanges(benchmark::State& bench, testing::FakeCop* peer) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kestrav-bench-sync-" + std::to_string(::getpid()));
  for (auto _ : bench) {
    bench.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    peer->reset();
    peer->add_user("bench", "pw", "tok-bench", testing::fake_profile_json("U-BENCH", "bench"));
    ClientConfig config = default_client_config();
    config.client_id = "CLI-BENCH0";
    config.server_url = peer->https_url();
    config.ws_url = peer->wss_url();
    config.username = "bench";
    config.password = "pw";
    Result<DbPool> pool = test::run_async([&] { return open_store(dir / "kestrav-client.db"); });
    if (!pool.ok()) throw std::runtime_error(pool.error().chain());
    Result<AppState> built = test::run_async(
        [&] { return build_app_state(dir / "kestrav-client.json", config, *pool); });
    if (!built.ok()) throw std::runtime_error(built.error().chain());
    AppState state = std::move(built).value();
    auto seed = [](SQLite::Database& db) -> Result<void> {
      SQLite::Transaction transaction(db);
      SQLite::Statement insert(db, "INSERT INTO outbox (payload, created_at) VALUES (?, ?)");
      for (int n = 0; n < kQueuedChanges; ++n) {
        insert.bind(1, queued_upsert(n));
        insert.bind(2, "2025-03-01T08:30:00+00:00");
        insert.exec();
        insert.reset();
      }
      transaction.commit();
      return Result<void>();
    };
    Result<void> seeded = test::run_async([&] { return state.db_pool.run(std::move(seed)); });
    if (!seeded.ok()) throw std::runtime_error(seeded.error().chain());

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    boost::asio::cancellation_signal stop;
    std::promise<void> ended;
    auto strand = boost::asio::make_strand(io);
    reset_peak_resident();
    const int64_t resident_before = peak_resident_bytes();
    bench.ResumeTiming();

    boost::asio::co_spawn(strand, run_sync(clone_app_state(state)),
                          boost::asio::bind_cancellation_slot(
                              stop.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
    // The link shows "online" once the opening's drain has sent the whole outbox, and no change
    // pending once the server has confirmed the last batch.
    while (!state.sync_status->read([](const SyncStatus& s) {
      return s.link == LinkState::online && s.pending_ops == 0;
    })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    bench.PauseTiming();
    bench.counters["peak_resident_MiB"] =
        static_cast<double>(peak_resident_bytes()) / (1024.0 * 1024.0);
    bench.counters["resident_before_MiB"] =
        static_cast<double>(resident_before) / (1024.0 * 1024.0);
    boost::asio::post(strand, [&stop] { stop.emit(boost::asio::cancellation_type::terminal); });
    ended.get_future().wait();
    work.reset();
    io.stop();
    for (std::thread& t : threads) t.join();
    const int64_t left = test::run_async([&] { return count_outbox(state.db_pool); }).value();
    if (left != 0) {
      bench.SkipWithError("the outbox was not drained");
      break;  // a skipped run's timing may not be resumed
    }
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(bench.iterations() * kQueuedChanges);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrav

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kestrav::testing::FakeCop peer;
  kestrav::testing::TrustOnly trust(peer.ca_file());
  benchmark::RegisterBenchmark("BM_DrainQueuedChanges", kestrav::BM_DrainQueuedChanges, &peer)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
