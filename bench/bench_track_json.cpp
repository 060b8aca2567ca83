// Writing and reading the track list: the hot path of GET /api/tracks and of applying the COP
// server's picture. 10,000 tracks, each with a full trail of 120 positions. When RapidJSON is
// installed, its Writer writes the same document and its Reader parses our text in the same run,
// as a yardstick.
//
//   ninja -C build bench_track_json && build/bench/bench_track_json
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef KESTRAV_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

#include "base/json.h"
#include "base/time.h"
#include "records/track.h"
#include "records/track_json.h"

namespace kestrav {
namespace {

// Each benchmark passes this constant to its tracks/s counter instead of counting records, and the
// RapidJSON reader checks its parsed array against it, so make_tracks has to build exactly this
// many.
constexpr int kTracks = 10'000;
constexpr int kTrail = 120;

// The data depend only on the two loop indices, so each run works on the same records. Track i
// keeps one longitude, from -4.5 down to -5.19993 for i = 9999, while its trail climbs from
// latitude 48.0 to 48.0 + 119 * 0.0013 = 48.1547.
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
      // The braces fill Position by place, so the values must follow the order of its members. Fix
      // k lies 10 * k seconds after t0, and the altitude is left absent, which gives the RapidJSON
      // writer below an optional member to skip.
      t.trail.push_back({48.0 + k * 0.0013,
                         -4.5 - i * 0.00007,
                         std::nullopt,
                         11.4,
                         231.7,
                         230.0,
                         {t0.seconds + k * 10, static_cast<uint32_t>(k) * 1'000'000u}});
    }
    // The current position repeats the last fix, at t0 + 1190 s, so a track carries 121 positions
    // in all; updated_at falls ten seconds later, at t0 + 1200 s.
    t.position = t.trail.back();
    t.source_id = "CLI-4F2A9C";
    t.updated_at = {t0.seconds + kTrail * 10, 123'000'000};
    tracks.push_back(std::move(t));
  }
  return tracks;
}

// The list is built on the first call and shared read-only afterwards. The benchmarks make that
// call before their timed loop, so building the records never counts in a result.
const std::vector<Track>& tracks() {
  static const std::vector<Track> all = make_tracks();
  return all;
}

// The string is created anew in each iteration with room for only 128 bytes, so the time includes
// the reallocations as it grows to the whole document.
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
  // The library multiplies this value by the iterations and divides by the elapsed time: 10,000
  // tracks over 50 iterations in 2 s would show as 250,000 tracks/s.
  state.counters["tracks/s"] = benchmark::Counter(static_cast<double>(kTracks),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteTrackList)->Unit(benchmark::kMillisecond);

// As GET /api/tracks writes its answer: track after track into one reused buffer, handed on
// (here dropped) whenever it holds kPiece bytes or more.
constexpr std::size_t kPiece = 64 * 1024;

// The string lives outside the loop, so the capacity gained by the first pieces serves the later
// ones. bytes restarts in each iteration and ends as the size of one document, which the byte rate
// then multiplies by the iterations.
void BM_WriteTrackListInPieces(benchmark::State& state) {
  const auto& all = tracks();
  std::size_t bytes = 0;
  std::string out;
  for (auto _ : state) {
    bytes = 0;
    out = "[";
    for (std::size_t i = 0; i < all.size(); ++i) {
      // The comma depends on the index, not on the buffer being empty: after a piece is dropped,
      // the next one has to begin with the comma that separates its first track from the previous
      // one.
      if (i > 0) out += ',';
      json::write(out, all[i]);
      // The size is tested only after a whole track, so a piece can exceed kPiece: a buffer at
      // 65,535 bytes still takes one more full track before it is dropped.
      if (out.size() >= kPiece) {
        benchmark::DoNotOptimize(out.data());
        bytes += out.size();
        out.clear();
      }
    }
    out += ']';
    bytes += out.size();
  }
  state.counters["tracks/s"] = benchmark::Counter(static_cast<double>(kTracks),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteTrackListInPieces)->Unit(benchmark::kMillisecond);

// The text is written once, before timing starts. The parsed list is local to the loop body, so
// freeing its records is measured along with building them.
void BM_ReadTrackList(benchmark::State& state) {
  std::string text;
  json::write(text, tracks());
  for (auto _ : state) {
    auto read = json::read<std::vector<Track>>(text);
    if (!read.ok()) state.SkipWithError("refused");
    benchmark::DoNotOptimize(read);
  }
  state.counters["tracks/s"] = benchmark::Counter(static_cast<double>(kTracks),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTrackList)->Unit(benchmark::kMillisecond);

#ifdef KESTRAV_BENCH_RAPIDJSON

// The same members in the same order and under the same rules as the station's writer; times are
// formatted by the station's own routine, since RapidJSON has none.
template <class W>
void rapidjson_position(W& w, const Position& p, std::string& scratch) {
  w.StartObject();
  w.Key("latitude");
  w.Double(p.latitude);
  w.Key("longitude");
  w.Double(p.longitude);
  // The pairs point into p and copy no value. In the loop below, *value is the optional and
  // **value its number; an absent one leaves out the key as well, rather than writing null.
  const std::pair<const char*, const std::optional<double>*> optionals[] = {
      {"altitude_m", &p.altitude_m},
      {"speed_knots", &p.speed_knots},
      {"course_deg", &p.course_deg},
      {"heading_deg", &p.heading_deg}};
  for (const auto& [key, value] : optionals) {
    if (!*value) continue;
    w.Key(key);
    w.Double(**value);
  }
  w.Key("timestamp");
  // append_json_time adds to the end of the string, so without this the text of the previous time
  // would stay in front. The writer copies the characters into its own output, which leaves
  // scratch free for the next call.
  scratch.clear();
  append_json_time(scratch, p.timestamp);
  w.String(scratch.data(), static_cast<rapidjson::SizeType>(scratch.size()));
  w.EndObject();
}

template <class W>
void rapidjson_optional(W& w, const char* key, const std::optional<std::string>& value) {
  // Only an absent value is skipped; a present but empty string is still written, as "".
  if (!value) return;
  w.Key(key);
  w.String(value->data(), static_cast<rapidjson::SizeType>(value->size()));
}

template <class W>
void rapidjson_track(W& w, const Track& t, std::string& scratch) {
  w.StartObject();
  w.Key("id");
  w.String(t.id.data(), static_cast<rapidjson::SizeType>(t.id.size()));
  w.Key("track_type");
  w.String(to_string(t.track_type));
  w.Key("classification");
  w.String(to_string(t.classification));
  w.Key("label");
  w.String(t.label.data(), static_cast<rapidjson::SizeType>(t.label.size()));
  rapidjson_optional(w, "callsign", t.callsign);
  if (t.mmsi) {
    w.Key("mmsi");
    w.Uint(*t.mmsi);
  }
  rapidjson_optional(w, "vessel_type", t.vessel_type);
  w.Key("position");
  rapidjson_position(w, t.position, scratch);
  w.Key("trail");
  w.StartArray();
  for (const Position& p : t.trail) rapidjson_position(w, p, scratch);
  w.EndArray();
  rapidjson_optional(w, "remarks", t.remarks);
  rapidjson_optional(w, "stanag1166", t.stanag1166);
  rapidjson_optional(w, "nationality", t.nationality);
  w.Key("source_id");
  w.String(t.source_id.data(), static_cast<rapidjson::SizeType>(t.source_id.size()));
  rapidjson_optional(w, "modified_by", t.modified_by);
  rapidjson_optional(w, "created_by", t.created_by);
  w.Key("updated_at");
  scratch.clear();
  append_json_time(scratch, t.updated_at);
  w.String(scratch.data(), static_cast<rapidjson::SizeType>(scratch.size()));
  w.EndObject();
}

// Buffer and writer are both new in each iteration, matching the fresh string of
// BM_WriteTrackList, so growth of the output is measured here too.
void BM_WriteTrackList_RapidJson(benchmark::State& state) {
  const auto& all = tracks();
  std::size_t bytes = 0;
  std::string scratch;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartArray();
    for (const Track& t : all) rapidjson_track(w, t, scratch);
    w.EndArray();
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.counters["tracks/s"] = benchmark::Counter(static_cast<double>(kTracks),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteTrackList_RapidJson)->Unit(benchmark::kMillisecond);

void BM_WriteTrackListInPieces_RapidJson(benchmark::State& state) {
  const auto& all = tracks();
  std::size_t bytes = 0;
  std::string scratch;
  rapidjson::StringBuffer buffer;
  for (auto _ : state) {
    bytes = 0;
    // The last piece of the previous iteration was counted but not dropped, so it has to go before
    // a new document starts. Clearing keeps the memory already allocated.
    buffer.Clear();
    // A writer produces one root value, hence a new one per document. It tracks nesting and commas
    // itself, so emptying the buffer between tracks does not disturb the array.
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartArray();
    for (const Track& t : all) {
      rapidjson_track(w, t, scratch);
      if (buffer.GetSize() >= kPiece) {
        benchmark::DoNotOptimize(buffer.GetString());
        bytes += buffer.GetSize();
        buffer.Clear();
      }
    }
    w.EndArray();
    bytes += buffer.GetSize();
  }
  state.counters["tracks/s"] = benchmark::Counter(static_cast<double>(kTracks),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteTrackListInPieces_RapidJson)->Unit(benchmark::kMillisecond);

// Parsing our text into RapidJSON's document (no records built): what a fast reader costs.
void BM_ReadTrackList_RapidJsonDocument(benchmark::State& state) {
  std::string text;
  json::write(text, tracks());
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    // Size() may be called only on an array, so the parse error has to be tested first; the count
    // then catches a list of the wrong length.
    if (document.HasParseError() || document.Size() != kTracks) state.SkipWithError("refused");
    benchmark::DoNotOptimize(document);
  }
  state.counters["tracks/s"] = benchmark::Counter(static_cast<double>(kTracks),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTrackList_RapidJsonDocument)->Unit(benchmark::kMillisecond);

#endif

}  // namespace
}  // namespace kestrav

BENCHMARK_MAIN();
