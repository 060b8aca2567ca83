// Descriptors of the user, login answer, chat channel and preference records for the shared JSON
// layer.
#pragma once

#include "base/json.h"
#include "records/user.h"

namespace kestrav::json {

template <>
struct ValueSet<SpeedUnit> {
  static constexpr std::array<std::string_view, 3> names = {"knots", "kmh", "mps"};
};

// Positions follow DistanceUnit: nautical_miles is 0, kilometers 1, meters 2.
template <>
struct ValueSet<DistanceUnit> {
  static constexpr std::array<std::string_view, 3> names = {"nautical_miles", "kilometers",
                                                            "meters"};
};

template <>
struct ValueSet<CoordinateFormat> {
  // The short forms differ by a letter or two, so a misplaced entry is easy to miss: dd is value
  // 1, dm is value 2.
  static constexpr std::array<std::string_view, 4> names = {"dms", "dd", "dm", "mgrs"};
};

// The server's role names in French and English, old and new, all map onto three roles.
template <>
struct ValueSet<UserRole> {
  // Runs parallel to values: the name at an index stands for the role at the same index.
  // "coordonnateur" is names[4] and values[4] is osc; "observer" is names[7] and values[7] is
  // unit. A new name needs its role at the same index, and both array sizes have to grow together.
  static constexpr std::array<std::string_view, 12> names = {
      "admin",       "superviseur", "supervisor", "coordinator", "coordonnateur", "osc",
      "observateur", "observer",    "operator",   "unit",        "unite",         "user"};
  static constexpr std::array<UserRole, 12> values = {
      UserRole::supervisor, UserRole::supervisor, UserRole::supervisor, UserRole::osc,
      UserRole::osc,        UserRole::osc,        UserRole::unit,       UserRole::unit,
      UserRole::unit,       UserRole::unit,       UserRole::unit,       UserRole::unit};
  // Indexed by the enumerator, which names cannot be here: UserRole::osc is 1, but names[1] is
  // "superviseur". Each of these three also stands in names with its own role, so a written role
  // reads back as itself.
  static constexpr std::array<std::string_view, 3> written = {"supervisor", "osc", "unit"};
};

template <>
struct Record<UserPreferences> {
  static constexpr std::string_view name = "UserPreferences";
  // Only the map centre and zoom may be missing. The other ten keys are required, so an object
  // lacking just "show_trails" is refused, not completed from the default record.
  static constexpr auto fields = std::make_tuple(
      field("theme", &UserPreferences::theme),
      field("speed_unit", &UserPreferences::speed_unit),
      field("distance_unit", &UserPreferences::distance_unit),
      field("coordinate_format", &UserPreferences::coordinate_format),
      field("selected_map_base", &UserPreferences::selected_map_base),
      field("show_trails", &UserPreferences::show_trails),
      field("show_osm_maritime", &UserPreferences::show_osm_maritime),
      field("show_infrastructures", &UserPreferences::show_infrastructures),
      field("center_lat", &UserPreferences::center_lat, optional, null_absent),
      field("center_lon", &UserPreferences::center_lon, optional, null_absent),
      field("zoom_level", &UserPreferences::zoom_level, optional, null_absent),
      field("active_labels", &UserPreferences::active_labels),
      field("notifications_enabled", &UserPreferences::notifications_enabled));
};

template <>
struct Record<UserProfile> {
  static constexpr std::string_view name = "UserProfile";
  // Missing "preferences" are filled by calling default_user_preferences, since a
  // value-initialised record would have an empty theme and no labels. The default replaces the
  // whole member only; a preferences object that is present has to satisfy its own descriptor.
  static constexpr auto fields = std::make_tuple(
      field("id", &UserProfile::id),
      field("username", &UserProfile::username),
      field("display_name", &UserProfile::display_name),
      field("role", &UserProfile::role),
      field("callsign", &UserProfile::callsign, optional),
      field("email", &UserProfile::email, optional),
      field("station_id", &UserProfile::station_id, defaulted),
      field("avatar", &UserProfile::avatar, defaulted),
      field("preferences", &UserProfile::preferences, defaulted, &default_user_preferences),
      field("created_at", &UserProfile::created_at),
      field("last_active", &UserProfile::last_active));
};

template <>
struct Record<LoginResponse> {
  static constexpr std::string_view name = "LoginResponse";
  // The user is read by the UserProfile descriptor, so its allowances hold here too: an answer
  // whose user has no "preferences" is accepted with the default ones.
  static constexpr auto fields = std::make_tuple(field("token", &LoginResponse::token),
                                                 field("user", &LoginResponse::user));
};

template <>
struct Record<ChatChannel> {
  static constexpr std::string_view name = "ChatChannel";
  // No field carries a flag, so a channel without members still needs its "member_ids" key, with
  // an empty array.
  static constexpr auto fields = std::make_tuple(
      field("id", &ChatChannel::id),
      field("name", &ChatChannel::name),
      field("member_ids", &ChatChannel::member_ids),
      field("created_by", &ChatChannel::created_by),
      field("created_at", &ChatChannel::created_at));
};

}  // namespace kestrav::json
