/*
 * Checks the rules for moving a track to a new position and for merging one track into another,
 * along with the text helpers that merging relies on. Most tests run a table of cases, each
 * starting from fresh tracks made by the small builders below. A merge changes the surviving track
 * field by field, and some steps use the result of earlier ones: the MMSI is settled before the
 * label is judged and before an AIS id is made. The absorbed track must come out unchanged.
 */
#include "core/track.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace kestrav {
namespace {

UtcTime at(int64_t seconds, uint32_t nanos = 0) { return UtcTime::from_unix(seconds, nanos); }

// The longitude is fixed, so fixes differ by latitude and time; tests use the latitude to tell
// which of two fixes with the same time was kept.
Position fix(double latitude, int64_t seconds, uint32_t nanos = 0) {
  Position p;
  p.latitude = latitude;
  p.longitude = -4.5;
  p.timestamp = at(seconds, nanos);
  return p;
}

// Fixes are one second apart, oldest first, so the time of the first one left tells how many were
// dropped: a start at 1000 and a front at 1001 mean one.
std::vector<Position> trail_of(std::size_t n, int64_t first_second, double latitude = 48.0) {
  std::vector<Position> trail;
  for (std::size_t i = 0; i < n; ++i) {
    trail.push_back(fix(latitude, first_second + static_cast<int64_t>(i)));
  }
  return trail;
}

// updated_at is the same for each track built here. Two of them merged without further change are
// therefore equally fresh, and a tie lets the absorbed position win.
Track track_with_id(std::string id) {
  Track t;
  t.id = std::move(id);
  t.source_id = "CLI-ABC123";
  t.updated_at = at(1'700'000'000);
  return t;
}

// ---------------------------------------------------------------------------------------------
// update_track_position

TEST(UpdateTrackPositionTest, TrailGrowsUpToTheLimitThenSlides) {
  struct Case {
    const char* name;
    std::size_t before;
    std::size_t after;
    bool first_dropped;
  };
  // A call adds one fix and removes at most one, and only when the trail already holds 120 or
  // more. So 119 becomes 120, 120 stays at 120, and 121 becomes 122 and then 121 again: a trail
  // stored too long is not cut down to the limit.
  const std::array<Case, 5> cases{{
      {"empty trail gets the old position", 0, 1, false},
      {"119 grows to 120, nothing removed", 119, 120, false},
      {"120 loses its oldest and stays at 120", 120, 120, true},
      {"121 loses one only", 121, 121, true},
      {"150 (stored that long) stays at 150", 150, 150, true},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track t = track_with_id("T1");
    t.trail = trail_of(c.before, 1000);
    // This position is what must land at the end of the trail; the one passed to the call becomes
    // the current position and is not in the trail yet.
    t.position = fix(47.0, 5000);
    update_track_position(t, fix(46.0, 6000));
    ASSERT_EQ(t.trail.size(), c.after);
    EXPECT_EQ(t.trail.back(), fix(47.0, 5000));
    // With an empty trail the old position is both first and last, so there is no earlier fix to
    // look for.
    if (c.before > 1) {
      EXPECT_EQ(t.trail.front().timestamp, at(c.first_dropped ? 1001 : 1000));
    }
  }
}

// The optional values are filled in so that the comparison with old would notice if altitude,
// speed, course or heading were lost on the way into the trail.
TEST(UpdateTrackPositionTest, OldPositionMovesWholeAndClockSetsUpdatedAt) {
  Track t = track_with_id("OWN-CLI-ABC123");
  Position old = fix(47.25, 100, 123'456'789);
  old.altitude_m = 12.5;
  old.speed_knots = 14.2;
  old.course_deg = 271.0;
  old.heading_deg = 270.0;
  t.position = old;

  // Same timestamp as the old position on purpose: positions are not compared.
  Position next = fix(47.26, 100, 123'456'789);
  // The call reads the clock itself, so its time can only be bounded by a reading on each side.
  const UtcTime before = UtcTime::now();
  update_track_position(t, next);
  const UtcTime after = UtcTime::now();

  ASSERT_EQ(t.trail.size(), 1u);
  EXPECT_EQ(t.trail[0], old);
  EXPECT_EQ(t.position, next);
  // updated_at is the time of the call, not the fix's timestamp.
  EXPECT_GE(t.updated_at, before);
  EXPECT_LE(t.updated_at, after);

  // Moving to the position the track already has still adds to the trail: repeats are not filtered
  // out.
  update_track_position(t, next);
  ASSERT_EQ(t.trail.size(), 2u);
  EXPECT_EQ(t.trail[1], next);
}

// ---------------------------------------------------------------------------------------------
// is_placeholder_label, remarks_have_marker, fill_empty_text

TEST(PlaceholderLabelTest, Table) {
  struct Case {
    const char* label;
    std::optional<uint32_t> mmsi;
    bool expected;
  };
  // The label is trimmed first, then matched without regard to ASCII case against "contact" or
  // "MMSI" followed by a space and more text. Bare digits count only if they are the track's own
  // MMSI written plainly, so a leading zero, another number or a missing MMSI makes them a real
  // label.
  const std::array<Case, 19> cases{{
      {"", std::nullopt, true},
      {"   ", std::nullopt, true},
      {"\xC2\xA0\xE3\x80\x80", std::nullopt, true},  // no-break and ideographic spaces
      {"contact", std::nullopt, true},
      {"CONTACT", std::nullopt, true},
      {"  Contact ", std::nullopt, true},
      {"contacts", std::nullopt, false},
      {"contact 1", std::nullopt, false},
      {"MMSI 1", std::nullopt, true},
      {"mmsi 123", std::nullopt, true},
      {"  MMSI 227006140  ", 227006140u, true},
      {"mmsi:1", std::nullopt, false},
      {"MMSI", std::nullopt, false},
      {"MMSI ", std::nullopt, false},  // trimmed to "MMSI"
      {"227006140", 227006140u, true},
      {" 227006140\t", 227006140u, true},
      {"0227006140", 227006140u, false},
      {"227006140", std::nullopt, false},
      {"227006140", 227006141u, false},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("label '") + c.label + "'");
    EXPECT_EQ(is_placeholder_label(c.label, c.mmsi), c.expected);
  }
  // Zero is a present MMSI here and not the same as none, so the label "0" matches it.
  EXPECT_TRUE(is_placeholder_label("0", 0u));
  EXPECT_FALSE(is_placeholder_label("ALBATROS", 227006140u));
}

TEST(RemarksMarkerTest, ExactBytesOnly) {
  // The marker has ten characters, but each É takes two bytes in UTF-8: eight plain ones and two
  // times two make 12. Code that cuts the marker out must count bytes.
  EXPECT_EQ(kDesignationMarker.size(), 12u);
  EXPECT_TRUE(remarks_have_marker("[DÉSIGNÉE]"));
  EXPECT_TRUE(remarks_have_marker("Pêche [DÉSIGNÉE] interdite"));
  EXPECT_FALSE(remarks_have_marker("[désignée]"));
  EXPECT_FALSE(remarks_have_marker("[DESIGNEE]"));
  EXPECT_FALSE(remarks_have_marker("[DÉSIGNÉE"));
  EXPECT_FALSE(remarks_have_marker(""));
}

TEST(FillEmptyTextTest, Table) {
  using Text = std::optional<std::string>;
  struct Case {
    const char* name;
    Text target;
    Text source;
    Text expected;
  };
  // The target is written only when it is absent or blank and the source has some text. Otherwise
  // it is left exactly as it was: blanks are not turned into absent, and kept text is not trimmed.
  const std::array<Case, 8> cases{{
      {"absent target takes trimmed source", std::nullopt, " FGD4123 ", "FGD4123"},
      {"blank target takes source", "   ", "FQ2241", "FQ2241"},
      {"blank target, absent source: stays blank", "   ", std::nullopt, "   "},
      {"absent target, blank source: stays absent", std::nullopt, "  ", std::nullopt},
      {"empty target, empty source: stays empty", "", "", ""},
      {"text kept, even against a longer one", "FQ", "FQ2241-LONGER", "FQ"},
      {"kept text keeps its own spaces", " FQ ", "X", " FQ "},
      {"unicode spaces trimmed from source", std::nullopt, "\xC2\xA0Z\xE2\x80\x83", "Z"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call changes its first argument in place, so it works on a copy and the table row stays
    // constant.
    Text target = c.target;
    fill_empty_text(target, c.source);
    EXPECT_EQ(target, c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// merge_track_into

TEST(MergeTrackTest, MmsiTypeAndId) {
  struct Case {
    const char* name;
    TrackType surviving_type;
    std::optional<uint32_t> surviving_mmsi;
    TrackType absorbed_type;
    std::optional<uint32_t> absorbed_mmsi;
    TrackType expected_type;
    std::optional<uint32_t> expected_mmsi;
    const char* expected_id;
  };
  // The MMSI is taken over only if the survivor has none, and the type becomes ais if either side
  // is ais. Then, for an ais track with an MMSI, the id is built from both: a manual S1 that
  // absorbs an ais track with 227006140 becomes AIS-227006140. If either is lacking, S1 stays.
  const std::array<Case, 6> cases{{
      {"manual absorbs ais: gets MMSI, type and AIS id", TrackType::manual, std::nullopt,
       TrackType::ais, 227006140u, TrackType::ais, 227006140u, "AIS-227006140"},
      {"ais without MMSI on either side keeps its id", TrackType::ais, std::nullopt,
       TrackType::manual, std::nullopt, TrackType::ais, std::nullopt, "S1"},
      {"manual absorbs manual with MMSI: type and id stay", TrackType::manual, std::nullopt,
       TrackType::manual, 228123000u, TrackType::manual, 228123000u, "S1"},
      {"own MMSI never replaced", TrackType::manual, 1u, TrackType::manual, 2u,
       TrackType::manual, 1u, "S1"},
      {"ais keeps own MMSI for its id", TrackType::ais, 1u, TrackType::ais, 2u, TrackType::ais,
       1u, "AIS-1"},
      {"absorbed ais turns a point of interest with MMSI into ais", TrackType::point_of_interest,
       5u, TrackType::ais, std::nullopt, TrackType::ais, 5u, "AIS-5"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track s = track_with_id("S1");
    s.track_type = c.surviving_type;
    s.mmsi = c.surviving_mmsi;
    Track a = track_with_id("A1");
    a.track_type = c.absorbed_type;
    a.mmsi = c.absorbed_mmsi;
    a.source_id = "CLI-OTHER1";
    merge_track_into(s, a);
    EXPECT_EQ(s.track_type, c.expected_type);
    EXPECT_EQ(s.mmsi, c.expected_mmsi);
    EXPECT_EQ(s.id, c.expected_id);
    // The source stays that of the survivor, even when the id has been rewritten from the absorbed
    // track's MMSI.
    EXPECT_EQ(s.source_id, "CLI-ABC123");
  }
}

TEST(MergeTrackTest, Label) {
  struct Case {
    const char* name;
    const char* surviving;
    std::optional<uint32_t> surviving_mmsi;
    const char* absorbed;
    std::optional<uint32_t> absorbed_mmsi;
    const char* expected;
  };
  // The label is replaced only when the survivor's is a placeholder and the absorbed one is not.
  // Each is judged against its own track's MMSI, the survivor's after the MMSI step: "227006140"
  // is a label at first, but becomes a placeholder once 227006140 has been taken over.
  const std::array<Case, 8> cases{{
      {"placeholder takes a telling label", "  Contact ", std::nullopt, "ALBATROS", std::nullopt,
       "ALBATROS"},
      {"telling label stays", "VEDETTE", std::nullopt, "ALBATROS", std::nullopt, "VEDETTE"},
      {"placeholder against placeholder stays", "", std::nullopt, "MMSI 227778900",
       std::nullopt, ""},
      {"own MMSI digits are a placeholder", "227006140", 227006140u, "MARIE-ANNE", std::nullopt,
       "MARIE-ANNE"},
      {"digits without any MMSI are a label", "227006140", std::nullopt, "MARIE-ANNE",
       std::nullopt, "227006140"},
      {"MMSI taken in step 1 already counts", "227006140", std::nullopt, "MARIE-ANNE",
       227006140u, "MARIE-ANNE"},
      {"absorbed label copied untrimmed", "contact", std::nullopt, "  ALBATROS ", std::nullopt,
       "  ALBATROS "},
      {"absorbed own MMSI digits are a placeholder", "contact", std::nullopt, "228123000",
       228123000u, "contact"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track s = track_with_id("S1");
    s.label = c.surviving;
    s.mmsi = c.surviving_mmsi;
    Track a = track_with_id("A1");
    a.label = c.absorbed;
    a.mmsi = c.absorbed_mmsi;
    merge_track_into(s, a);
    EXPECT_EQ(s.label, c.expected);
  }
}

// These fields follow the rule of fill_empty_text, each on its own. A field present on the
// survivor wins whatever the other side says, and a blank absorbed value does not fill an absent
// one.
TEST(MergeTrackTest, OptionalTextsFillOnlyGaps) {
  Track s = track_with_id("S1");
  s.callsign = std::nullopt;
  s.vessel_type = "   ";
  s.stanag1166 = "   ";
  s.nationality = "FR";
  s.created_by = std::nullopt;
  s.modified_by = std::nullopt;
  Track a = track_with_id("A1");
  a.callsign = " FGD4123 ";
  a.vessel_type = "Chalutier";
  a.stanag1166 = std::nullopt;
  a.nationality = "Espagne";
  a.created_by = "  ";
  a.modified_by = "opérateur";
  merge_track_into(s, a);
  EXPECT_EQ(s.callsign, "FGD4123");
  EXPECT_EQ(s.vessel_type, "Chalutier");
  EXPECT_EQ(s.stanag1166, "   ");
  EXPECT_EQ(s.nationality, "FR");
  EXPECT_EQ(s.created_by, std::nullopt);
  EXPECT_EQ(s.modified_by, "opérateur");
}

TEST(MergeTrackTest, ClassificationRank) {
  using C = Classification;
  struct Case {
    C surviving;
    C absorbed;
    C expected;
  };
  // The cases fix one order, lowest first: unknown, neutral, friendly, suspect, hostile. The
  // higher of the two is kept whichever side it comes from, so a merge can raise a classification
  // but not lower it.
  const std::array<Case, 9> cases{{
      {C::neutral, C::friendly, C::friendly},
      {C::friendly, C::neutral, C::friendly},
      {C::suspect, C::friendly, C::suspect},
      {C::hostile, C::unknown, C::hostile},
      {C::unknown, C::hostile, C::hostile},
      {C::suspect, C::hostile, C::hostile},
      {C::unknown, C::neutral, C::neutral},
      {C::neutral, C::unknown, C::neutral},
      {C::unknown, C::unknown, C::unknown},
  }};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    Track s = track_with_id("S1");
    s.classification = c.surviving;
    Track a = track_with_id("A1");
    a.classification = c.absorbed;
    merge_track_into(s, a);
    EXPECT_EQ(s.classification, c.expected);
  }
}

TEST(MergeTrackTest, Remarks) {
  using Text = std::optional<std::string>;
  struct Case {
    const char* name;
    Text surviving;
    Text absorbed;
    Text expected;
  };
  // Markers are cut out of both texts and the rests trimmed. A rest equal to the other, apart from
  // ASCII case, is dropped; two different ones are joined with a bullet. If either side had a
  // marker, a single one goes in front: "[DÉSIGNÉE]A[DÉSIGNÉE]B[DÉSIGNÉE]" leaves AB and gives
  // "[DÉSIGNÉE] AB". Spaces inside a rest are not tidied, hence the two in "Pêche  interdite".
  // With nothing left the remarks become absent.
  const std::array<Case, 13> cases{{
      {"both absent", std::nullopt, std::nullopt, std::nullopt},
      {"blank alone becomes absent", "  ", std::nullopt, std::nullopt},
      {"absorbed alone is taken trimmed", std::nullopt, "  Escorte ", "Escorte"},
      {"two texts joined with a bullet", "A", "B", "A • B"},
      {"repeat in other ASCII case dropped", "Navire suspect", "NAVIRE SUSPECT",
       "Navire suspect"},
      {"case of accented letters counts", "ÉPAVE", "épave", "ÉPAVE • épave"},
      {"marker alone", "[DÉSIGNÉE]", std::nullopt, "[DÉSIGNÉE]"},
      {"marker from the absorbed side", "Escorte", "[DÉSIGNÉE]", "[DÉSIGNÉE] Escorte"},
      {"marker and repeat", "[DÉSIGNÉE] Escorte", "Escorte", "[DÉSIGNÉE] Escorte"},
      {"marker inside: both spaces stay", "Pêche [DÉSIGNÉE] interdite", std::nullopt,
       "[DÉSIGNÉE] Pêche  interdite"},
      {"several markers all removed", "[DÉSIGNÉE]A[DÉSIGNÉE]B[DÉSIGNÉE]", "[DÉSIGNÉE]",
       "[DÉSIGNÉE] AB"},
      {"lower-case marker is text", "[désignée] cible", std::nullopt, "[désignée] cible"},
      {"marker on both sides with blank rest", " [DÉSIGNÉE] ", "[DÉSIGNÉE]\t", "[DÉSIGNÉE]"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track s = track_with_id("S1");
    s.remarks = c.surviving;
    Track a = track_with_id("A1");
    a.remarks = c.absorbed;
    merge_track_into(s, a);
    EXPECT_EQ(s.remarks, c.expected);
  }
}

TEST(MergeTrackTest, TrailsCombineByTime) {
  // Surviving at t1 and t3, absorbed at t2 and t3 (other coordinates).
  Track s = track_with_id("S1");
  s.trail = {fix(48.0, 1), fix(48.3, 3)};
  Track a = track_with_id("A1");
  // Given out of order on purpose, so the result is right only if the fixes are sorted and not
  // just appended.
  a.trail = {fix(47.3, 3), fix(47.2, 2)};
  merge_track_into(s, a);
  // Both trails have a fix at second 3, and the survivor's 48.3 is kept over the absorbed 47.3.
  EXPECT_EQ(s.trail, (std::vector<Position>{fix(48.0, 1), fix(47.2, 2), fix(48.3, 3)}));

  // Equal to the nanosecond only: 1 ns apart are two instants.
  Track s2 = track_with_id("S2");
  // Repeats inside one trail are removed too, even if the absorbed trail is empty. The first of
  // the equal ones stays, so 1.0 is kept and 2.0 goes.
  s2.trail = {fix(1.0, 10, 5), fix(2.0, 10, 5), fix(3.0, 10, 6)};
  merge_track_into(s2, track_with_id("A2"));
  EXPECT_EQ(s2.trail, (std::vector<Position>{fix(1.0, 10, 5), fix(3.0, 10, 6)}));

  Track s3 = track_with_id("S3");
  merge_track_into(s3, track_with_id("A3"));
  EXPECT_TRUE(s3.trail.empty());
}

// Together there are 200 fixes, so the 80 oldest go. What is left of the survivor's is seconds 80
// to 99 at indexes 0 to 19, and the absorbed trail starts at index 20. Here the limit is enforced
// in full, unlike in update_track_position, which removes one fix at most.
TEST(MergeTrackTest, TrailKeepsTheNewest120) {
  Track s = track_with_id("S1");
  s.trail = trail_of(100, 0, 48.0);      // seconds 0..99
  Track a = track_with_id("A1");
  a.trail = trail_of(100, 1000, 47.0);  // seconds 1000..1099
  // Later than any fix in either trail, so it would take the last place if the merge added it.
  s.position = fix(10.0, 5000);
  merge_track_into(s, a);
  ASSERT_EQ(s.trail.size(), 120u);
  EXPECT_EQ(s.trail.front().timestamp, at(80));
  EXPECT_EQ(s.trail[19].timestamp, at(99));
  EXPECT_EQ(s.trail[20].timestamp, at(1000));
  EXPECT_EQ(s.trail.back().timestamp, at(1099));
  // The current positions are not put into the trail.
  for (const auto& p : s.trail) EXPECT_NE(p.timestamp, at(5000));
}

TEST(MergeTrackTest, PhotosAppendedOncePerId) {
  // Photos are matched by id alone. Entries with the same id differ in their other values, so the
  // comparisons below show which of them was kept.
  const TrackPhoto p1{"p1", "alice", at(10)};
  const TrackPhoto p1_other{"p1", "bob", at(11)};
  const TrackPhoto p2{"p2", "bob", at(12)};
  const TrackPhoto p2_again{"p2", "carol", at(13)};
  const TrackPhoto p3{"p3", "dan", at(14)};

  Track s = track_with_id("S1");
  s.photos = {p1};
  Track a = track_with_id("A1");
  a.photos = {p1_other, p2, p2_again};
  merge_track_into(s, a);
  // p2_again is dropped because an id counts as taken as soon as the first p2 has been appended,
  // not only if the survivor had it from the start.
  EXPECT_EQ(s.photos, (std::vector<TrackPhoto>{p1, p2}));

  // Repeats already inside the surviving list are left alone.
  Track s2 = track_with_id("S2");
  s2.photos = {p1, p1_other};
  Track a2 = track_with_id("A2");
  a2.photos = {p3, p1};
  merge_track_into(s2, a2);
  // New photos go after the existing ones: p3 is added at the end, and the absorbed p1 is skipped
  // because its id is already there.
  EXPECT_EQ(s2.photos, (std::vector<TrackPhoto>{p1, p1_other, p3}));
}

TEST(MergeTrackTest, PositionFollowsTheFresherTrack) {
  Position own = fix(48.0, 100);
  own.altitude_m = 5.0;
  own.speed_knots = 12.0;
  own.course_deg = 90.0;
  own.heading_deg = 91.0;
  // This position lacks some values that own has, so the checks can tell a plain copy from a merge
  // of single values. Its heading is not set at all.
  Position other = fix(47.0, 200);
  other.speed_knots = std::nullopt;
  other.course_deg = 180.0;
  other.altitude_m = std::nullopt;

  struct Case {
    const char* name;
    UtcTime absorbed_updated_at;
    bool takes_position;
  };
  // The survivor was updated at 1'700'000'000. One nanosecond earlier is enough for the absorbed
  // track to lose, and a tie goes to the absorbed one. The comparison uses updated_at of the
  // tracks, not the timestamps of their positions.
  const std::array<Case, 3> cases{{
      {"earlier: nothing changes", at(1'699'999'999, 999'999'999), false},
      {"equal: absorbed position taken", at(1'700'000'000), true},
      {"later: absorbed position taken", at(1'700'000'000, 1), true},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track s = track_with_id("S1");
    s.position = own;
    Track a = track_with_id("A1");
    a.position = other;
    a.updated_at = c.absorbed_updated_at;
    merge_track_into(s, a);
    if (!c.takes_position) {
      EXPECT_EQ(s.position, own);
      EXPECT_EQ(s.updated_at, at(1'700'000'000));
      continue;
    }
    // The position can end up mixed: place, time and altitude come from the absorbed track even
    // when the altitude is absent, while speed, course and heading are replaced only where it has
    // a value. The speed of 12.0 thus stays beside a fix taken at second 200.
    EXPECT_EQ(s.position.latitude, 47.0);
    EXPECT_EQ(s.position.timestamp, at(200));
    EXPECT_EQ(s.position.altitude_m, std::nullopt);  // absent there: removed here
    EXPECT_EQ(s.position.speed_knots, 12.0);         // absent there: kept
    EXPECT_EQ(s.position.course_deg, 180.0);
    EXPECT_EQ(s.position.heading_deg, 91.0);
    EXPECT_EQ(s.updated_at, c.absorbed_updated_at);
  }
}

// The absorbed track is given things a merge has to clean up: spaces round texts, two fixes at one
// time and a repeated photo id. If the merge tidied them in place instead of on its own copies,
// the comparison with before would fail.
TEST(MergeTrackTest, AbsorbedTrackIsUnchanged) {
  Track s = track_with_id("S1");
  s.label = "contact";
  s.remarks = "[DÉSIGNÉE] A";
  s.trail = {fix(1.0, 1)};
  s.photos = {{"p1", "alice", at(1)}};
  Track a = track_with_id("A1");
  a.track_type = TrackType::ais;
  a.mmsi = 227006140u;
  a.label = "ALBATROS";
  a.callsign = " FGD4123 ";
  a.classification = Classification::hostile;
  a.remarks = " B ";
  a.trail = {fix(2.0, 2), fix(2.0, 2)};
  a.photos = {{"p2", "bob", at(2)}, {"p2", "bob", at(3)}};
  a.updated_at = at(1'800'000'000);
  a.position.speed_knots = 3.0;
  const Track before = a;
  merge_track_into(s, a);
  EXPECT_EQ(a, before);
  // These last checks prove that the merge did take values over, so the absorbed track is not
  // unchanged merely because nothing happened.
  EXPECT_EQ(s.id, "AIS-227006140");
  EXPECT_EQ(s.label, "ALBATROS");
  EXPECT_EQ(s.remarks, "[DÉSIGNÉE] A • B");
}

}  // namespace
}  // namespace kestrav
