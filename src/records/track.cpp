/*
 * Binds the track records to the shared JSON layer: each function picks a record type and an entry
 * point, while the descriptors in track_json.h settle the keys, their order and the treatment of
 * absent members.
 */
#include "records/track.h"

#include "records/track_json.h"

namespace kestrav {

const char* to_string(TrackType v) { return json::value_name(v).data(); }
const char* to_string(Classification v) { return json::value_name(v).data(); }

void write_track(const Track& track, std::string& out) { json::write(out, track); }
void write_position(const Position& position, std::string& out) { json::write(out, position); }

std::string track_to_json(const Track& track) { return json::to_json(track); }

Result<Track, json::JsonError> read_track(std::string_view text) { return json::read<Track>(text); }
// Stored rows pass through the same descriptor as messages, so making a Track field required would
// also refuse older rows that lack it.
Result<Track, json::JsonError> read_track_text(std::string_view text) {
  return json::read<Track>(text);
}
Result<Track, json::JsonError> read_track_body(std::string_view body) {
  return json::read_body<Track>(body);
}
Result<Position, json::JsonError> read_position(std::string_view text) {
  return json::read<Position>(text);
}
Result<TrackPhoto, json::JsonError> read_track_photo(std::string_view text) {
  return json::read<TrackPhoto>(text);
}
Result<MergeRequest, json::JsonError> read_merge_request_body(std::string_view body) {
  return json::read_body<MergeRequest>(body);
}

}  // namespace kestrav
