// The started back-end with its default configuration runs the simulation: GET /api/tracks shows
// the own ship moving and the three simulated AIS targets.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "station_fixture.h"

namespace kestrav {
namespace {

using testing::Station;

// Track id to (latitude, longitude), from the body of GET /api/tracks.
std::map<std::string, std::pair<double, double>> positions(const std::string& body) {
  std::map<std::string, std::pair<double, double>> out;
  auto parsed = json::parse_value(body);
  if (!parsed.ok()) return out;
  for (const json::Value& track : parsed->items) {
    const json::Value* id = track.find("id");
    const json::Value* position = track.find("position");
    if (id == nullptr || position == nullptr) continue;
    const json::Value* lat = position->find("latitude");
    const json::Value* lon = position->find("longitude");
    if (lat == nullptr || lon == nullptr) continue;
    out[id->s] = {lat->f, lon->f};
  }
  return out;
}

TEST(AcquisitionApiTest, TheDefaultConfigurationShowsTheSimulatedShipsThroughTheTrackList) {
  Station station;
  std::optional<std::pair<double, double>> first_own;
  std::optional<std::pair<double, double>> moved_own;
  bool targets = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline && !(targets && moved_own)) {
    const testing::RawResponse response = station.get("/api/tracks");
    ASSERT_EQ(response.status, 200);
    const auto tracks = positions(response.body);
    targets = tracks.contains("AIS-227006140") && tracks.contains("AIS-228123000") &&
              tracks.contains("AIS-227778900");
    for (const auto& [id, position] : tracks) {
      if (!id.starts_with("OWN-")) continue;
      if (!first_own) {
        first_own = position;
      } else if (position != *first_own) {
        moved_own = position;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(targets);
  ASSERT_TRUE(moved_own);
  // Heading 250°: south-west, a little at each one-second step.
  EXPECT_LT(moved_own->first, first_own->first);
  EXPECT_LT(moved_own->second, first_own->second);
}

}  // namespace
}  // namespace kestrav
