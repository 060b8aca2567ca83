// Descriptors of the zone and bubble records for the shared JSON layer.
#pragma once

#include "base/json.h"
#include "records/zone.h"

namespace kestrav::json {

// Ties JSON keys to struct members in compile-time tables: each Record pairs a key with a member
// pointer, and ValueSet holds the texts of the shape enumeration. A bubble's geometry member is a
// struct with a Record of its own, and zones and bubble geometries share the one ValueSet for
// their shape.
template <>
struct ValueSet<ZoneShape> {
  // Kept in the order of the ZoneShape enumerators, so an enumerator's value is the index of its
  // text: rectangle is 1 and names[1] is "rectangle".
  static constexpr std::array<std::string_view, 3> names = {"circle", "rectangle", "polygon"};
};

template <>
struct Record<TacticalZone> {
  static constexpr std::string_view name = "TacticalZone";
  // zone_type and color name the functions that supply their default texts; points is defaulted
  // without one. The entries marked optional are the std::optional members.
  static constexpr auto fields = std::make_tuple(
      field("id", &TacticalZone::id),
      field("name", &TacticalZone::name),
      field("zone_type", &TacticalZone::zone_type, defaulted, &default_zone_type),
      field("shape", &TacticalZone::shape),
      field("color", &TacticalZone::color, defaulted, &default_zone_color),
      field("center_lat", &TacticalZone::center_lat, optional),
      field("center_lon", &TacticalZone::center_lon, optional),
      field("radius_nm", &TacticalZone::radius_nm, optional),
      field("min_lat", &TacticalZone::min_lat, optional),
      field("min_lon", &TacticalZone::min_lon, optional),
      field("max_lat", &TacticalZone::max_lat, optional),
      field("max_lon", &TacticalZone::max_lon, optional),
      field("points", &TacticalZone::points, defaulted),
      field("remarks", &TacticalZone::remarks, optional),
      field("created_at", &TacticalZone::created_at));
};

template <>
struct Record<BubbleGeometry> {
  static constexpr std::string_view name = "BubbleGeometry";
  // No entry ties a number to a shape, so code that handles a circle must itself check that
  // radius_nm holds a value.
  static constexpr auto fields = std::make_tuple(
      field("shape", &BubbleGeometry::shape),
      field("center_lat", &BubbleGeometry::center_lat, optional),
      field("center_lon", &BubbleGeometry::center_lon, optional),
      field("radius_nm", &BubbleGeometry::radius_nm, optional),
      field("min_lat", &BubbleGeometry::min_lat, optional),
      field("min_lon", &BubbleGeometry::min_lon, optional),
      field("max_lat", &BubbleGeometry::max_lat, optional),
      field("max_lon", &BubbleGeometry::max_lon, optional),
      field("points", &BubbleGeometry::points, defaulted));
};

template <>
struct Record<TacticalBubble> {
  static constexpr std::string_view name = "TacticalBubble";
  // Seven entries, matching the 0..6 range of bubble_field_id; an eighth would take index 7, which
  // there means no member.
  static constexpr auto fields = std::make_tuple(
      field("id", &TacticalBubble::id),
      field("name", &TacticalBubble::name),
      field("geometry", &TacticalBubble::geometry),
      field("osc_id", &TacticalBubble::osc_id),
      field("unit_ids", &TacticalBubble::unit_ids, defaulted),
      field("created_by", &TacticalBubble::created_by),
      field("created_at", &TacticalBubble::created_at));
};

}  // namespace kestrav::json
