// Descriptors of the mission records for the shared JSON layer, for the readers of the sync
// messages that carry a mission inside their envelope.
#pragma once

#include "base/json.h"
#include "records/mission.h"
#include "records/zone_json.h"

namespace kestrav::json {

// Mission members that may be none ("absent or null") are described as `defaulted`: the mission
// records let them be left off the end of the array form as well, where they are none.

template <>
struct ValueSet<MissionStatus> {
  // Keep the order of the enum: draft, sent, done. Each entry must stay a whole string literal,
  // since to_string returns its data() as a C string.
  static constexpr std::array<std::string_view, 3> names = {"draft", "sent", "done"};
};

// Field order is also the element order of the array form, so moving a line changes which arrays
// are accepted. The last four fields are defaulted, so ["Buoy", 48.5, -4.5] is a complete
// waypoint: name, latitude, longitude.
template <>
struct Record<MissionWaypoint> {
  // This name appears in refusal texts, so changing it changes what the caller sees.
  static constexpr std::string_view name = "MissionWaypoint";
  static constexpr auto fields = std::make_tuple(
      field("name", &MissionWaypoint::name),
      field("latitude", &MissionWaypoint::latitude),
      field("longitude", &MissionWaypoint::longitude),
      field("landmark_ids", &MissionWaypoint::landmark_ids, defaulted),
      field("observations", &MissionWaypoint::observations, defaulted),
      field("course_override", &MissionWaypoint::course_override, defaulted),
      field("distance_override", &MissionWaypoint::distance_override, defaulted));
};

// Both fields are required: an entry without its height is refused rather than read as 0 m, which
// would look like a real tide height.
template <>
struct Record<TideEntry> {
  static constexpr std::string_view name = "TideEntry";
  static constexpr auto fields = std::make_tuple(field("time", &TideEntry::time),
                                                 field("height_m", &TideEntry::height_m));
};

// With all three fields defaulted, {} is accepted and gives the empty tide. An entry that is
// present must still be complete.
template <>
struct Record<TideInfo> {
  static constexpr std::string_view name = "TideInfo";
  static constexpr auto fields =
      std::make_tuple(field("port", &TideInfo::port, defaulted),
                      field("coefficient", &TideInfo::coefficient, defaulted),
                      field("entries", &TideInfo::entries, defaulted));
};

// Only the name is required; a crew member without a role gets an empty one.
template <>
struct Record<CrewMember> {
  static constexpr std::string_view name = "CrewMember";
  static constexpr auto fields = std::make_tuple(field("name", &CrewMember::name),
                                                 field("role", &CrewMember::role, defaulted));
};

// The measured values are required, so a missing wind speed is not mistaken for calm; only the
// texts, the air temperature and the pressure may be absent. As ais_vessels comes last and is
// required, the array form needs all 18 elements, with null holding the place of an unknown
// temperature or pressure.
template <>
struct Record<MissionBriefing> {
  static constexpr std::string_view name = "MissionBriefing";
  static constexpr auto fields = std::make_tuple(
      field("captured_at", &MissionBriefing::captured_at),
      field("source", &MissionBriefing::source, defaulted),
      field("wind_speed_kts", &MissionBriefing::wind_speed_kts),
      field("wind_direction_deg", &MissionBriefing::wind_direction_deg),
      field("wind_gusts_kts", &MissionBriefing::wind_gusts_kts),
      field("beaufort", &MissionBriefing::beaufort),
      field("beaufort_label", &MissionBriefing::beaufort_label, defaulted),
      field("wave_height_m", &MissionBriefing::wave_height_m),
      field("swell_height_m", &MissionBriefing::swell_height_m),
      field("swell_direction_deg", &MissionBriefing::swell_direction_deg),
      field("swell_period_s", &MissionBriefing::swell_period_s),
      field("douglas_degree", &MissionBriefing::douglas_degree),
      field("sea_state_label", &MissionBriefing::sea_state_label, defaulted),
      field("current_speed_kts", &MissionBriefing::current_speed_kts),
      field("current_direction_deg", &MissionBriefing::current_direction_deg),
      field("air_temperature_c", &MissionBriefing::air_temperature_c, defaulted),
      field("pressure_hpa", &MissionBriefing::pressure_hpa, defaulted),
      field("ais_vessels", &MissionBriefing::ais_vessels));
};

// track_type and classification are plain strings with no value set, so a word unknown to the
// station does not refuse the contact. first_seen is last and required, so the array form cannot
// be cut short.
template <>
struct Record<MissionContact> {
  static constexpr std::string_view name = "MissionContact";
  static constexpr auto fields = std::make_tuple(
      field("track_id", &MissionContact::track_id),
      field("label", &MissionContact::label, defaulted),
      field("track_type", &MissionContact::track_type, defaulted),
      field("classification", &MissionContact::classification, defaulted),
      field("first_seen", &MissionContact::first_seen));
};

// The array form may stop after distance_nm, its fifth element, leaving route and contacts empty.
// An unknown fuel figure before it must then be written as null to keep the places. Each route
// point is itself an array of two numbers.
template <>
struct Record<MissionDebrief> {
  static constexpr std::string_view name = "MissionDebrief";
  static constexpr auto fields = std::make_tuple(
      field("started_at", &MissionDebrief::started_at),
      field("ended_at", &MissionDebrief::ended_at),
      field("report", &MissionDebrief::report, defaulted),
      field("fuel_used_l", &MissionDebrief::fuel_used_l, defaulted),
      field("distance_nm", &MissionDebrief::distance_nm),
      field("route", &MissionDebrief::route, defaulted),
      field("contacts", &MissionDebrief::contacts, defaulted));
};

// Only title and scheduled_at are required. They stand third and fourth, so an array form needs at
// least four elements, id and unit_id included, although an object may leave those two out. A
// nested record that is present keeps its own required fields: a briefing without captured_at
// refuses the whole mission.
template <>
struct Record<Mission> {
  // The clock defaults mean that reading one text twice can give missions that compare unequal,
  // and that created_at and updated_at may differ slightly when both are absent.
  static constexpr std::string_view name = "Mission";
  // created_at and updated_at read the clock each when found missing, created_at first.
  static constexpr auto fields = std::make_tuple(
      field("id", &Mission::id, defaulted),
      field("unit_id", &Mission::unit_id, defaulted),
      field("title", &Mission::title),
      field("scheduled_at", &Mission::scheduled_at),
      field("time_zone", &Mission::time_zone, defaulted, &default_time_zone),
      field("declination_deg", &Mission::declination_deg, defaulted),
      field("speeds_kn", &Mission::speeds_kn, defaulted, &default_speeds_kn),
      field("cruise_speed_kn", &Mission::cruise_speed_kn, defaulted),
      field("fuel_lph", &Mission::fuel_lph, defaulted),
      field("fuel_margin_pct", &Mission::fuel_margin_pct, defaulted),
      field("waypoints", &Mission::waypoints, defaulted),
      field("tide", &Mission::tide, defaulted),
      field("notes", &Mission::notes, defaulted),
      field("status", &Mission::status, defaulted),
      field("created_by", &Mission::created_by, defaulted),
      field("created_at", &Mission::created_at, defaulted, &UtcTime::now),
      field("updated_at", &Mission::updated_at, defaulted, &UtcTime::now),
      field("sent_at", &Mission::sent_at, defaulted),
      field("zone", &Mission::zone, defaulted),
      field("crew", &Mission::crew, defaulted),
      field("briefing", &Mission::briefing, defaulted),
      field("debrief", &Mission::debrief, defaulted));
};

}  // namespace kestrav::json
