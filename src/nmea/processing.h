// The work the processing task does for one queued line, without locks or timing: trimming, the
// choice of road by the first character, the checks and decoding of each road, and the change to
// the track table. The task adds the locking, the clock and the sensor times around it.
#pragma once

#include <string_view>
#include <variant>

#include "nmea/ais.h"
#include "nmea/sentence.h"
#include "nmea/targets.h"

namespace kestrav {

// A line after its checks: nothing to apply, an own-ship sentence, or a complete AIS message.
using DecodedLine = std::variant<std::monostate, GpsSentence, AisReport>;

// Which sensor time the line sets: none, `last_gps` or `last_ais`.
enum class LineEffect { none, gps_applied, ais_accepted };

// Trims the line and follows its road: "!" through the fragment buffer and the AIS decoder, "$"
// through the own-ship sentence reader; any other line, and any refused line, gives nothing. Needs
// no lock: it touches only the task's own fragment buffer.
DecodedLine decode_line(AisFragmentBuffer& buffer, std::string_view line,
                        AisFragmentBuffer::Clock::time_point now = AisFragmentBuffer::Clock::now());

// Applies a decoded line to the track table (the caller holds its write lock). An own-ship
// sentence changes the track under own_track_id and gives gps_applied, or nothing when the table
// has no such track; an AIS message always gives ais_accepted, whether or not it changed a track.
LineEffect apply_decoded_line(TrackTable& tracks, const DecodedLine& line,
                              std::string_view own_track_id, std::string_view client_id);

// decode_line then apply_decoded_line.
LineEffect process_line(AisFragmentBuffer& buffer, TrackTable& tracks, std::string_view line,
                        std::string_view own_track_id, std::string_view client_id);

}  // namespace kestrav
