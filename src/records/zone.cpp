/*
 * Connects zones, bubbles and their shapes to the shared JSON layer under the descriptors in
 * zone_json.h. The readers come in pairs, one for JSON text and one for a value already held, and
 * both use the same descriptor for a given type.
 */
#include "records/zone.h"

#include "records/zone_json.h"

namespace kestrav {

const char* to_string(ZoneShape v) { return json::value_name(v).data(); }

std::string default_zone_type() { return "surveillance"; }
std::string default_zone_color() { return "#EF4444"; }

Result<TacticalZone, json::JsonError> read_zone(std::string_view text) {
  return json::read<TacticalZone>(text);
}
Result<TacticalZone, json::JsonError> read_zone_buffered(const json::Value& value) {
  return json::read_held<TacticalZone>(value);
}
Result<ZoneShape, json::JsonError> read_zone_shape(std::string_view text) {
  return json::read<ZoneShape>(text);
}
Result<ZoneShape, json::JsonError> read_zone_shape_buffered(const json::Value& value) {
  return json::read_held<ZoneShape>(value);
}
Result<TacticalBubble, json::JsonError> read_bubble(std::string_view text) {
  return json::read<TacticalBubble>(text);
}
Result<TacticalBubble, json::JsonError> read_bubble_buffered(const json::Value& value) {
  return json::read_held<TacticalBubble>(value);
}
Result<BubbleGeometry, json::JsonError> read_bubble_geometry(std::string_view text) {
  return json::read<BubbleGeometry>(text);
}
Result<BubbleGeometry, json::JsonError> read_bubble_geometry_buffered(const json::Value& value) {
  return json::read_held<BubbleGeometry>(value);
}

// The number comes from the TacticalBubble descriptor, so it follows the order of the fields there
// and may change when they are rearranged.
std::size_t bubble_field_id(std::string_view key) { return json::field_index<TacticalBubble>(key); }

void write_zone(const TacticalZone& zone, std::string& out) { json::write(out, zone); }
std::string zone_to_json(const TacticalZone& zone) { return json::to_json(zone); }

// Writes a member, not a complete text: the caller must have an object open in w. The points go
// out in vector order.
void write_zone_points(json::Writer& w, const std::vector<ZonePoint>& points) {
  w.key("points");
  json::write(w, points);
}

}  // namespace kestrav
