// Decodes recorded traffic (tests/data/ais, GPSD's sample with gpsdecode's output) and checks
// every position and static report of the types the station reads against the reference decode.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nmea/ais.h"

namespace kestrav {
namespace {

const std::string kDataDir = std::string(KESTRAV_SOURCE_DIR) + "/tests/data/ais/";

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The raw text after "key": in a flat JSON object: a number, or a string without its quotes.
std::optional<std::string> json_field(const std::string& object, const std::string& key) {
  const std::string tag = "\"" + key + "\":";
  const size_t at = object.find(tag);
  if (at == std::string::npos) return std::nullopt;
  size_t pos = at + tag.size();
  if (object[pos] == '"') {
    std::string text;
    for (++pos; pos < object.size() && object[pos] != '"'; ++pos) {
      if (object[pos] == '\\' && pos + 1 < object.size()) ++pos;
      text.push_back(object[pos]);
    }
    return text;
  }
  const size_t end = object.find_first_of(",}", pos);
  return object.substr(pos, end - pos);
}

double json_number(const std::string& object, const std::string& key) {
  const auto text = json_field(object, key);
  EXPECT_TRUE(text.has_value()) << key << " in " << object;
  return text ? std::stod(*text) : NAN;
}

std::optional<double> available(double value, double not_available) {
  if (value == not_available) return std::nullopt;
  return value;
}

void expect_measure(std::optional<double> actual, std::optional<double> expected,
                    const char* what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(actual.has_value(), expected.has_value());
  if (actual) {
    EXPECT_NEAR(*actual, *expected, 1e-9);
  }
}

void expect_position(const std::optional<Position>& position, const std::string& expected) {
  const double lat = json_number(expected, "lat");
  const double lon = json_number(expected, "lon");
  if (lat == 91.0 || lon == 181.0) {
    EXPECT_FALSE(position.has_value()) << "not available position";
    return;
  }
  ASSERT_TRUE(position.has_value());
  EXPECT_NEAR(position->latitude, lat, 1e-6);
  EXPECT_NEAR(position->longitude, lon, 1e-6);
  expect_measure(position->speed_knots, available(json_number(expected, "speed"), 102.3), "speed");
  expect_measure(position->course_deg, available(json_number(expected, "course"), 360.0), "course");
  expect_measure(position->heading_deg, available(json_number(expected, "heading"), 511.0),
                 "heading");
}

// Decodes the whole sample in order through one fragment buffer, as the processing task would.
std::vector<AisReport> decode_sample() {
  AisFragmentBuffer buffer;
  std::vector<AisReport> reports;
  for (const std::string& line : read_lines(kDataDir + "sample.aivdm")) {
    if (line.empty() || line[0] == '#') continue;
    const auto payload = assemble_ais_sentence(buffer, line);
    if (!payload) continue;
    if (auto report = decode_ais_payload(*payload)) reports.push_back(std::move(*report));
  }
  return reports;
}

TEST(AisCorpus, AgreesWithTheReferenceDecode) {
  const std::vector<AisReport> reports = decode_sample();
  const std::vector<std::string> expected = read_lines(kDataDir + "expected.jsonl");
  ASSERT_GT(expected.size(), 90u);

  const std::set<int> checked_types = {1, 2, 3, 5, 18, 19, 24};
  std::vector<bool> used(reports.size(), false);
  std::map<int, int> checked_per_type;
  for (const std::string& object : expected) {
    const int type = static_cast<int>(json_number(object, "type"));
    if (!checked_types.count(type)) continue;
    const auto mmsi = static_cast<uint32_t>(json_number(object, "mmsi"));
    SCOPED_TRACE(fmt::format("type {} MMSI {}", type, mmsi));

    // The next unused report of the same type and MMSI (for type 24, its part A).
    size_t i = 0;
    for (; i < reports.size(); ++i) {
      if (used[i] || reports[i].message_type != type || reports[i].mmsi != mmsi) continue;
      if (type == 24 && !std::holds_alternative<AisReport::StaticDataA>(reports[i].kind)) continue;
      break;
    }
    ASSERT_LT(i, reports.size()) << "no decoded report";
    used[i] = true;
    ++checked_per_type[type];
    const AisReport& report = reports[i];

    if (const auto* p = std::get_if<AisReport::PositionReport>(&report.kind)) {
      expect_position(p->position, object);
    } else if (const auto* v = std::get_if<AisReport::StaticVoyage>(&report.kind)) {
      EXPECT_EQ(v->name, json_field(object, "shipname"));
      EXPECT_EQ(v->callsign, json_field(object, "callsign"));
      EXPECT_EQ(v->destination, json_field(object, "destination"));
    } else if (const auto* e = std::get_if<AisReport::ExtendedClassB>(&report.kind)) {
      expect_position(e->position, object);
      EXPECT_EQ(e->name, json_field(object, "shipname"));
    } else if (const auto* a = std::get_if<AisReport::StaticDataA>(&report.kind)) {
      // Part B's call sign is not read by the station.
      EXPECT_EQ(a->name, json_field(object, "shipname"));
    } else {
      ADD_FAILURE() << "unexpected report kind";
    }
  }

  // Every type is represented, and no extra position or voyage report was decoded.
  for (const int type : checked_types) {
    SCOPED_TRACE(type);
    EXPECT_GT(checked_per_type[type], 0);
    if (type == 24) continue;  // the reference merges parts A and B and skips repeats
    int decoded = 0;
    for (const AisReport& r : reports) decoded += r.message_type == type;
    EXPECT_EQ(decoded, checked_per_type[type]);
  }
}

}  // namespace
}  // namespace kestrav
