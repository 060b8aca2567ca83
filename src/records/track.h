// The track record and its parts (position, photo, merge request, the two value sets), with the
// one writer and the readers of their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_error.h"
#include "base/time.h"

namespace kestrav {

enum class TrackType { ownship, ais, manual, point_of_interest, emergency };
enum class Classification { unknown, friendly, neutral, suspect, hostile };

struct Position {
  double latitude = 0.0;
  double longitude = 0.0;
  std::optional<double> altitude_m;
  std::optional<double> speed_knots;
  std::optional<double> course_deg;
  std::optional<double> heading_deg;
  UtcTime timestamp;

  bool operator==(const Position&) const = default;
};

struct TrackPhoto {
  std::string id;
  std::string taken_by;
  UtcTime taken_at;

  bool operator==(const TrackPhoto&) const = default;
};

struct Track {
  std::string id;
  TrackType track_type = TrackType::manual;
  Classification classification = Classification::unknown;
  std::string label;
  std::optional<std::string> callsign;
  std::optional<uint32_t> mmsi;
  std::optional<std::string> vessel_type;
  Position position;
  std::vector<Position> trail;  // oldest first
  std::optional<std::string> remarks;
  std::optional<std::string> stanag1166;
  std::optional<std::string> nationality;
  std::string source_id;
  std::optional<std::string> modified_by;
  std::optional<std::string> created_by;
  std::vector<TrackPhoto> photos;
  UtcTime updated_at;

  bool operator==(const Track&) const = default;
};

struct MergeRequest {
  std::string source_id;
  std::string target_id;

  bool operator==(const MergeRequest&) const = default;
};

// Text of a value-set member ("point_of_interest", "hostile").
const char* to_string(TrackType v);
const char* to_string(Classification v);

// Deep copy taken whenever a track leaves the shared track table.
inline Track clone_track(const Track& t) { return t; }

// Compact JSON writers, appending to out. A held record always has a text form.
void write_track(const Track& track, std::string& out);
void write_position(const Position& position, std::string& out);
std::string track_to_json(const Track& track);

// Readers. read_track: a message payload; read_track_text: the json column of a stored row (same
// rules); read_track_body: an HTTP request body (UTF-8 checked, refusals carry the member path).
Result<Track, json::JsonError> read_track(std::string_view text);
Result<Track, json::JsonError> read_track_text(std::string_view text);
Result<Track, json::JsonError> read_track_body(std::string_view body);
Result<Position, json::JsonError> read_position(std::string_view text);
Result<TrackPhoto, json::JsonError> read_track_photo(std::string_view text);
Result<MergeRequest, json::JsonError> read_merge_request_body(std::string_view body);

}  // namespace kestrav
