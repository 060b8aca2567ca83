// The mission record and its parts (route, tide, crew, briefing, debrief and contacts) as the COP
// server sends them in "mission_update", with their defaults and their two readers: over JSON text
// and over a held value. The station only reads missions; it never writes one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_error.h"
#include "base/time.h"
#include "records/zone.h"

namespace kestrav {

namespace json {
struct Value;
}

enum class MissionStatus { draft, sent, done };

// One turning point of the route; the list order is the route order, the first point the departure.
struct MissionWaypoint {
  std::string name;
  double latitude = 0.0;   // decimal degrees, north positive
  double longitude = 0.0;  // decimal degrees, east positive
  std::vector<std::string> landmark_ids;
  std::string observations;
  std::optional<double> course_override;    // degrees magnetic on the leg ending here
  std::optional<double> distance_override;  // nautical miles of the leg ending here

  bool operator==(const MissionWaypoint&) const = default;
};

// One time and height of the tide, as typed: the time is free text ("PM 06H12"), never parsed.
struct TideEntry {
  std::string time;
  double height_m = 0.0;

  bool operator==(const TideEntry&) const = default;
};

// The tide typed in for the mission. Every member has a default, so the default value is the empty
// tide: no tide information.
struct TideInfo {
  std::string port;
  std::string coefficient;  // as typed, not a number
  std::vector<TideEntry> entries;

  bool operator==(const TideInfo&) const = default;
};

struct CrewMember {
  std::string name;
  std::string role;

  bool operator==(const CrewMember&) const = default;
};

// A frozen weather and sea-state readout of the mission's zone.
struct MissionBriefing {
  UtcTime captured_at;
  std::string source;
  double wind_speed_kts = 0.0;
  double wind_direction_deg = 0.0;
  double wind_gusts_kts = 0.0;
  uint8_t beaufort = 0;
  std::string beaufort_label;
  double wave_height_m = 0.0;
  double swell_height_m = 0.0;
  double swell_direction_deg = 0.0;
  double swell_period_s = 0.0;
  uint8_t douglas_degree = 0;
  std::string sea_state_label;
  double current_speed_kts = 0.0;
  double current_direction_deg = 0.0;
  std::optional<double> air_temperature_c;
  std::optional<double> pressure_hpa;
  uint32_t ais_vessels = 0;

  bool operator==(const MissionBriefing&) const = default;
};

// A track met during the mission. Type and classification are free texts, carried as received.
struct MissionContact {
  std::string track_id;
  std::string label;
  std::string track_type;
  std::string classification;
  UtcTime first_seen;

  bool operator==(const MissionContact&) const = default;
};

// A point of the route run: two numbers kept in the order received.
using RoutePoint = std::array<double, 2>;

// The account of the mission once carried out.
struct MissionDebrief {
  UtcTime started_at;
  UtcTime ended_at;
  std::string report;
  std::optional<double> fuel_used_l;
  double distance_nm = 0.0;
  std::vector<RoutePoint> route;
  std::vector<MissionContact> contacts;

  bool operator==(const MissionDebrief&) const = default;
};

// The defaults of an absent `speeds_kn` (6, 9, 10, 12, 15 knots) and an absent `time_zone` ("A").
std::vector<double> default_speeds_kn();
std::string default_time_zone();

struct Mission {
  std::string id;
  std::string unit_id;
  std::string title;
  UtcTime scheduled_at;
  std::string time_zone = default_time_zone();
  double declination_deg = 0.0;  // west negative
  std::vector<double> speeds_kn = default_speeds_kn();
  double cruise_speed_kn = 10.0;
  std::optional<double> fuel_lph;
  double fuel_margin_pct = 30.0;
  std::vector<MissionWaypoint> waypoints;
  TideInfo tide;
  std::string notes;
  MissionStatus status = MissionStatus::draft;
  std::string created_by;
  UtcTime created_at;  // read: the time of reading when absent
  UtcTime updated_at;  // read: the time of reading when absent
  std::optional<UtcTime> sent_at;
  std::optional<TacticalZone> zone;
  std::vector<CrewMember> crew;
  std::optional<MissionBriefing> briefing;
  std::optional<MissionDebrief> debrief;

  bool operator==(const Mission&) const = default;
};

// Text of a status ("draft", "sent", "done").
const char* to_string(MissionStatus v);

// Readers. The plain forms read one whole JSON text (only blanks may follow); the _buffered forms
// read a held value, the payload of a message whose "payload" key came before its "type". Both give
// the same records and the same refusal texts, apart from the wording for a surplus array element
// and the position, which a held value does not have.
Result<Mission, json::JsonError> read_mission(std::string_view text);
Result<Mission, json::JsonError> read_mission_buffered(const json::Value& value);
Result<MissionStatus, json::JsonError> read_mission_status(std::string_view text);
Result<MissionStatus, json::JsonError> read_mission_status_buffered(const json::Value& value);

Result<std::vector<MissionWaypoint>, json::JsonError> read_waypoints(std::string_view text);
Result<std::vector<MissionWaypoint>, json::JsonError> read_waypoints_buffered(const json::Value& value);
Result<TideInfo, json::JsonError> read_tide(std::string_view text);
Result<TideInfo, json::JsonError> read_tide_buffered(const json::Value& value);
Result<std::vector<TideEntry>, json::JsonError> read_tide_entries(std::string_view text);
Result<std::vector<TideEntry>, json::JsonError> read_tide_entries_buffered(const json::Value& value);

Result<std::vector<CrewMember>, json::JsonError> read_crew(std::string_view text);
Result<std::vector<CrewMember>, json::JsonError> read_crew_buffered(const json::Value& value);
// null gives none. The buffered form is handed only values other than null (its caller tests for
// null first), so there null is refused like any other value that is not a briefing.
Result<std::optional<MissionBriefing>, json::JsonError> read_briefing(std::string_view text);
Result<MissionBriefing, json::JsonError> read_briefing_buffered(const json::Value& value);

// The same pattern as the briefing: null is none over text, refused by the buffered form.
Result<std::optional<MissionDebrief>, json::JsonError> read_debrief(std::string_view text);
Result<MissionDebrief, json::JsonError> read_debrief_buffered(const json::Value& value);
Result<std::vector<MissionContact>, json::JsonError> read_contacts(std::string_view text);
Result<std::vector<MissionContact>, json::JsonError> read_contacts_buffered(const json::Value& value);

}  // namespace kestrav
