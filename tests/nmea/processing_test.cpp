/*
 * Feeds whole text lines through process_line and checks both its answer and the track table
 * behind it. GPS sentences move the own-ship track, while AIS reports create or move tracks named
 * after the MMSI. The fixture keeps the fragment buffer and the table between calls, so the lines
 * of one test build on each other; googletest makes a new fixture for each test.
 */
#include "nmea/processing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "nmea/sentence.h"
#include "nmea/simulation.h"

namespace kestrav {
namespace {

// The first is the key of the track that GPS sentences move, the second is stored as source_id on
// tracks made from AIS.
constexpr const char* kOwnId = "OWN-BRAVO-2";
constexpr const char* kSourceId = "BRAVO-2";
constexpr const char* kRmcLine = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";
constexpr const char* kVtgLine = "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48";
constexpr const char* kTarget = "!AIVDM,1,1,,A,13HOFg001OwbecLKaR3Kf9H00000,0*04";
// A base station report (type 4) from recorded traffic.
constexpr const char* kBaseStation = "!AIVDM,1,1,,A,403OviQuMGCqWrRO9>E6fE700@GO,0*4D";

class LineProcessing : public ::testing::Test {
 protected:
  // Left to each test to call, because GPS lines have no effect while this track is absent.
  void add_own_ship() {
    Track own;
    own.id = kOwnId;
    own.track_type = TrackType::ownship;
    tracks_.emplace(own.id, own);
  }
  LineEffect process(std::string_view line) {
    return process_line(buffer_, tracks_, line, kOwnId, kSourceId);
  }
  AisFragmentBuffer buffer_;
  TrackTable tracks_;
};

TEST_F(LineProcessing, LinesThatChangeNothing) {
  add_own_ship();
  const TrackTable before = tracks_;
  struct Case {
    const char* name;
    std::string line;
  };
  // The two lines built with finish_nmea_sentence carry a matching checksum, so they are dropped
  // for their content, a message type or a status. The bad checksum is 6B where the body gives 6A.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"white space only", " \t\r\n"},
      {"other start", "GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A"},
      {"comment", "# a note"},
      {"bad checksum", "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6B"},
      {"refused AIS type", finish_nmea_sentence("!AIVDM,1,1,,B,6B?n;be:cbapalgc;i6?Ow4,2*")},
      {"status V", finish_nmea_sentence("$GPRMC,1,V,4807.038,N,01131.000,E,,,230394*")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(process(c.line), LineEffect::none);
    EXPECT_EQ(tracks_, before);
  }
}

TEST_F(LineProcessing, OwnShipSentencesNeedTheOwnShipTrack) {
  EXPECT_EQ(process(kRmcLine), LineEffect::none);
  EXPECT_EQ(process(kVtgLine), LineEffect::none);
  EXPECT_TRUE(tracks_.empty());

  add_own_ship();
  EXPECT_EQ(process(std::string("  ") + kRmcLine + "\r\n"), LineEffect::gps_applied);
  EXPECT_NEAR(tracks_.at(kOwnId).position.latitude, 48.1173, 1e-9);
  EXPECT_EQ(process(kVtgLine), LineEffect::gps_applied);
  // The VTG replaces the 22.4 knots set by the RMC before it.
  EXPECT_EQ(tracks_.at(kOwnId).position.speed_knots, 5.5);
  EXPECT_EQ(tracks_.size(), 1u);
}

TEST_F(LineProcessing, AisMessagesAreAcceptedWithOrWithoutChange) {
  // ais_accepted says that the message was decoded, not that the table changed: a base station
  // makes no track.
  EXPECT_EQ(process(kBaseStation), LineEffect::ais_accepted);
  EXPECT_TRUE(tracks_.empty());
  EXPECT_EQ(process(kTarget), LineEffect::ais_accepted);
  EXPECT_EQ(tracks_.at("AIS-227006140").source_id, kSourceId);
}

TEST_F(LineProcessing, FirstFragmentWaitsSecondCompletes) {
  // A type 5 message in two fragments, from recorded traffic.
  EXPECT_EQ(
      process("!AIVDM,2,1,1,A,55?MbV02;H;s<HtKR20EHE:0@T4@Dn2222222216L961O5Gf0NSQEp6ClRp8,0*1C"),
      LineEffect::none);
  // The half kept in buffer_ since the first call makes the message whole.
  EXPECT_EQ(process("!AIVDM,2,2,1,A,88888888880,2*25"), LineEffect::ais_accepted);
  EXPECT_TRUE(tracks_.empty()) << "static data of an unknown target creates nothing";
}

TEST_F(LineProcessing, SimulatedStreamFeedsTheTable) {
  add_own_ship();
  SimulatedFleet fleet = make_simulated_fleet();
  for (int tick = 0; tick < 3; ++tick) {
    const auto sentences = simulation_tick(fleet, true, true);
    ASSERT_EQ(sentences.size(), 4u);
    EXPECT_EQ(process(sentences[0]), LineEffect::gps_applied);
    for (size_t i = 1; i < sentences.size(); ++i) {
      EXPECT_EQ(process(sentences[i]), LineEffect::ais_accepted);
    }
  }
  EXPECT_EQ(tracks_.size(), 4u);
  for (const char* label : {"227006140", "228123000", "227778900"}) {
    SCOPED_TRACE(label);
    const Track& t = tracks_.at(std::string("AIS-") + label);
    EXPECT_EQ(t.label, label);
    EXPECT_EQ(t.trail.size(), 3u);
  }
  EXPECT_EQ(tracks_.at(kOwnId).trail.size(), 3u);
  // RMC minutes have three decimals, so rounding costs at most 0.0005 / 60, about 0.0000083
  // degrees, just under the tolerance.
  EXPECT_NEAR(tracks_.at(kOwnId).position.latitude, fleet.own_ship.latitude, 1e-5);
}

// Cut, damaged and random lines, re-checksummed so they reach the decoders: nothing may read past
// its input (the sanitizer build checks that), and the fragment buffer stays bounded.
TEST_F(LineProcessing, DamagedInputIsHandledSafely) {
  add_own_ship();
  std::vector<std::string> lines;
  std::ifstream in(std::string(KESTRAV_SOURCE_DIR) + "/tests/data/ais/sample.aivdm");
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l[0] != '#') lines.push_back(l);
  }
  lines.push_back(kRmcLine);
  lines.push_back(kVtgLine);
  lines.push_back("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47");
  // If the sample file cannot be opened, the loop reads nothing and only the three lines above
  // remain; this keeps the test from passing on almost no input.
  ASSERT_GT(lines.size(), 100u);

  // The fixed seed makes the same damage on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  size_t handled = 0;
  for (const std::string& original : lines) {
    const std::string body = original.substr(0, original.find('*'));
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      process(finish_nmea_sentence(body.substr(0, cut)));
      ++handled;
    }
    for (int round = 0; round < 20; ++round) {
      std::string damaged = body;
      // The index starts at 1, which spares the start character so that the line still reaches its
      // decoder. A body of one character gives at = 1, and the check below then skips the change.
      const size_t at = 1 + random() % std::max<size_t>(1, damaged.size() - 1);
      if (at < damaged.size()) damaged[at] = static_cast<char>(random() % 256);
      process(finish_nmea_sentence(damaged));
      ++handled;
    }
  }
  for (int i = 0; i < 2000; ++i) {
    std::string noise = i % 2 ? "!AIVDM," : "$GP";
    for (int n = random() % 80; n > 0; --n) noise.push_back(static_cast<char>(random() % 256));
    process(finish_nmea_sentence(noise));
    process(noise);
  }
  EXPECT_GT(handled, 1000u);
  EXPECT_LE(buffer_.group_count(), AisFragmentBuffer::kMaxGroups);
  EXPECT_TRUE(tracks_.count(kOwnId));
}

}  // namespace
}  // namespace kestrav
