// The logged-in user's records exchanged with the COP server: profile with its role and display
// preferences, the login answer, and the server's chat channels; readers, writers and copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_error.h"
#include "base/time.h"

namespace kestrav {

namespace json {
struct Value;
class Writer;
}  // namespace json

enum class SpeedUnit : uint8_t { knots, kmh, mps };
enum class DistanceUnit : uint8_t { nautical_miles, kilometers, meters };
enum class CoordinateFormat : uint8_t { dms, dd, dm, mgrs };

// Display set-up kept by the server per user; carried unchanged to the page. A value-initialised
// record is empty: the default record comes only from default_user_preferences().
struct UserPreferences {
  std::string theme;
  SpeedUnit speed_unit = SpeedUnit::knots;
  DistanceUnit distance_unit = DistanceUnit::nautical_miles;
  CoordinateFormat coordinate_format = CoordinateFormat::dms;
  std::string selected_map_base;
  bool show_trails = false;
  bool show_osm_maritime = false;
  bool show_infrastructures = false;
  std::optional<double> center_lat;  // degrees
  std::optional<double> center_lon;  // degrees
  std::optional<double> zoom_level;
  std::vector<std::string> active_labels;
  bool notifications_enabled = false;

  bool operator==(const UserPreferences&) const = default;
};

// Written "supervisor", "osc", "unit"; read under twelve accepted names.
enum class UserRole : uint8_t { supervisor, osc, unit };

struct UserProfile {
  std::string id;
  std::string username;
  std::string display_name;
  UserRole role = UserRole::unit;
  std::optional<std::string> callsign;
  std::optional<std::string> email;
  std::optional<std::string> station_id;
  std::optional<std::string> avatar;  // image source text (a JPEG data URL), not looked into
  UserPreferences preferences;
  UtcTime created_at;
  UtcTime last_active;

  bool operator==(const UserProfile&) const = default;
};

struct LoginResponse {
  std::string token;  // bearer token of the session
  UserProfile user;

  bool operator==(const LoginResponse&) const = default;
};

struct ChatChannel {
  std::string id;
  std::string name;
  std::vector<std::string> member_ids;
  std::string created_by;
  UtcTime created_at;

  bool operator==(const ChatChannel&) const = default;
};

// Written names.
const char* to_string(SpeedUnit v);
const char* to_string(DistanceUnit v);
const char* to_string(CoordinateFormat v);
const char* to_string(UserRole v);

// A new default record: "flight", knots, nautical miles, dms, "osm", switches on, centre 48.35 /
// -4.6, zoom 10.5, labels "label", "mmsi", "speed_course", "classification".
UserPreferences default_user_preferences();

// Readers from a whole JSON text (the server's answer bodies).
Result<UserPreferences, json::JsonError> read_user_preferences(std::string_view text);
Result<SpeedUnit, json::JsonError> read_speed_unit(std::string_view text);
Result<DistanceUnit, json::JsonError> read_distance_unit(std::string_view text);
Result<CoordinateFormat, json::JsonError> read_coordinate_format(std::string_view text);
Result<UserProfile, json::JsonError> read_user_profile(std::string_view text);
Result<LoginResponse, json::JsonError> read_login_response(std::string_view text);
Result<ChatChannel, json::JsonError> read_chat_channel(std::string_view text);
// A JSON array of channels; one bad channel refuses the list.
Result<std::vector<ChatChannel>, json::JsonError> read_chat_channels(std::string_view text);
// A role name (the bare text, not JSON) by the table of accepted names, byte for byte.
Result<UserRole, json::JsonError> read_user_role(std::string_view name);

// Compact objects appended to out: the profile leaves absent optional texts out and writes the
// preferences in full; a channel always writes its five keys.
void write_user_profile(const UserProfile& profile, std::string& out);
std::string user_profile_to_json(const UserProfile& profile);
void write_chat_channel(const ChatChannel& channel, std::string& out);
void write_chat_channels(const std::vector<ChatChannel>& channels, std::string& out);
// The "preferences" entry of an object being written: key, then the thirteen members, the three
// optional numbers written as null when absent.
void write_user_preferences(json::Writer& w, const UserPreferences& preferences);

// Deep copy: the copy shares nothing with its source.
inline UserProfile clone_user_profile(const UserProfile& p) { return p; }

}  // namespace kestrav
