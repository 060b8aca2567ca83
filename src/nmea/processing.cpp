/*
 * Turns one text line into a change of the track table in two separate steps. Decoding touches
 * only the fragment buffer and yields a value that owns its result; applying touches only the
 * table, so a caller can hold the table's lock for the second step alone. A refused line travels
 * as the empty alternative and falls through to no effect.
 */
#include "nmea/processing.h"

#include "base/text.h"

namespace kestrav {

DecodedLine decode_line(AisFragmentBuffer& buffer, std::string_view line,
                        AisFragmentBuffer::Clock::time_point now) {
  line = trim_white_space(line);
  if (line.empty()) return {};
  if (line.front() == '!') {
    // No payload can also mean that a fragment was stored: the buffer may have changed although
    // there is nothing to apply yet.
    const auto payload = assemble_ais_sentence(buffer, line, now);
    if (!payload) return {};
    auto report = decode_ais_payload(*payload);
    if (!report) return {};
    return std::move(*report);
  }
  if (line.front() == '$') {
    auto sentence = parse_gps_sentence(line);
    if (!sentence) return {};
    return std::move(*sentence);
  }
  return {};
}

LineEffect apply_decoded_line(TrackTable& tracks, const DecodedLine& line,
                              std::string_view own_track_id, std::string_view client_id) {
  if (const auto* sentence = std::get_if<GpsSentence>(&line)) {
    const bool applied =
        tracks.update(own_track_id, [&](Track& own_ship) { apply_gps_sentence(own_ship, *sentence); });
    return applied ? LineEffect::gps_applied : LineEffect::none;
  }
  if (const auto* report = std::get_if<AisReport>(&line)) {
    apply_ais_report(tracks, *report, client_id);
    return LineEffect::ais_accepted;
  }
  return LineEffect::none;
}

LineEffect process_line(AisFragmentBuffer& buffer, TrackTable& tracks, std::string_view line,
                        std::string_view own_track_id, std::string_view client_id) {
  // No time is passed, so the fragment is dated with the steady clock's current reading.
  return apply_decoded_line(tracks, decode_line(buffer, line), own_track_id, client_id);
}

}  // namespace kestrav
