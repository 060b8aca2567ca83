/*
 * Checks the generator that stands in for a GPS and an AIS receiver. Each tick moves the chosen
 * vessels by one second of dead reckoning and returns their new positions as finished sentences,
 * the own ship as RMC first and then the targets as AIS. The AIS payloads are decoded again with
 * AisBits, so the tests see the raw field values after scaling, clamping and cutting to width.
 */
#include "nmea/simulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "nmea/ais.h"
#include "nmea/sentence.h"

namespace kestrav {
namespace {

// The raw fields of an encoded position report, read back.
struct Fields {
  uint32_t speed, course, heading;
  int32_t longitude, latitude;
};

// The report is 28 characters of 6 bits, 168 bits in all. The arguments are start bit and width,
// and the fields join up: longitude at 61 + 28 = 89, latitude at 89 + 27 = 116. Coordinates are
// read as signed, since west and south are negative. The order below is that of the struct, not of
// the bits.
Fields read_back(const SimulatedVessel& v) {
  const std::string payload = encode_ais_position_report(v);
  EXPECT_EQ(payload.size(), 28u);
  const auto bits = AisBits::from_payload(payload);
  EXPECT_TRUE(bits.has_value());
  return Fields{*bits->read_unsigned(50, 10), *bits->read_unsigned(116, 12),
                *bits->read_unsigned(128, 9), *bits->read_signed(61, 28),
                *bits->read_signed(89, 27)};
}

TEST(Simulation, FirstTickSentences) {
  SimulatedFleet fleet = make_simulated_fleet();
  const auto sentences = simulation_tick(fleet, true, true);
  ASSERT_EQ(sentences.size(), 4u);
  EXPECT_EQ(sentences[0], "$GPRMC,120000,A,4820.999,N,00433.005,W,12.0,250.0,041026,003.0,W*45");
  EXPECT_EQ(sentences[1], "!AIVDM,1,1,,A,13HOFg001OwbecLKaR3Kf9H00000,0*04");
  for (const auto& s : sentences) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(nmea_checksum_ok(s));
  }
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string& s = sentences[i];
    EXPECT_EQ(s.substr(0, 14), "!AIVDM,1,1,,A,");
    EXPECT_EQ(s.size(), 14u + 28u + 5u);  // then ",0*" and two digits
    EXPECT_EQ(s.substr(s.size() - 5, 3), ",0*");
  }
}

// A vessel whose flag is off neither moves nor sends. The fleet is changed in place, so a copy is
// kept to compare with.
TEST(Simulation, FlagsChooseWhoMoves) {
  SimulatedFleet fleet = make_simulated_fleet();
  const SimulatedFleet start = fleet;
  const auto gps_only = simulation_tick(fleet, true, false);
  ASSERT_EQ(gps_only.size(), 1u);
  EXPECT_EQ(gps_only[0].substr(0, 6), "$GPRMC");
  EXPECT_EQ(fleet.targets[0].latitude, start.targets[0].latitude);

  const auto ais_only = simulation_tick(fleet, false, true);
  ASSERT_EQ(ais_only.size(), 3u);
  EXPECT_NE(fleet.targets[0].latitude, start.targets[0].latitude);
  EXPECT_EQ(simulation_tick(fleet, false, false).size(), 0u);

  // Only the position fields change between ticks.
  const auto later = simulation_tick(fleet, true, false);
  EXPECT_EQ(later[0].substr(0, 16), "$GPRMC,120000,A,");
  EXPECT_NE(later[0].find(",12.0,250.0,041026,003.0,W*"), std::string::npos);
}

// One second at 12 knots is 12 / 3600 nautical miles, and a mile is one minute of latitude, hence
// the division by 60. Longitude uses the cosine of the latitude before the step; taking the new
// latitude would miss the tight tolerance of EXPECT_DOUBLE_EQ.
TEST(Simulation, DeadReckoningStep) {
  SimulatedVessel v{0, 48.35, -4.55, 12.0, 250.0};
  advance_one_second(v);
  const double d = 12.0 / 3600.0;
  const double rad = 0.017453292519943295;
  EXPECT_DOUBLE_EQ(v.latitude, 48.35 + d * std::cos(250 * rad) / 60.0);
  EXPECT_DOUBLE_EQ(v.longitude, -4.55 + d * std::sin(250 * rad) / (60.0 * std::cos(48.35 * rad)));
  EXPECT_EQ(v.speed_knots, 12.0);
  EXPECT_EQ(v.course_deg, 250.0);
}

TEST(Simulation, RmcCoordinateFields) {
  struct Case {
    const char* name;
    double latitude, longitude;
    std::string expected;  // latitude to E/W fields
  };
  // Rounding does not carry into the degrees: 48.99999999 has 59.9999994 minutes, printed as
  // 4860.000, which parse_nmea_coordinate reads as 49. The digit counts are minimum widths, so
  // 1234 degrees are printed whole.
  const std::vector<Case> cases = {
      {"zero is north and east", 0.0, 0.0, "0000.000,N,00000.000,E"},
      {"small degrees keep zeros", 5.0 + 5.5 / 60, -4.0 - 33.005 / 60, "0505.500,N,00433.005,W"},
      {"minutes round up to 60", 48.99999999, 0.0, "4860.000,N,00000.000,E"},
      {"south and west", -33.5, -151.25, "3330.000,S,15115.000,W"},
      {"large degrees", 1234.5, 0.0, "123430.000,N,00000.000,E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = simulated_rmc_sentence({0, c.latitude, c.longitude, 1.0, 2.0});
    EXPECT_EQ(s,
              finish_nmea_sentence("$GPRMC,120000,A," + c.expected + ",1.0,2.0,041026,003.0,W*"));
  }
}

TEST(Simulation, AisFieldLimits) {
  struct Case {
    const char* name;
    double speed, course;
    uint32_t speed_field, course_field, heading;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Speed and course are sent in tenths, so 9.5 gives 95. Speed stops at 1022, while course has no
  // upper limit and keeps its low 12 bits: 10000 becomes 1808. Heading is the rounded course
  // modulo 360, so 359.6 rounds to 360 and is sent as 0. Negative values and NaN give 0.
  const std::vector<Case> cases = {
      {"ordinary", 9.5, 300.0, 95, 3000, 300},
      {"speed 102.2", 102.2, 0.0, 1022, 0, 0},
      {"speed above limit", 150.0, 0.0, 1022, 0, 0},
      {"negative speed", -3.0, 0.0, 0, 0, 0},
      {"nan speed", nan, 0.0, 0, 0, 0},
      {"course 359.6", 1.0, 359.6, 10, 3596, 0},
      {"course 359.4", 1.0, 359.4, 10, 3594, 359},
      {"negative course", 1.0, -10.0, 10, 0, 0},
      {"nan course", 1.0, nan, 10, 0, 0},
      {"course 1000 keeps low bits", 1.0, 1000.0, 10, 10000 & 0xFFF, 1000 % 360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fields f = read_back({1, 48.0, -4.0, c.speed, c.course});
    EXPECT_EQ(f.speed, c.speed_field);
    EXPECT_EQ(f.course, c.course_field);
    EXPECT_EQ(f.heading, c.heading);
  }
}

TEST(Simulation, AisCoordinatesSaturateAndWrap) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The unit is 1/10000 minute: -4.65 * 60 * 10000 = -2790000.
  EXPECT_EQ(read_back({1, 48.32, -4.65, 1, 1}).longitude, -2790000);
  EXPECT_EQ(read_back({1, nan, nan, 1, 1}).latitude, 0);
  EXPECT_EQ(read_back({1, nan, nan, 1, 1}).longitude, 0);
  // Beyond the signed 32-bit range the value saturates, then only the low bits are sent.
  const Fields huge = read_back({1, 1e12, -1e12, 1, 1});
  EXPECT_EQ(huge.latitude, -1);  // 0x7FFFFFFF, low 27 bits all ones
  EXPECT_EQ(huge.longitude, 0);  // 0x80000000, low 28 bits all zeros
}

}  // namespace
}  // namespace kestrav
