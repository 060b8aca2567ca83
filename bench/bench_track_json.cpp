// Writing and reading the track list: the hot path of GET /api/tracks and of applying the COP
// server's picture. 10,000 tracks, each with a full trail of 120 positions.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "records/track.h"
#include "records/track_json.h"

namespace kestrav {
namespace {

constexpr int kTracks = 10'000;
constexpr int kTrail = 120;

std::vector<Track> make_tracks() {
  std::vector<Track> tracks;
  tracks.reserve(kTracks);
  UtcTime t0{1740830400, 0};
  for (int i = 0; i < kTracks; ++i) {
    Track t;
    t.id = "AIS-" + std::to_string(227000000 + i);
    t.track_type = TrackType::ais;
    t.classification = Classification::neutral;
    t.label = "NAVIRE " + std::to_string(i);
    t.mmsi = 227000000u + static_cast<uint32_t>(i);
    t.vessel_type = "Cargo";
    for (int k = 0; k < kTrail; ++k) {
      t.trail.push_back({48.0 + k * 0.0013, -4.5 - i * 0.00007, std::nullopt, 11.4, 231.7, 230.0,
                         {t0.seconds + k * 10, static_cast<uint32_t>(k) * 1'000'000u}});
    }
    t.position = t.trail.back();
    t.source_id = "CLI-4F2A9C";
    t.updated_at = {t0.seconds + kTrail * 10, 123'000'000};
    tracks.push_back(std::move(t));
  }
  return tracks;
}

const std::vector<Track>& tracks() {
  static const std::vector<Track> all = make_tracks();
  return all;
}

void BM_WriteTrackList(benchmark::State& state) {
  const auto& all = tracks();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(128);
    json::write(out, all);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["tracks/s"] =
      benchmark::Counter(static_cast<double>(kTracks), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteTrackList)->Unit(benchmark::kMillisecond);

void BM_ReadTrackList(benchmark::State& state) {
  std::string text;
  json::write(text, tracks());
  for (auto _ : state) {
    auto read = json::read<std::vector<Track>>(text);
    if (!read.ok()) state.SkipWithError("refused");
    benchmark::DoNotOptimize(read);
  }
  state.counters["tracks/s"] =
      benchmark::Counter(static_cast<double>(kTracks), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTrackList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrav

BENCHMARK_MAIN();
