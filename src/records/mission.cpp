/*
 * Turns JSON into mission records and hands back either the record or the refusal as a Result. The
 * readers come in pairs: json::read parses a text, json::read_held walks a value parsed earlier.
 * Keys, defaults and array order come from the descriptors in mission_json.h, so a change there
 * reaches both forms at once. No state is kept between calls.
 */
#include "records/mission.h"

#include "records/mission_json.h"

namespace kestrav {

// Used both to initialise Mission::speeds_kn and as the descriptor's default for an absent key, so
// the two cannot drift apart.
std::vector<double> default_speeds_kn() { return {6.0, 9.0, 10.0, 12.0, 15.0}; }
std::string default_time_zone() { return "A"; }

// data() serves as a C string only because the names in ValueSet<MissionStatus> view whole string
// literals; the caller must not free it.
const char* to_string(MissionStatus v) { return json::value_name(v).data(); }

Result<Mission, json::JsonError> read_mission(std::string_view text) {
  return json::read<Mission>(text);
}
Result<Mission, json::JsonError> read_mission_buffered(const json::Value& value) {
  return json::read_held<Mission>(value);
}
Result<MissionStatus, json::JsonError> read_mission_status(std::string_view text) {
  return json::read<MissionStatus>(text);
}
Result<MissionStatus, json::JsonError> read_mission_status_buffered(const json::Value& value) {
  return json::read_held<MissionStatus>(value);
}

// One refused waypoint refuses the whole list: the result is every point in order or an error, not
// the points read so far.
Result<std::vector<MissionWaypoint>, json::JsonError> read_waypoints(std::string_view text) {
  return json::read<std::vector<MissionWaypoint>>(text);
}
Result<std::vector<MissionWaypoint>, json::JsonError> read_waypoints_buffered(
    const json::Value& value) {
  return json::read_held<std::vector<MissionWaypoint>>(value);
}
Result<TideInfo, json::JsonError> read_tide(std::string_view text) {
  return json::read<TideInfo>(text);
}
Result<TideInfo, json::JsonError> read_tide_buffered(const json::Value& value) {
  return json::read_held<TideInfo>(value);
}
Result<std::vector<TideEntry>, json::JsonError> read_tide_entries(std::string_view text) {
  return json::read<std::vector<TideEntry>>(text);
}
Result<std::vector<TideEntry>, json::JsonError> read_tide_entries_buffered(
    const json::Value& value) {
  return json::read_held<std::vector<TideEntry>>(value);
}

Result<std::vector<CrewMember>, json::JsonError> read_crew(std::string_view text) {
  return json::read<std::vector<CrewMember>>(text);
}
Result<std::vector<CrewMember>, json::JsonError> read_crew_buffered(const json::Value& value) {
  return json::read_held<std::vector<CrewMember>>(value);
}
// The optional in the type argument is what lets null through as none.
Result<std::optional<MissionBriefing>, json::JsonError> read_briefing(std::string_view text) {
  return json::read<std::optional<MissionBriefing>>(text);
}
Result<MissionBriefing, json::JsonError> read_briefing_buffered(const json::Value& value) {
  return json::read_held<MissionBriefing>(value);
}

Result<std::optional<MissionDebrief>, json::JsonError> read_debrief(std::string_view text) {
  return json::read<std::optional<MissionDebrief>>(text);
}
// Reads the record type itself, not an optional, so a caller holding null has to deal with it
// first.
Result<MissionDebrief, json::JsonError> read_debrief_buffered(const json::Value& value) {
  return json::read_held<MissionDebrief>(value);
}
Result<std::vector<MissionContact>, json::JsonError> read_contacts(std::string_view text) {
  return json::read<std::vector<MissionContact>>(text);
}
Result<std::vector<MissionContact>, json::JsonError> read_contacts_buffered(
    const json::Value& value) {
  return json::read_held<std::vector<MissionContact>>(value);
}

}  // namespace kestrav
