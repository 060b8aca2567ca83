// Descriptors of the track records for the shared JSON layer.
#pragma once

#include "base/json.h"
#include "records/track.h"

namespace kestrav::json {

// A name belongs to the enumerator at its position, so the array has to keep the declaration order
// of TrackType: point_of_interest is value 3 and takes names[3]. Swapping two entries would still
// compile but change what is read and written.
template <>
struct ValueSet<TrackType> {
  static constexpr std::array<std::string_view, 5> names = {"ownship", "ais", "manual",
                                                            "point_of_interest", "emergency"};
};

// An enumerator inserted in the middle of Classification needs its name inserted at the same
// place, or the later ones shift: hostile is 4 and takes names[4].
template <>
struct ValueSet<Classification> {
  static constexpr std::array<std::string_view, 5> names = {"unknown", "friendly", "neutral",
                                                            "suspect", "hostile"};
};

template <>
struct Record<Position> {
  static constexpr std::string_view name = "Position";
  // The four measurements may be missing, and without null_absent they are left out of the text
  // rather than written as null. A position with only coordinates and a time therefore gives three
  // keys.
  static constexpr auto fields = std::make_tuple(
      field("latitude", &Position::latitude),
      field("longitude", &Position::longitude),
      field("altitude_m", &Position::altitude_m, optional),
      field("speed_knots", &Position::speed_knots, optional),
      field("course_deg", &Position::course_deg, optional),
      field("heading_deg", &Position::heading_deg, optional),
      field("timestamp", &Position::timestamp));
};

template <>
struct Record<TrackPhoto> {
  static constexpr std::string_view name = "TrackPhoto";
  static constexpr auto fields = std::make_tuple(field("id", &TrackPhoto::id),
                                                 field("taken_by", &TrackPhoto::taken_by),
                                                 field("taken_at", &TrackPhoto::taken_at));
};

template <>
struct Record<Track> {
  static constexpr std::string_view name = "Track";
  // The flags on photos work as a pair: omit_empty drops an empty list from the text, and
  // defaulted lets the reader accept that text again. The trail is defaulted but lacks omit_empty,
  // so an empty trail is still written.
  static constexpr auto fields = std::make_tuple(
      field("id", &Track::id),
      field("track_type", &Track::track_type),
      field("classification", &Track::classification),
      field("label", &Track::label),
      field("callsign", &Track::callsign, optional),
      field("mmsi", &Track::mmsi, optional),
      field("vessel_type", &Track::vessel_type, optional),
      field("position", &Track::position),
      field("trail", &Track::trail, defaulted),
      field("remarks", &Track::remarks, optional),
      field("stanag1166", &Track::stanag1166, optional),
      field("nationality", &Track::nationality, optional),
      field("source_id", &Track::source_id),
      field("modified_by", &Track::modified_by, defaulted),
      field("created_by", &Track::created_by, defaulted),
      field("photos", &Track::photos, defaulted, omit_empty),
      field("updated_at", &Track::updated_at));
};

template <>
struct Record<MergeRequest> {
  static constexpr std::string_view name = "MergeRequest";
  // Neither field carries a flag, so a body naming only one of the two tracks is refused.
  static constexpr auto fields = std::make_tuple(field("source_id", &MergeRequest::source_id),
                                                 field("target_id", &MergeRequest::target_id));
};

}  // namespace kestrav::json
