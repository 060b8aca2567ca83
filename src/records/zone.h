// Tactical zones and bubbles: the zone record the COP link and missions carry (read, and written
// for "zone_upsert"), the read-only bubble with its geometry, and their shared shape value set.
#pragma once

#include <array>
#include <cstddef>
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

enum class ZoneShape : uint8_t { circle, rectangle, polygon };

// A corner as [longitude, latitude], the order of GeoJSON coordinates, so a ring goes to the map
// without reordering.
using ZonePoint = std::array<double, 2>;

struct TacticalZone {
  std::string id;
  std::string name;
  std::string zone_type;  // free text: "exclusion", "surveillance", "search", "mission", ...
  ZoneShape shape = ZoneShape::circle;
  std::string color;  // CSS "#RRGGBB", not checked
  std::optional<double> center_lat;
  std::optional<double> center_lon;
  std::optional<double> radius_nm;
  std::optional<double> min_lat;
  std::optional<double> min_lon;
  std::optional<double> max_lat;
  std::optional<double> max_lon;
  std::vector<ZonePoint> points;
  std::optional<std::string> remarks;
  UtcTime created_at;

  bool operator==(const TacticalZone&) const = default;
};

// The members a zone uses for its shape; any of them may be present with any shape.
struct BubbleGeometry {
  ZoneShape shape = ZoneShape::circle;
  std::optional<double> center_lat;
  std::optional<double> center_lon;
  std::optional<double> radius_nm;
  std::optional<double> min_lat;
  std::optional<double> min_lon;
  std::optional<double> max_lat;
  std::optional<double> max_lon;
  std::vector<ZonePoint> points;

  bool operator==(const BubbleGeometry&) const = default;
};

struct TacticalBubble {
  std::string id;
  std::string name;
  BubbleGeometry geometry;
  std::string osc_id;
  std::vector<std::string> unit_ids;  // in the order given, repeats kept
  std::string created_by;
  UtcTime created_at;

  bool operator==(const TacticalBubble&) const = default;
};

// "circle", "rectangle", "polygon".
const char* to_string(ZoneShape v);

// Defaults of a zone read without these keys: new texts "surveillance" and "#EF4444".
std::string default_zone_type();
std::string default_zone_color();

// Readers: from a whole JSON text, or from a held value (a payload kept before its kind was known).
Result<TacticalZone, json::JsonError> read_zone(std::string_view text);
Result<TacticalZone, json::JsonError> read_zone_buffered(const json::Value& value);
Result<ZoneShape, json::JsonError> read_zone_shape(std::string_view text);
Result<ZoneShape, json::JsonError> read_zone_shape_buffered(const json::Value& value);
Result<TacticalBubble, json::JsonError> read_bubble(std::string_view text);
Result<TacticalBubble, json::JsonError> read_bubble_buffered(const json::Value& value);
Result<BubbleGeometry, json::JsonError> read_bubble_geometry(std::string_view text);
Result<BubbleGeometry, json::JsonError> read_bubble_geometry_buffered(const json::Value& value);

// Member index of a bubble key (0..6), or 7 for a key that names no member.
std::size_t bubble_field_id(std::string_view key);

// Compact zone object (the "zone_upsert" payload), appended to out.
void write_zone(const TacticalZone& zone, std::string& out);
std::string zone_to_json(const TacticalZone& zone);
// The zone's "points" entry: the key, then the list of pairs ("[]" when empty).
void write_zone_points(json::Writer& w, const std::vector<ZonePoint>& points);

}  // namespace kestrav
