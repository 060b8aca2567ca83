/*
 * Applies parsed GPS sentences and AIS reports to tracks and checks what changes and, as much,
 * what must not. The GPS half works on a single own-ship track. The AIS half works on a table,
 * where a report finds its track by MMSI and a new one gets the key AIS- plus that number. Reports
 * with a position may create a track; those with only names or voyage data can at most fill in one
 * that exists.
 */
#include "nmea/targets.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nmea/sentence.h"

namespace kestrav {
namespace {

constexpr uint32_t kMmsi = 227006140;
constexpr const char* kClientId = "BRAVO-2";

// Heading is set one degree off the course, so a test can tell whether it was kept or overwritten
// with the course. The timestamp is left at its default.
Position at(double latitude, double longitude) {
  Position p;
  p.latitude = latitude;
  p.longitude = longitude;
  p.speed_knots = 9.5;
  p.course_deg = 300.0;
  p.heading_deg = 301.0;
  return p;
}

AisReport position_report(uint32_t mmsi, std::optional<Position> position) {
  return AisReport{1, mmsi, AisReport::PositionReport{std::move(position)}};
}

AisReport voyage(uint32_t mmsi, std::string callsign, std::string name, std::string destination) {
  return AisReport{
      5, mmsi,
      AisReport::StaticVoyage{std::move(callsign), std::move(name), std::move(destination)}};
}

Track own_ship() {
  Track t;
  t.id = "OWN-BRAVO-2";
  t.track_type = TrackType::ownship;
  t.label = "Own ship";
  t.position = at(48.0, -4.0);
  t.position.altitude_m = 12.0;
  // A time far in the past, so that a fix which forgot to stamp the track would fail against the
  // current time.
  t.updated_at = UtcTime::from_unix(1000);
  return t;
}

// Adds the checksum so that tests can give bare bodies. If the sentence is refused, the failure is
// recorded and a default value is returned, which avoids reading an empty optional.
GpsSentence parse(std::string_view body) {
  const auto sentence = parse_gps_sentence(finish_nmea_sentence(body));
  EXPECT_TRUE(sentence.has_value()) << body;
  return sentence.value_or(GpsSentence{});
}

// ---- Own ship ----

TEST(OwnShipFix, RmcMovesTheTrackAndSetsHeadingToCourse) {
  Track track = own_ship();
  const Position before = track.position;
  // Taken before the call, so the new stamps can be equal to it or later, never earlier.
  const UtcTime start = UtcTime::now();
  apply_gps_sentence(track,
                     parse("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"));
  ASSERT_EQ(track.trail.size(), 1u);
  // The trail receives the position the ship has just left, not the new one.
  EXPECT_EQ(track.trail.back(), before);
  EXPECT_NEAR(track.position.latitude, 48.1173, 1e-9);
  EXPECT_EQ(track.position.speed_knots, 22.4);
  EXPECT_EQ(track.position.course_deg, 84.4);
  EXPECT_EQ(track.position.heading_deg, 84.4);
  EXPECT_EQ(track.position.altitude_m, std::nullopt) << "an RMC fix drops the altitude";
  EXPECT_GE(track.position.timestamp, start);
  EXPECT_GE(track.updated_at, start);
}

// An empty field means no news, so the earlier 9.5 knots and 300 degrees stay. The heading is then
// set from that carried course.
TEST(OwnShipFix, MissingSpeedAndCourseAreCarriedOver) {
  Track track = own_ship();
  apply_gps_sentence(track, parse("$GPRMC,1,A,4807.038,N,01131.000,E,,,230394,003.1,W"));
  EXPECT_EQ(track.position.speed_knots, 9.5);
  EXPECT_EQ(track.position.course_deg, 300.0);
  EXPECT_EQ(track.position.heading_deg, 300.0) << "heading follows the course, not the old 301";
}

// Both fixes replace the position but treat what they lack differently: GGA carries over speed and
// course from the RMC, while an RMC clears the altitude that the GGA had set.
TEST(OwnShipFix, GgaAfterRmcAndRmcAfterGga) {
  Track track = own_ship();
  apply_gps_sentence(track, parse("$GPRMC,1,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"));
  apply_gps_sentence(track,
                     parse("$GPGGA,123519,4907.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
  EXPECT_NEAR(track.position.latitude, 49.1173, 1e-9);
  EXPECT_EQ(track.position.altitude_m, 545.4);
  EXPECT_EQ(track.position.speed_knots, 22.4);
  EXPECT_EQ(track.position.course_deg, 84.4);
  EXPECT_EQ(track.position.heading_deg, 84.4);

  apply_gps_sentence(track, parse("$GPRMC,1,A,4807.038,N,01131.000,E,,,230394,003.1,W"));
  EXPECT_EQ(track.position.altitude_m, std::nullopt);
  // One entry for each of the three fixes, GGA included.
  EXPECT_EQ(track.trail.size(), 3u);
}

// VTG carries no position, so it counts as no movement: no trail entry and no new time. The
// heading stays at 301 although the course changes, unlike after an RMC.
TEST(OwnShipFix, VtgChangesOnlySpeedAndCourseInPlace) {
  Track track = own_ship();
  const Track before = track;
  apply_gps_sentence(track, parse("$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"));
  EXPECT_EQ(track.position.course_deg, 54.7);
  EXPECT_EQ(track.position.speed_knots, 5.5);
  EXPECT_EQ(track.position.heading_deg, 301.0);
  EXPECT_EQ(track.position.timestamp, before.position.timestamp);
  EXPECT_EQ(track.updated_at, before.updated_at);
  EXPECT_TRUE(track.trail.empty());

  apply_gps_sentence(track, parse("$GPVTG,,T,,M,,N,,K"));
  EXPECT_EQ(track.position.course_deg, 54.7) << "an empty VTG keeps the values";
  EXPECT_EQ(track.position.speed_knots, 5.5);
}

// Each of the 130 fixes adds the position before it. The first ten are dropped, among them the
// starting position, which would otherwise be at the front.
TEST(OwnShipFix, TrailKeepsTheNewest120) {
  Track track = own_ship();
  const GpsSentence fix = parse("$GPRMC,1,A,4807.038,N,01131.000,E,1,2,230394,003.1,W");
  for (int i = 0; i < 130; ++i) apply_gps_sentence(track, fix);
  EXPECT_EQ(track.trail.size(), 120u);
  EXPECT_NE(track.trail.front(), own_ship().position) << "the oldest entries were dropped";
}

// ---- AIS targets ----

TEST(AisTargets, FirstPositionReportCreatesATrack) {
  TrackTable tracks;
  const UtcTime start = UtcTime::now();
  apply_ais_report(tracks, position_report(kMmsi, at(48.32, -4.65)), kClientId);
  ASSERT_EQ(tracks.count("AIS-227006140"), 1u);
  const Track& t = tracks.at("AIS-227006140");
  EXPECT_EQ(t.id, "AIS-227006140");
  EXPECT_EQ(t.track_type, TrackType::ais);
  EXPECT_EQ(t.classification, Classification::neutral);
  // Until a name arrives the label is the MMSI as text.
  EXPECT_EQ(t.label, "227006140");
  EXPECT_EQ(t.mmsi, kMmsi);
  EXPECT_EQ(t.source_id, kClientId);
  EXPECT_EQ(t.callsign, std::nullopt);
  EXPECT_EQ(t.remarks, std::nullopt);
  EXPECT_TRUE(t.photos.empty());
  EXPECT_EQ(t.position.latitude, 48.32);
  EXPECT_EQ(t.position.heading_deg, 301.0);
  EXPECT_GE(t.position.timestamp, start);
  // A new track starts its trail with its own first position, whereas the own ship's trail holds
  // only places already left. The two being equal here also means that the time was set before the
  // copy was made.
  ASSERT_EQ(t.trail.size(), 1u);
  EXPECT_EQ(t.trail.front(), t.position);
  EXPECT_GE(t.updated_at, start);
}

// A repeated report updates position, trail and time. Label and classification belong to the
// operator after creation, and the source stays the client that reported first, even when OTHER
// sends the next one.
TEST(AisTargets, NextReportMovesTheTrackAndKeepsOperatorChanges) {
  TrackTable tracks;
  apply_ais_report(tracks, position_report(kMmsi, at(48.32, -4.65)), kClientId);
  tracks.update("AIS-227006140", [](Track& t) {
    t.label = "Chalutier";
    t.classification = Classification::suspect;
  });
  const UtcTime first_update = tracks.at("AIS-227006140").updated_at;
  apply_ais_report(tracks, position_report(kMmsi, at(48.33, -4.66)), "OTHER");
  EXPECT_EQ(tracks.size(), 1u);
  const Track& t = tracks.at("AIS-227006140");
  EXPECT_EQ(t.trail.size(), 2u);
  EXPECT_EQ(t.position.latitude, 48.33);
  EXPECT_GE(t.updated_at, first_update);
  EXPECT_EQ(t.label, "Chalutier");
  EXPECT_EQ(t.classification, Classification::suspect);
  EXPECT_EQ(t.source_id, kClientId);
}

// A track entered by hand with the same MMSI is not doubled: it moves to the AIS key and becomes
// an AIS track. What the operator entered is kept, including the source. The earlier trail goes
// on, with the old position added as its third entry.
TEST(AisTargets, ManualTrackWithTheMmsiIsTakenOver) {
  TrackTable tracks;
  Track manual;
  manual.id = "TRK-7";
  manual.track_type = TrackType::manual;
  manual.classification = Classification::hostile;
  manual.label = "Vedette";
  manual.mmsi = kMmsi;
  manual.remarks = "vue à 10h";
  manual.source_id = "ALPHA";
  manual.trail = {at(1, 1), at(2, 2)};
  manual.position = at(3, 3);
  tracks.emplace(manual.id, manual);

  const Track& t = upsert_ais_track(tracks, kMmsi, at(48.32, -4.65), kClientId);
  EXPECT_EQ(tracks.count("TRK-7"), 0u);
  ASSERT_EQ(tracks.count("AIS-227006140"), 1u);
  // Compares addresses: the returned reference must be the entry in the table under its new key,
  // not a copy or the removed one.
  EXPECT_EQ(&t, &tracks.at("AIS-227006140"));
  EXPECT_EQ(t.id, "AIS-227006140");
  EXPECT_EQ(t.track_type, TrackType::ais);
  EXPECT_EQ(t.label, "Vedette");
  EXPECT_EQ(t.classification, Classification::hostile);
  EXPECT_EQ(t.remarks, "vue à 10h");
  EXPECT_EQ(t.source_id, "ALPHA");
  ASSERT_EQ(t.trail.size(), 3u);
  EXPECT_EQ(t.trail.back(), at(3, 3));
  EXPECT_EQ(t.position.latitude, 48.32);
}

// Even a matching MMSI does not turn the own ship into a target. The report gets a second track,
// and the own ship stays as it was.
TEST(AisTargets, OwnShipIsNeverTakenOver) {
  TrackTable tracks;
  Track own = own_ship();
  own.mmsi = kMmsi;
  tracks.emplace(own.id, own);
  apply_ais_report(tracks, position_report(kMmsi, at(48.32, -4.65)), kClientId);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks.at("OWN-BRAVO-2"), own);
  EXPECT_EQ(tracks.at("AIS-227006140").track_type, TrackType::ais);
}

// A report without a position must not clear the known one or add to the trail, so the track is
// compared as a whole.
TEST(AisTargets, NotAvailablePositionMovesAndCreatesNothing) {
  TrackTable tracks;
  apply_ais_report(tracks, position_report(kMmsi, std::nullopt), kClientId);
  EXPECT_TRUE(tracks.empty());

  apply_ais_report(tracks, position_report(kMmsi, at(48.32, -4.65)), kClientId);
  const Track before = tracks.at("AIS-227006140");
  apply_ais_report(tracks, position_report(kMmsi, std::nullopt), kClientId);
  EXPECT_EQ(tracks.at("AIS-227006140"), before);

  // An extended class B report without position still names a known track, and creates none.
  apply_ais_report(tracks, AisReport{19, kMmsi, AisReport::ExtendedClassB{std::nullopt, "ARGO"}},
                   kClientId);
  EXPECT_EQ(tracks.at("AIS-227006140").label, "ARGO");
  EXPECT_EQ(tracks.at("AIS-227006140").trail, before.trail);
  // The name alone is not enough to create a track for the unknown MMSI 1, so the size stays at
  // one.
  apply_ais_report(tracks, AisReport{19, 1, AisReport::ExtendedClassB{std::nullopt, "X"}},
                   kClientId);
  EXPECT_EQ(tracks.size(), 1u);
}

TEST(AisTargets, StaticVoyageNeedsATrack) {
  TrackTable tracks;
  apply_ais_report(tracks, voyage(kMmsi, "FHJ8", "MARIE LOUISE", "BREST"), kClientId);
  EXPECT_TRUE(tracks.empty());

  apply_ais_report(tracks, position_report(kMmsi, at(48.32, -4.65)), kClientId);
  tracks.update("AIS-227006140", [](Track& t) { t.remarks = "ancienne remarque"; });
  const Track before = tracks.at("AIS-227006140");
  // The spaces around callsign and destination are trimmed. The destination is written over the
  // remarks, so the earlier text is lost.
  apply_ais_report(tracks, voyage(kMmsi, " FHJ8 ", "MARIE LOUISE", " BREST "), kClientId);
  const Track& t = tracks.at("AIS-227006140");
  EXPECT_EQ(t.label, "MARIE LOUISE");
  EXPECT_EQ(t.callsign, "FHJ8");
  EXPECT_EQ(t.remarks, "Destination : BREST");
  EXPECT_EQ(t.updated_at, before.updated_at) << "static data never moves the track";
  EXPECT_EQ(t.trail, before.trail);

  // Empty fields leave the stored values alone. Since t refers to the entry in the table, the
  // checks below see its state after this report.
  apply_ais_report(tracks, voyage(kMmsi, "", "", ""), kClientId);
  EXPECT_EQ(t.label, "MARIE LOUISE");
  EXPECT_EQ(t.callsign, "FHJ8");
  EXPECT_EQ(t.remarks, "Destination : BREST") << "an empty destination keeps the remarks";
}

// Spaces and at signs are stripped from both ends in any mix, but kept inside the name. The last
// row has a no-break space before and an ideographic space after, written as UTF-8 bytes. If
// nothing is left the label does not change, which is why those rows expect the MMSI set below.
TEST(AisTargets, LabelFromName) {
  struct Case {
    const char* name;
    std::string_view ais_name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"padded name", " MARIE LOUISE@@@", "MARIE LOUISE"},
      {"mixed padding", "@ @ARGO @@ ", "ARGO"},
      {"inner at sign kept", "A@B", "A@B"},
      {"only at signs", "@@@@", "227006140"},
      {"only spaces", "    ", "227006140"},
      {"empty", "", "227006140"},
      {"unicode space", "\xC2\xA0NAME\xE3\x80\x80", "NAME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track t;
    t.label = "227006140";
    set_label_from_ais_name(t, c.ais_name);
    EXPECT_EQ(t.label, c.expected);
  }
}

// With a position this report does both steps, creating the track and then naming it. An empty
// name leaves the label at the MMSI, which is written without leading zeros: 42 gives AIS-42.
TEST(AisTargets, ExtendedClassBCreatesAndLabels) {
  TrackTable tracks;
  apply_ais_report(tracks, AisReport{19, kMmsi, AisReport::ExtendedClassB{at(48, -4), "ARGO@@"}},
                   kClientId);
  EXPECT_EQ(tracks.at("AIS-227006140").label, "ARGO");
  apply_ais_report(tracks, AisReport{19, 42, AisReport::ExtendedClassB{at(48, -4), ""}}, kClientId);
  EXPECT_EQ(tracks.at("AIS-42").label, "42");
}

// Each kind is tried first on an empty table, where none may create a track, and then on a known
// one. There only StaticDataA has an effect, setting the label; it comes last so that the
// comparison with the earlier copy covers the other two.
TEST(AisTargets, StaticDataAndBaseStation) {
  TrackTable tracks;
  apply_ais_report(tracks, AisReport{24, kMmsi, AisReport::StaticDataA{"PROGUY"}}, kClientId);
  apply_ais_report(tracks, AisReport{24, kMmsi, AisReport::StaticDataB{}}, kClientId);
  apply_ais_report(tracks, AisReport{4, kMmsi, AisReport::BaseStation{}}, kClientId);
  EXPECT_TRUE(tracks.empty());

  apply_ais_report(tracks, position_report(kMmsi, at(48.32, -4.65)), kClientId);
  const Track before = tracks.at("AIS-227006140");
  apply_ais_report(tracks, AisReport{24, kMmsi, AisReport::StaticDataB{}}, kClientId);
  apply_ais_report(tracks, AisReport{4, kMmsi, AisReport::BaseStation{}}, kClientId);
  EXPECT_EQ(tracks.at("AIS-227006140"), before);
  apply_ais_report(tracks, AisReport{24, kMmsi, AisReport::StaticDataA{"PROGUY"}}, kClientId);
  EXPECT_EQ(tracks.at("AIS-227006140").label, "PROGUY");
}

}  // namespace
}  // namespace kestrav
