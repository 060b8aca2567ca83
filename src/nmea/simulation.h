// The simulated fleet (an own ship and three AIS targets), its dead reckoning and the sentences it
// emits: an RMC for the own ship and an AIS position report for each target. Pure computations;
// the source task that ticks once a second and queues the sentences lives with the runtime.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrav {

struct SimulatedVessel {
  uint32_t mmsi = 0;  // unused for the own ship: its RMC carries no identity
  double latitude = 0.0;
  double longitude = 0.0;
  double speed_knots = 0.0;
  double course_deg = 0.0;  // clockwise from true north
};

struct SimulatedFleet {
  SimulatedVessel own_ship;
  std::array<SimulatedVessel, 3> targets;  // in emission order
};

// The fleet at its starting positions.
SimulatedFleet make_simulated_fleet();

// One second of travel on a straight course at constant speed; nothing is wrapped or limited.
void advance_one_second(SimulatedVessel& vessel);

// "$GPRMC,120000,A,ddmm.mmm,N,dddmm.mmm,W,s.s,c.c,041026,003.0,W*hh" for the vessel.
std::string simulated_rmc_sentence(const SimulatedVessel& vessel);

// The 168-bit message type 1 of the vessel, armoured: always 28 characters.
std::string encode_ais_position_report(const SimulatedVessel& vessel);

// "!AIVDM,1,1,,A,<payload>,0*hh" for the vessel.
std::string simulated_aivdm_sentence(const SimulatedVessel& vessel);

// One tick: moves the vessels whose sentences are emitted and gives the sentences in order (own
// ship's RMC first when simulate_gps, then the targets' AIVDM when simulate_ais).
std::vector<std::string> simulation_tick(SimulatedFleet& fleet, bool simulate_gps,
                                         bool simulate_ais);

}  // namespace kestrav
