// Throughput of the acquisition decoders and track rules: NMEA sentences, AIS messages (one and
// two fragments) and AIS track updates in tables of 1,000 to 50,000 targets.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/track.h"
#include "nmea/ais.h"
#include "nmea/processing.h"
#include "nmea/sentence.h"
#include "nmea/simulation.h"
#include "nmea/targets.h"

namespace kestrav {
namespace {

const char* const kRmc = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";
const char* const kGga = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
const char* const kVtg = "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48";

void BM_ParseGpsSentence(benchmark::State& state, const char* line) {
  for (auto _ : state) {
    auto sentence = parse_gps_sentence(line);
    benchmark::DoNotOptimize(sentence);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_ParseGpsSentence, rmc, kRmc);
BENCHMARK_CAPTURE(BM_ParseGpsSentence, gga, kGga);
BENCHMARK_CAPTURE(BM_ParseGpsSentence, vtg, kVtg);

// Assembly and decoding of a single-fragment position report.
void BM_AisSingleFragment(benchmark::State& state) {
  AisFragmentBuffer buffer;
  const std::string line = "!AIVDM,1,1,,A,13HOFg001OwbecLKaR3Kf9H00000,0*04";
  for (auto _ : state) {
    auto payload = assemble_ais_sentence(buffer, line);
    auto report = decode_ais_payload(*payload);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AisSingleFragment);

// Assembly and decoding of a two-fragment static and voyage report (two sentences a message).
void BM_AisTwoFragments(benchmark::State& state) {
  AisFragmentBuffer buffer;
  const std::string first =
      "!AIVDM,2,1,1,A,55?MbV02;H;s<HtKR20EHE:0@T4@Dn2222222216L961O5Gf0NSQEp6ClRp8,0*1C";
  const std::string second = "!AIVDM,2,2,1,A,88888888880,2*25";
  for (auto _ : state) {
    auto pending = assemble_ais_sentence(buffer, first);
    benchmark::DoNotOptimize(pending);
    auto payload = assemble_ais_sentence(buffer, second);
    auto report = decode_ais_payload(*payload);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AisTwoFragments);

// A table of N AIS targets, each with a full trail, built directly.
TrackTable make_table(uint32_t targets, uint32_t first_mmsi) {
  TrackTable tracks;
  for (uint32_t i = 0; i < targets; ++i) {
    Track t;
    t.id = ais_track_id(first_mmsi + i);
    t.track_type = TrackType::ais;
    t.mmsi = first_mmsi + i;
    t.label = std::to_string(first_mmsi + i);
    t.position.latitude = 48.0 + i * 1e-5;
    t.position.longitude = -4.0;
    t.trail.assign(kTrailLimit, t.position);
    tracks.emplace(t.id, std::move(t));
  }
  return tracks;
}

Position sample_position(uint32_t i) {
  Position p;
  p.latitude = 48.0 + i * 1e-5;
  p.longitude = -4.0;
  p.speed_knots = 10.0;
  p.course_deg = 90.0;
  return p;
}

// Position reports applied round-robin to the targets of a table of N, as the processing task
// does under the table's write lock: lookup, trail shift, new position.
void BM_AisTrackUpdate(benchmark::State& state) {
  const auto targets = static_cast<uint32_t>(state.range(0));
  TrackTable tracks = make_table(targets, 200000000);
  std::vector<AisReport> reports;
  reports.reserve(targets);
  for (uint32_t i = 0; i < targets; ++i) {
    reports.push_back(AisReport{1, 200000000 + i, AisReport::PositionReport{sample_position(i)}});
  }
  size_t next = 0;
  for (auto _ : state) {
    apply_ais_report(tracks, reports[next], "BENCH");
    next = next + 1 == reports.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AisTrackUpdate)->Arg(1000)->Arg(10000)->Arg(50000);

// The first report of a new MMSI in a table of N: the table's MMSI index is asked for a track
// carrying that MMSI to take over before a new track is made, in the same time whatever N. The new
// track is removed again outside the timing.
void BM_AisTrackCreate(benchmark::State& state) {
  const auto targets = static_cast<uint32_t>(state.range(0));
  TrackTable tracks = make_table(targets, 200000000);
  const AisReport report{1, 300000000, AisReport::PositionReport{sample_position(0)}};
  const std::string id = ais_track_id(300000000);
  for (auto _ : state) {
    apply_ais_report(tracks, report, "BENCH");
    state.PauseTiming();
    tracks.erase(id);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AisTrackCreate)->Arg(1000)->Arg(10000)->Arg(50000);

// Whole per-line work (trim, checksum, assembly, decoding, track update) for a simulated AIVDM
// line of a known target in a table of N targets.
void BM_ProcessAisLine(benchmark::State& state) {
  TrackTable tracks = make_table(static_cast<uint32_t>(state.range(0)), 200000000);
  AisFragmentBuffer buffer;
  SimulatedFleet fleet = make_simulated_fleet();
  const std::string line = simulated_aivdm_sentence(fleet.targets[0]);
  process_line(buffer, tracks, line, "OWN-BENCH", "BENCH");
  for (auto _ : state) {
    auto effect = process_line(buffer, tracks, line, "OWN-BENCH", "BENCH");
    benchmark::DoNotOptimize(effect);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessAisLine)->Arg(1000)->Arg(10000)->Arg(50000);

}  // namespace
}  // namespace kestrav

BENCHMARK_MAIN();
