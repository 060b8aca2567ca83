#include "core/track.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"

namespace kestrav {
namespace {

// Merge precedence of a classification: a more alarming one wins. Note that friendly outranks
// neutral, unlike the declaration order.
int classification_rank(Classification c) {
  switch (c) {
    case Classification::unknown:
      return 0;
    case Classification::neutral:
      return 1;
    case Classification::friendly:
      return 2;
    case Classification::suspect:
      return 3;
    case Classification::hostile:
      return 4;
  }
  return 0;
}

std::string ais_track_id(uint32_t mmsi) { return "AIS-" + std::to_string(mmsi); }

// Every occurrence of the marker removed in one pass; the surrounding text is joined as is.
std::string without_marker(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(kDesignationMarker, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    from = at + kDesignationMarker.size();
  }
  out.append(text.substr(from));
  return out;
}

std::optional<std::string> merged_remarks(const std::optional<std::string>& surviving,
                                          const std::optional<std::string>& absorbed) {
  const bool designated = (surviving && remarks_have_marker(*surviving)) ||
                          (absorbed && remarks_have_marker(*absorbed));
  std::vector<std::string> taken;
  for (const auto* remarks : {&surviving, &absorbed}) {
    if (!remarks->has_value()) continue;
    const std::string cleaned = without_marker(**remarks);
    const std::string_view text = trim_white_space(cleaned);
    if (text.empty()) continue;
    const bool seen = std::any_of(taken.begin(), taken.end(), [&](const std::string& t) {
      return equals_ignore_ascii_case(t, text);
    });
    if (!seen) taken.emplace_back(text);
  }

  std::string joined;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) joined.append(kRemarksSeparator);
    joined.append(taken[i]);
  }
  if (designated) {
    std::string out(kDesignationMarker);
    if (!joined.empty()) {
      out.push_back(' ');
      out.append(joined);
    }
    return out;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::vector<Position> merged_trail(const std::vector<Position>& surviving,
                                   const std::vector<Position>& absorbed) {
  std::vector<Position> all;
  all.reserve(surviving.size() + absorbed.size());
  all.insert(all.end(), surviving.begin(), surviving.end());
  all.insert(all.end(), absorbed.begin(), absorbed.end());
  // Stable, so that of equal timestamps the surviving track's entry comes first and is kept.
  std::stable_sort(all.begin(), all.end(), [](const Position& a, const Position& b) {
    return a.timestamp < b.timestamp;
  });

  std::vector<Position> kept;
  kept.reserve(all.size());
  for (auto& p : all) {
    if (!kept.empty() && kept.back().timestamp == p.timestamp) continue;
    kept.push_back(std::move(p));
  }
  if (kept.size() > kTrailLimit) {
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kTrailLimit));
  }
  return kept;
}

void merge_photos(std::vector<TrackPhoto>& surviving, const std::vector<TrackPhoto>& absorbed) {
  std::unordered_set<std::string> ids;
  ids.reserve(surviving.size() + absorbed.size());
  for (const auto& p : surviving) ids.insert(p.id);
  for (const auto& p : absorbed) {
    if (ids.insert(p.id).second) surviving.push_back(p);
  }
}

}  // namespace

void update_track_position(Track& track, Position position) {
  if (track.trail.size() >= kTrailLimit) track.trail.erase(track.trail.begin());
  track.trail.push_back(std::move(track.position));
  track.position = std::move(position);
  track.updated_at = UtcTime::now();
}

void merge_track_into(Track& surviving, const Track& absorbed) {
  // 1. An MMSI already held is never replaced.
  if (!surviving.mmsi) surviving.mmsi = absorbed.mmsi;

  // 2. An AIS track stays AIS, filed under its MMSI.
  if (surviving.track_type == TrackType::ais || absorbed.track_type == TrackType::ais) {
    surviving.track_type = TrackType::ais;
    if (surviving.mmsi) surviving.id = ais_track_id(*surviving.mmsi);
  }

  // 3. A telling label replaces a placeholder, copied as it is.
  if (is_placeholder_label(surviving.label, surviving.mmsi) &&
      !is_placeholder_label(absorbed.label, absorbed.mmsi)) {
    surviving.label = absorbed.label;
  }

  // 4. Optional texts fill the gaps only.
  fill_empty_text(surviving.callsign, absorbed.callsign);
  fill_empty_text(surviving.vessel_type, absorbed.vessel_type);
  fill_empty_text(surviving.stanag1166, absorbed.stanag1166);
  fill_empty_text(surviving.nationality, absorbed.nationality);
  fill_empty_text(surviving.created_by, absorbed.created_by);
  fill_empty_text(surviving.modified_by, absorbed.modified_by);

  // 5. The more alarming classification wins.
  if (classification_rank(absorbed.classification) >
      classification_rank(surviving.classification)) {
    surviving.classification = absorbed.classification;
  }

  // 6. Remarks of both, without repeats, the designation kept in front.
  surviving.remarks = merged_remarks(surviving.remarks, absorbed.remarks);

  // 7. One trail, oldest first, one entry per instant, the newest kTrailLimit.
  surviving.trail = merged_trail(surviving.trail, absorbed.trail);

  // 8. Photos of both, each id once.
  merge_photos(surviving.photos, absorbed.photos);

  // 9. The fresher (or equally fresh) absorbed track brings its position and time.
  if (absorbed.updated_at >= surviving.updated_at) {
    Position& own = surviving.position;
    const Position& other = absorbed.position;
    own.latitude = other.latitude;
    own.longitude = other.longitude;
    own.timestamp = other.timestamp;
    own.altitude_m = other.altitude_m;
    if (other.speed_knots) own.speed_knots = other.speed_knots;
    if (other.course_deg) own.course_deg = other.course_deg;
    if (other.heading_deg) own.heading_deg = other.heading_deg;
    surviving.updated_at = absorbed.updated_at;
  }
}

bool is_placeholder_label(std::string_view label, std::optional<uint32_t> mmsi) {
  const std::string_view trimmed = trim_white_space(label);
  if (trimmed.empty()) return true;
  if (equals_ignore_ascii_case(trimmed, "contact")) return true;
  if (starts_with_ignore_ascii_case(trimmed, "MMSI ")) return true;
  return mmsi && trimmed == std::to_string(*mmsi);
}

bool remarks_have_marker(std::string_view remarks) {
  return remarks.find(kDesignationMarker) != std::string_view::npos;
}

void fill_empty_text(std::optional<std::string>& target, const std::optional<std::string>& source) {
  if (target && !is_blank(*target)) return;
  if (!source) return;
  const std::string_view text = trim_white_space(*source);
  if (text.empty()) return;
  target = std::string(text);
}

}  // namespace kestrav
