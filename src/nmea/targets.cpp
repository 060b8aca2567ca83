/*
 * Turns decoded GPS and AIS messages into changes of tracks. A GPS sentence acts directly on the
 * own-ship track it is given. An AIS message is addressed by the key made from its MMSI: a usable
 * position first makes sure that a track exists under that key and then moves it, while names and
 * voyage data go through the table's update and so need a track that is already there.
 */
#include "nmea/targets.h"

#include <fmt/format.h>

#include <optional>
#include <type_traits>
#include <variant>

#include "base/text.h"
#include "core/track.h"

namespace kestrav {

namespace {

// The MMSI serves as the label until static data brings a name: 227006140 gives the id
// "AIS-227006140" and the label "227006140".
Track new_ais_track(uint32_t mmsi, const Position& position, std::string_view client_id) {
  Track track;
  track.id = ais_track_id(mmsi);
  track.track_type = TrackType::ais;
  track.classification = Classification::neutral;
  track.label = fmt::format("{}", mmsi);
  track.mmsi = mmsi;
  track.position = position;
  track.source_id = std::string(client_id);
  track.updated_at = UtcTime::now();
  return track;
}

// The callsign and destination of a static and voyage report.
void apply_voyage(Track& track, const AisReport::StaticVoyage& voyage) {
  set_label_from_ais_name(track, voyage.name);
  const std::string_view callsign = trim_white_space(voyage.callsign);
  // A blank callsign or destination keeps the value from an earlier report instead of erasing it.
  if (!callsign.empty()) track.callsign = std::string(callsign);
  const std::string_view destination = trim_white_space(voyage.destination);
  if (!destination.empty()) track.remarks = fmt::format("Destination : {}", destination);
}

}  // namespace

std::string ais_track_id(uint32_t mmsi) { return fmt::format("AIS-{}", mmsi); }

void apply_gps_sentence(Track& own_ship, const GpsSentence& sentence) {
  if (const auto* fix = std::get_if<GpsSentence::Fix>(&sentence.kind)) {
    Position position;
    position.latitude = fix->position.latitude;
    position.longitude = fix->position.longitude;
    position.altitude_m = fix->position.altitude_m;  // never carried over
    position.speed_knots =
        fix->position.speed_knots ? fix->position.speed_knots : own_ship.position.speed_knots;
    position.course_deg =
        fix->position.course_deg ? fix->position.course_deg : own_ship.position.course_deg;
    // Without a heading in the fix, the heading follows the course chosen just above, not the
    // previous heading: with no course either and a current course of 250, both become 250.
    position.heading_deg =
        fix->position.heading_deg ? fix->position.heading_deg : position.course_deg;
    position.timestamp = UtcTime::now();
    update_track_position(own_ship, std::move(position));
    return;
  }
  // Any kind other than a fix must be a velocity, or std::get throws. Heading, timestamp and trail
  // stay as they are.
  const auto& velocity = std::get<GpsSentence::Velocity>(sentence.kind);
  if (velocity.speed_knots) own_ship.position.speed_knots = velocity.speed_knots;
  if (velocity.course_deg) own_ship.position.course_deg = velocity.course_deg;
}

const Track& upsert_ais_track(TrackTable& tracks, uint32_t mmsi, Position position,
                              std::string_view client_id) {
  // Stamped before the branches below, because a new track copies this position.
  position.timestamp = UtcTime::now();
  const std::string key = ais_track_id(mmsi);
  if (!tracks.contains(key)) {
    // A track made by hand (or received) for this vessel is taken over rather than doubled; the
    // own ship is never taken over, even when it carries its transponder's MMSI.
    if (const std::string* held_id = tracks.find_id_by_mmsi(mmsi)) {
      // Only the id and the type change; label, classification and source stay those of the track
      // taken over. The id is rewritten before the insertion so that it agrees with the key.
      std::optional<Track> taken = tracks.extract(*held_id);
      taken->id = key;
      taken->track_type = TrackType::ais;
      tracks.insert_or_assign(key, std::move(*taken));
    } else {
      tracks.insert_or_assign(key, new_ais_track(mmsi, position, client_id));
    }
  }
  // The key exists by now in each of the three cases, so one move serves them all and the lookup
  // below finds the track.
  tracks.update(key, [&](Track& track) { update_track_position(track, std::move(position)); });
  return tracks.at(key);
}

void set_label_from_ais_name(Track& track, std::string_view name) {
  // Receivers pad names with "@" and spaces in any mix.
  while (true) {
    // Each pass can uncover more padding, so the loop ends only when a pass removes nothing: "
    // @ALPHA @@ " becomes "ALPHA ", then "ALPHA", and the third pass stops.
    const size_t before = name.size();
    name = trim_white_space(name);
    while (!name.empty() && name.front() == '@') name.remove_prefix(1);
    while (!name.empty() && name.back() == '@') name.remove_suffix(1);
    if (name.size() == before) break;
  }
  if (!name.empty()) track.label = std::string(name);
}

void apply_ais_report(TrackTable& tracks, const AisReport& report, std::string_view client_id) {
  const std::string key = ais_track_id(report.mmsi);
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, AisReport::PositionReport>) {
          if (kind.position) upsert_ais_track(tracks, report.mmsi, *kind.position, client_id);
        } else if constexpr (std::is_same_v<Kind, AisReport::StaticVoyage>) {
          tracks.update(key, [&](Track& track) { apply_voyage(track, kind); });
        } else if constexpr (std::is_same_v<Kind, AisReport::ExtendedClassB>) {
          // Without a usable position the name still labels a track that already exists.
          if (kind.position) upsert_ais_track(tracks, report.mmsi, *kind.position, client_id);
          // Runs after the upsert so that a track created by this same report gets its name in
          // place of the MMSI label.
          tracks.update(key, [&](Track& track) { set_label_from_ais_name(track, kind.name); });
        } else if constexpr (std::is_same_v<Kind, AisReport::StaticDataA>) {
          tracks.update(key, [&](Track& track) { set_label_from_ais_name(track, kind.name); });
        }
        // BaseStation and StaticDataB change no track.
      },
      report.kind);
}

}  // namespace kestrav
