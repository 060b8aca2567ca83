// The two rules that change a track in place (moving it to a new fix, folding a second track
// that describes the same object into it) and the small text tests and fill step they use.
// Plain computations on values: no locks, no input or output, no failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/track.h"

namespace kestrav {

// Longest trail either rule produces from a trail within the limit.
inline constexpr std::size_t kTrailLimit = 120;
// Put in a track's remarks when an operator designates it; kept first by the merge.
inline constexpr std::string_view kDesignationMarker = "[DÉSIGNÉE]";
inline constexpr std::string_view kRemarksSeparator = " • ";

// The current position becomes the newest trail entry (the oldest is dropped when the trail
// already holds kTrailLimit or more), the new position becomes current, and updated_at becomes
// the current time. A caller that wants to keep speed, course or heading copies them into
// position first.
void update_track_position(Track& track, Position position);

// Folds absorbed into surviving when both describe the same object: MMSI, AIS type and id,
// label, optional texts, classification, remarks, trail, photos, then position and time.
// surviving may change id ("AIS-" + MMSI); absorbed is left untouched. source_id never changes.
void merge_track_into(Track& surviving, const Track& absorbed);

// True when the label says nothing about the object: blank, "contact", "MMSI ..." (ASCII
// letter case ignored), or the track's own MMSI in decimal. White space at both ends is ignored.
bool is_placeholder_label(std::string_view label, std::optional<uint32_t> mmsi);

// True when the remarks hold the designation marker, byte for byte.
bool remarks_have_marker(std::string_view remarks);

// When target is absent or blank and source is not blank, target takes source trimmed.
void fill_empty_text(std::optional<std::string>& target, const std::optional<std::string>& source);

}  // namespace kestrav
