// What acquisition does to the track table: own-ship fixes and velocities, the AIS target tracks
// ("AIS-" + MMSI) and their static data. Plain functions over the table's content; the caller holds
// the table's write lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/track_table.h"
#include "nmea/ais.h"
#include "nmea/sentence.h"
#include "records/track.h"

namespace kestrav {


// "AIS-" followed by the MMSI in decimal.
std::string ais_track_id(uint32_t mmsi);

// Moves the own-ship track. A fix becomes the new current position (the old one goes onto the
// trail), carrying over the current speed and course when the fix has none, with the heading equal
// to the course; a velocity replaces speed and course of the current position in place.
void apply_gps_sentence(Track& own_ship, const GpsSentence& sentence);

// Makes sure "AIS-" + MMSI holds a track at `position` (stamped now): an existing one is moved, a
// track of another id carrying the MMSI (never an own-ship track) is taken over, otherwise a new
// neutral AIS track is made for `client_id`. Gives that track.
const Track& upsert_ais_track(TrackTable& tracks, uint32_t mmsi, Position position,
                        std::string_view client_id);

// The name, trimmed of "@" and white space at both ends, becomes the label when not empty.
void set_label_from_ais_name(Track& track, std::string_view name);

// Applies one decoded AIS message. Static data only touches an existing track; a position report
// without a usable position (longitude 181 or latitude 91, "not available") moves and creates
// nothing.
void apply_ais_report(TrackTable& tracks, const AisReport& report, std::string_view client_id);

}  // namespace kestrav
