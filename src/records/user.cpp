/*
 * Reads and writes the user, login and chat channel records through the shared JSON layer, under
 * the rules in user_json.h. It also supplies the default preferences, which the profile descriptor
 * calls for when a profile comes without any.
 */
#include "records/user.h"

#include "records/user_json.h"

namespace kestrav {

const char* to_string(SpeedUnit v) { return json::value_name(v).data(); }
const char* to_string(DistanceUnit v) { return json::value_name(v).data(); }
const char* to_string(CoordinateFormat v) { return json::value_name(v).data(); }
// Gives one of the three written names, not the name that was read: "coordinator" is held as osc
// and comes out as "osc".
const char* to_string(UserRole v) { return json::value_name(v).data(); }

// Sets all thirteen members, because a value-initialised record has empty texts and its switches
// off. The profile descriptor holds a pointer to this function, so a change of signature has to be
// matched there.
UserPreferences default_user_preferences() {
  UserPreferences p;
  p.theme = "flight";
  p.speed_unit = SpeedUnit::knots;
  p.distance_unit = DistanceUnit::nautical_miles;
  p.coordinate_format = CoordinateFormat::dms;
  p.selected_map_base = "osm";
  p.show_trails = true;
  p.show_osm_maritime = true;
  p.show_infrastructures = true;
  p.center_lat = 48.35;
  p.center_lon = -4.6;
  p.zoom_level = 10.5;
  p.active_labels = {"label", "mmsi", "speed_course", "classification"};
  p.notifications_enabled = true;
  return p;
}

Result<UserPreferences, json::JsonError> read_user_preferences(std::string_view text) {
  return json::read<UserPreferences>(text);
}
Result<SpeedUnit, json::JsonError> read_speed_unit(std::string_view text) {
  return json::read<SpeedUnit>(text);
}
Result<DistanceUnit, json::JsonError> read_distance_unit(std::string_view text) {
  return json::read<DistanceUnit>(text);
}
Result<CoordinateFormat, json::JsonError> read_coordinate_format(std::string_view text) {
  return json::read<CoordinateFormat>(text);
}
Result<UserProfile, json::JsonError> read_user_profile(std::string_view text) {
  return json::read<UserProfile>(text);
}
// The profile is nested in the answer, so a login whose user record is refused yields no token
// either.
Result<LoginResponse, json::JsonError> read_login_response(std::string_view text) {
  return json::read<LoginResponse>(text);
}
Result<ChatChannel, json::JsonError> read_chat_channel(std::string_view text) {
  return json::read<ChatChannel>(text);
}
Result<std::vector<ChatChannel>, json::JsonError> read_chat_channels(std::string_view text) {
  return json::read<std::vector<ChatChannel>>(text);
}

// The name comes without quotes, so it is not valid JSON text. Wrapping it in a held string value
// passes over the parser and still reaches the table of accepted names: "admin" gives supervisor,
// while "Admin" is refused.
Result<UserRole, json::JsonError> read_user_role(std::string_view name) {
  json::Value v;
  v.kind = json::Value::Kind::string;
  v.s = name;
  return json::read_held<UserRole>(v);
}

void write_user_profile(const UserProfile& profile, std::string& out) { json::write(out, profile); }
std::string user_profile_to_json(const UserProfile& profile) { return json::to_json(profile); }
void write_chat_channel(const ChatChannel& channel, std::string& out) { json::write(out, channel); }
void write_chat_channels(const std::vector<ChatChannel>& channels, std::string& out) {
  json::write(out, channels);
}

// Adds one member to an object the caller has already opened in w and has to close afterwards. The
// key must go out before its value.
void write_user_preferences(json::Writer& w, const UserPreferences& preferences) {
  w.key("preferences");
  json::write(w, preferences);
}

}  // namespace kestrav
