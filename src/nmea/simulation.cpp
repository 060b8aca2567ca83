#include "nmea/simulation.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "nmea/ais.h"
#include "nmea/sentence.h"

namespace kestrav {

namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;

// Conversions that give a defined value for every double, NaN and infinities included.
int32_t saturating_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);  // truncates toward zero
}

uint32_t saturating_u32(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// "ddmm.mmm" with `degree_digits` at least: whole degrees, then minutes with three decimals.
std::string nmea_degrees_minutes(double value, int degree_digits) {
  const double magnitude = std::fabs(value);
  const uint32_t degrees = saturating_u32(std::floor(magnitude));
  const double minutes = (magnitude - degrees) * 60.0;
  return fmt::format("{:0{}}{:06.3f}", degrees, degree_digits, minutes);
}

// Appends the low `width` bits of value, most significant first.
void put_bits(std::vector<uint8_t>& bits, uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) bits.push_back(static_cast<uint8_t>((value >> i) & 1u));
}

}  // namespace

SimulatedFleet make_simulated_fleet() {
  SimulatedFleet fleet;
  fleet.own_ship = {0, 48.35, -4.55, 12.0, 250.0};
  fleet.targets = {SimulatedVessel{227006140, 48.32, -4.65, 9.5, 300.0},
                   SimulatedVessel{228123000, 48.42, -4.80, 14.0, 180.0},
                   SimulatedVessel{227778900, 48.28, -4.50, 6.0, 45.0}};
  return fleet;
}

void advance_one_second(SimulatedVessel& vessel) {
  const double distance_nm = vessel.speed_knots / 3600.0;
  const double course = vessel.course_deg * kRadiansPerDegree;
  const double latitude_before = vessel.latitude * kRadiansPerDegree;
  vessel.latitude += distance_nm * std::cos(course) / 60.0;
  vessel.longitude += distance_nm * std::sin(course) / (60.0 * std::cos(latitude_before));
}

std::string simulated_rmc_sentence(const SimulatedVessel& vessel) {
  const std::string text =
      fmt::format("$GPRMC,120000,A,{},{},{},{},{:.1f},{:.1f},041026,003.0,W*",
                  nmea_degrees_minutes(vessel.latitude, 2), vessel.latitude < 0 ? "S" : "N",
                  nmea_degrees_minutes(vessel.longitude, 3), vessel.longitude < 0 ? "W" : "E",
                  vessel.speed_knots, vessel.course_deg);
  return finish_nmea_sentence(text);
}

std::string encode_ais_position_report(const SimulatedVessel& vessel) {
  // Message 1 (ITU-R M.1371-5, Annex 8, Table 45), 168 bits.
  double speed = vessel.speed_knots * 10.0;
  if (!(speed >= 0.0)) speed = 0.0;    // negative and NaN
  if (speed > 1022.0) speed = 1022.0;  // 1023 means "not available"
  const uint32_t heading = saturating_u32(std::round(vessel.course_deg)) % 360;

  const auto longitude = static_cast<uint32_t>(saturating_i32(vessel.longitude * 600000.0));
  const auto latitude = static_cast<uint32_t>(saturating_i32(vessel.latitude * 600000.0));

  // Each line: the value, its width; the comment gives the bits and the field.
  std::vector<uint8_t> bits;
  bits.reserve(168);
  put_bits(bits, 1, 6);                                          // 0-5: message type
  put_bits(bits, 0, 2);                                          // 6-7: repeat indicator
  put_bits(bits, vessel.mmsi, 30);                               // 8-37: MMSI
  put_bits(bits, 0, 4);                                          // 38-41: under way, engine
  put_bits(bits, 0, 8);                                          // 42-49: rate of turn
  put_bits(bits, static_cast<uint32_t>(speed), 10);              // 50-59: SOG, 0.1 kn
  put_bits(bits, 1, 1);                                          // 60: accuracy high
  put_bits(bits, longitude, 28);                                 // 61-88: 1/10000 min
  put_bits(bits, latitude, 27);                                  // 89-115: 1/10000 min
  put_bits(bits, saturating_u32(vessel.course_deg * 10.0), 12);  // 116-127: COG, 0.1 deg
  put_bits(bits, heading, 9);                                    // 128-136: true heading
  put_bits(bits, 0, 31);  // 137-167: time stamp, manoeuvre, spare, RAIM, radio status
  return armour_ais_bits(bits);
}

std::string simulated_aivdm_sentence(const SimulatedVessel& vessel) {
  return finish_nmea_sentence(
      fmt::format("!AIVDM,1,1,,A,{},0*", encode_ais_position_report(vessel)));
}

std::vector<std::string> simulation_tick(SimulatedFleet& fleet, bool simulate_gps,
                                         bool simulate_ais) {
  std::vector<std::string> sentences;
  if (simulate_gps) {
    advance_one_second(fleet.own_ship);
    sentences.push_back(simulated_rmc_sentence(fleet.own_ship));
  }
  if (simulate_ais) {
    for (SimulatedVessel& target : fleet.targets) {
      advance_one_second(target);
      sentences.push_back(simulated_aivdm_sentence(target));
    }
  }
  return sentences;
}

}  // namespace kestrav
