/*
 * Tests that read tactical zones and bubbles from JSON and write zones back, pinning exact error
 * texts and exact output. Most inputs start from a table of key and raw JSON pairs, which small
 * builders turn into an object or a positional array, with keys left out or text added. The result
 * goes to a reader that works straight on the text, to a buffered reader that works on an already
 * parsed value, or to both. The two agree on ordinary input but differ in a few refusals, which
 * have tables of their own. Writer tests feed their output back to the readers to check that
 * nothing changes on the way.
 */
#include "records/zone_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "records/record_cases.h"
#include "records/zone.h"

namespace kestrav {
namespace {

using testing::array_of;
using testing::Case;
using testing::check_cases;
using testing::Members;
using testing::object_of;
using testing::read_held_text;

// The four keys a zone cannot do without.
const Members kMinimalZone = {{"id", R"("ZONE-AB12CD3")"},
                              {"name", R"("Rade de Brest")"},
                              {"shape", R"("circle")"},
                              {"created_at", R"("2026-03-01T10:00:00Z")"}};

// Builds the minimal zone as an object. `skip` lists keys to leave out, separated by spaces, and
// `extra` is raw member text to add. To replace a member, name it in both: skip "shape" and add a
// new "shape". Adding a key that was not skipped produces a duplicate.
std::string zone(const std::string& skip = "", const std::string& extra = "") {
  return object_of(kMinimalZone, skip, extra);
}

// The fifteen members in declaration order, optional ones null.
const Members kZoneArray = {{"id", R"("Z1")"},
                            {"name", R"("N")"},
                            {"zone_type", R"("hazard")"},
                            {"shape", R"("polygon")"},
                            {"color", R"("#10B981")"},
                            {"center_lat", "null"},
                            {"center_lon", "null"},
                            {"radius_nm", "null"},
                            {"min_lat", "null"},
                            {"min_lon", "null"},
                            {"max_lat", "null"},
                            {"max_lon", "null"},
                            {"points", "[[-4.49,48.38],[-4.5,48.4],[-4.4,48.4]]"},
                            {"remarks", "null"},
                            {"created_at", R"("2026-03-01T10:00:00Z")"}};

// Absent `zone_type` and `color` take fixed defaults, absent points give an empty list, and the
// other absent members stay unset. The defaults are compared with literals as well as through
// their functions, so changing a default value fails here.
TEST(ZoneRead, MinimalZoneTakesDefaults) {
  auto z = read_zone(zone());
  // A failed ASSERT leaves the test at once, so the dereferences below are reached only when there
  // is a value.
  ASSERT_TRUE(z.ok()) << z.error().to_string();
  EXPECT_EQ(z->id, "ZONE-AB12CD3");
  EXPECT_EQ(z->zone_type, "surveillance");
  EXPECT_EQ(z->color, "#EF4444");
  EXPECT_EQ(z->shape, ZoneShape::circle);
  EXPECT_TRUE(z->points.empty());
  EXPECT_FALSE(z->center_lat || z->center_lon || z->radius_nm || z->min_lat || z->min_lon ||
               z->max_lat || z->max_lon || z->remarks);
  // The first number is seconds since 1970 in UTC: 1772359200 is 2026-03-01T10:00:00Z. The second
  // is the nanosecond part.
  EXPECT_EQ(z->created_at, (UtcTime{1772359200, 0}));
  EXPECT_EQ(default_zone_type(), "surveillance");
  EXPECT_EQ(default_zone_color(), "#EF4444");

  // Keys in reverse order must give the same zone, so the reader may not depend on the order of an
  // object's members.
  Members reordered(kMinimalZone.rbegin(), kMinimalZone.rend());
  // Each text must equal the minimal zone. An unknown key is ignored even when nested or repeated,
  // 12:00 at +02:00 is the same instant as 10:00Z, and a shape may be written as a one-key object
  // holding null.
  for (const auto& text :
       {object_of(reordered, "", R"("extra":{"a":{"b":[1,null,{"c":"d"}]}},"extra":7)"),
        zone("created_at", R"("created_at":"2026-03-01T12:00:00+02:00")"),
        zone("shape", R"("shape":{"circle":null})")}) {
    SCOPED_TRACE(text);
    auto other = read_zone(text);
    ASSERT_TRUE(other.ok()) << other.error().to_string();
    EXPECT_EQ(*other, *z);
    // The same text is parsed into a value first and read from there, so both readers are held to
    // one result.
    auto held = read_zone_buffered(*json::parse_value(text));
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    EXPECT_EQ(*held, *z);
  }
}

// How the text reader treats each member when it is null, repeated, missing or of the wrong type.
// A zone with a single point is accepted although its shape is a circle, so reading does not check
// that the points suit the shape.
TEST(ZoneRead, MemberRules) {
  // Each case is a label, the input and the expected error, with nullptr where the input must be
  // accepted. A default covers only an absent key: null for `zone_type` is refused, while an empty
  // string is kept. A first null still counts as the member being seen, so a second `center_lat`
  // is a duplicate. When several required keys are missing, the earliest in declaration order is
  // named, as with `name` before `shape`.
  const std::vector<Case> cases = {
      {"zone_type null", zone("", R"("zone_type":null)"), "invalid type: null, expected a string"},
      {"color null", zone("", R"("color":null)"), "invalid type: null, expected a string"},
      {"zone_type empty", zone("", R"("zone_type":"")"), nullptr},
      {"center_lat null twice", zone("", R"("center_lat":null,"center_lat":48.0)"),
       "duplicate field `center_lat`"},
      {"points twice", zone("", R"("points":[],"points":[])"), "duplicate field `points`"},
      {"shape Circle", zone("shape", R"("shape":"Circle")"),
       "unknown variant `Circle`, expected one of `circle`, `rectangle`, `polygon`"},
      {"shape square", zone("shape", R"("shape":"square")"),
       "unknown variant `square`, expected one of `circle`, `rectangle`, `polygon`"},
      {"shape polygon object", zone("shape", R"("shape":{"polygon":null})"), nullptr},
      {"shape circle with {}", zone("shape", R"("shape":{"circle":{}})"),
       "invalid type: map, expected unit"},
      {"shape circle with 1", zone("shape", R"("shape":{"circle":1})"),
       "invalid type: integer `1`, expected unit"},
      {"shape as number", zone("shape", R"("shape":0)"), "expected value"},
      {"no id", zone("id"), "missing field `id`"},
      {"no name nor shape", zone("name shape"), "missing field `name`"},
      {"no shape", zone("shape"), "missing field `shape`"},
      {"no created_at", zone("created_at"), "missing field `created_at`"},
      {"radius as integer", zone("", R"("radius_nm":2)"), nullptr},
      {"radius as string", zone("", R"("radius_nm":"2")"),
       "invalid type: string \"2\", expected f64"},
      {"remarks null", zone("", R"("remarks":null)"), nullptr},
      {"remarks number", zone("", R"("remarks":1)"),
       "invalid type: integer `1`, expected a string"},
      {"one point", zone("", R"("points":[[-4.49,48.38]])"), nullptr},
      {"point of one number", zone("", R"("points":[[-4.49]])"),
       "invalid length 1, expected an array of length 2"},
      {"empty point", zone("", R"("points":[[]])"),
       "invalid length 0, expected an array of length 2"},
      {"point of three numbers", zone("", R"("points":[[-4.49,48.38,0]])"), "trailing characters"},
      {"point as number", zone("", R"("points":[5])"),
       "invalid type: integer `5`, expected an array of length 2"},
      {"point as object", zone("", R"("points":[{"lon":1,"lat":2}])"),
       "invalid type: map, expected an array of length 2"},
      {"null in a point", zone("", R"("points":[[null,48.38]])"),
       "invalid type: null, expected f64"},
      {"points null", zone("", R"("points":null)"), "invalid type: null, expected a sequence"},
      {"points object", zone("", R"("points":{})"), "invalid type: map, expected a sequence"},
      {"created_at without zone", zone("created_at", R"("created_at":"2026-03-01T10:00:00")"),
       "premature end of input"},
      {"string for a zone", R"("zone")",
       "invalid type: string \"zone\", expected struct TacticalZone"},
      {"number for a zone", "1.5",
       "invalid type: floating point `1.5`, expected struct TacticalZone"},
  };
  check_cases(cases, [](const std::string& s) { return read_zone(s); });
}

// Inputs where reading a parsed value can part from reading the text. Some rows give the same
// error in both, which marks where the difference ends.
TEST(ZoneRead, HeldValueDifferences) {
  std::string sixteen = array_of(kZoneArray, 15);
  // Inserting just before the closing bracket adds a sixteenth element.
  sixteen.insert(sixteen.size() - 1, ",null");
  // Here {"circle":{}} is accepted, though the text reader refuses it. Surplus elements are
  // counted, so a point of three numbers reports length 3, where the text reader only says
  // "trailing characters". A point of one number fails alike in both.
  const std::vector<Case> cases = {
      {"shape circle with {}", zone("shape", R"("shape":{"circle":{}})"), nullptr},
      {"shape circle with 1", zone("shape", R"("shape":{"circle":1})"),
       "invalid type: integer `1`, expected unit"},
      {"shape as number", zone("shape", R"("shape":0)"),
       "invalid type: integer `0`, expected string or map"},
      {"shape as two-key map", zone("shape", R"("shape":{"circle":null,"polygon":null})"),
       "invalid value: map, expected map with a single key"},
      {"point of three numbers", zone("", R"("points":[[-4.49,48.38,0]])"),
       "invalid length 3, expected 2 elements in sequence"},
      {"point of one number", zone("", R"("points":[[-4.49]])"),
       "invalid length 1, expected an array of length 2"},
      {"array of sixteen", sixteen, "invalid length 16, expected 15 elements in sequence"},
      {"array of fourteen", array_of(kZoneArray, 14),
       "invalid length 14, expected struct TacticalZone with 15 elements"},
  };
  check_cases(cases, [](const std::string& s) { return read_held_text<TacticalZone>(s); });
}

// A zone may also be an array whose elements are matched to members by position, so the order of
// kZoneArray is part of the format. Unset members must be held open with null.
TEST(ZoneRead, ArrayForm) {
  auto full = read_zone(array_of(kZoneArray, 15));
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(full->zone_type, "hazard");
  EXPECT_EQ(full->shape, ZoneShape::polygon);
  ASSERT_EQ(full->points.size(), 3u);
  EXPECT_EQ(full->points[0][0], -4.49);  // longitude first
  EXPECT_EQ(full->points[0][1], 48.38);
  EXPECT_FALSE(full->remarks);

  // The same zone as an object reads equal.
  auto object = read_zone(object_of(kZoneArray));
  ASSERT_TRUE(object.ok()) << object.error().to_string();
  EXPECT_EQ(*object, *full);

  std::string sixteen = array_of(kZoneArray, 15);
  sixteen.insert(sixteen.size() - 1, ",null");
  // `n` is how many leading members of kZoneArray are kept, and `error` is the full message
  // expected.
  struct LengthCase {
    std::size_t n;
    const char* error;
  };
  // The reported length is the position of the first missing element that has no default, which
  // can exceed the number given. With 12 elements, points is absent but falls back to an empty
  // list, so the failure comes at `remarks` and reads 13. In the same way 4 passes over `color`
  // and reports 5, and 2 passes over `zone_type` and reports 3. The nullable numbers have no such
  // fallback in an array, so 5 stops at `center_lat`.
  for (auto c :
       {LengthCase{14, "invalid length 14, expected struct TacticalZone with 15 elements"},
        LengthCase{13, "invalid length 13, expected struct TacticalZone with 15 elements"},
        LengthCase{12, "invalid length 13, expected struct TacticalZone with 15 elements"},
        LengthCase{5, "invalid length 5, expected struct TacticalZone with 15 elements"},
        LengthCase{4, "invalid length 5, expected struct TacticalZone with 15 elements"},
        LengthCase{3, "invalid length 3, expected struct TacticalZone with 15 elements"},
        LengthCase{2, "invalid length 3, expected struct TacticalZone with 15 elements"},
        LengthCase{0, "invalid length 0, expected struct TacticalZone with 15 elements"}}) {
    SCOPED_TRACE(c.n);
    auto z = read_zone(array_of(kZoneArray, c.n));
    ASSERT_FALSE(z.ok());
    EXPECT_EQ(z.error().text, c.error);
  }
  // The text reader stops after the fifteenth element and finds more input, so the message carries
  // no count, unlike the buffered reader's "invalid length 16".
  auto more = read_zone(sixteen);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().text, "trailing characters");
}

// Reads a shape on its own, as a plain string or as a one-key object, through both readers, and
// checks that the name given by to_string matches.
TEST(ZoneRead, ShapeReaders) {
  struct ShapeCase {
    std::string text;
    ZoneShape shape;
    const char* name;
  };
  const std::vector<ShapeCase> accepted = {
      {R"("circle")", ZoneShape::circle, "circle"},
      {R"("rectangle")", ZoneShape::rectangle, "rectangle"},
      {R"("polygon")", ZoneShape::polygon, "polygon"},
      {R"({"rectangle":null})", ZoneShape::rectangle, "rectangle"}};
  for (const auto& [text, shape, name] : accepted) {
    SCOPED_TRACE(text);
    auto s = read_zone_shape(text);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(*s, shape);
    auto h = read_zone_shape_buffered(*json::parse_value(text));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(*h, shape);
    EXPECT_STREQ(to_string(shape), name);
  }
  // The one disagreement checked here: an empty object in place of null passes in the buffered
  // reader and is refused in the text reader.
  auto h = read_zone_shape_buffered(*json::parse_value(R"({"polygon":{}})"));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, ZoneShape::polygon);
  auto t = read_zone_shape(R"({"polygon":{}})");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text, "invalid type: map, expected unit");
}

// Output has a fixed key order. Unset optional members are left out rather than written as null,
// but `points` is written even when empty, and defaulted members are written out in full.
TEST(ZoneWrite, KeysOrderAndOmissions) {
  auto z = read_zone(zone());
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(
      zone_to_json(*z),
      R"({"id":"ZONE-AB12CD3","name":"Rade de Brest","zone_type":"surveillance","shape":"circle","color":"#EF4444","points":[],"created_at":"2026-03-01T10:00:00Z"})");
  // The integer is stored as a floating-point number, so it comes out as 2.0, between `color` and
  // `points`.
  z->radius_nm = 2;
  EXPECT_EQ(
      zone_to_json(*z),
      R"({"id":"ZONE-AB12CD3","name":"Rade de Brest","zone_type":"surveillance","shape":"circle","color":"#EF4444","radius_nm":2.0,"points":[],"created_at":"2026-03-01T10:00:00Z"})");

  // Every member is set, so the expected text below shows the complete key order.
  TacticalZone r;
  r.id = "Z";
  r.name = "Champ de tir";
  r.zone_type = "exercise";
  r.shape = ZoneShape::rectangle;
  r.color = "#F59E0B";
  r.center_lat = 48.35;
  r.center_lon = -4.6;
  r.radius_nm = 0.5;
  r.min_lat = 48.0;
  r.min_lon = -5.0;
  r.max_lat = 48.5;
  r.max_lon = -4.0;
  // Longitude comes first in each point. The ring repeats its first corner at the end, and the
  // repeat must survive writing and reading.
  r.points = {{-5.0, 48.0}, {-4.0, 48.0}, {-4.0, 48.5}, {-5.0, 48.5}, {-5.0, 48.0}};
  r.remarks = "Tirs 08h–12h";
  // 120'000'000 nanoseconds are written as ".120", three digits rather than nine.
  r.created_at = {1772359200, 120'000'000};
  std::string out;
  write_zone(r, out);
  EXPECT_EQ(
      out,
      R"({"id":"Z","name":"Champ de tir","zone_type":"exercise","shape":"rectangle","color":"#F59E0B","center_lat":48.35,"center_lon":-4.6,"radius_nm":0.5,"min_lat":48.0,"min_lon":-5.0,"max_lat":48.5,"max_lon":-4.0,"points":[[-5.0,48.0],[-4.0,48.0],[-4.0,48.5],[-5.0,48.5],[-5.0,48.0]],"remarks":"Tirs 08h–12h","created_at":"2026-03-01T10:00:00.120Z"})");

  // Reading the output must restore an equal zone through both readers, and writing that zone
  // again must give the same bytes. The accented letter and the dash in the remarks pass through
  // unescaped.
  auto back = read_zone(out);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(zone_to_json(*back), out);
  auto held = read_zone_buffered(*json::parse_value(out));
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(*held, r);
}

// Covers the points entry on its own, then numbers that JSON cannot express.
TEST(ZoneWrite, PointsEntryAndNonFiniteNumbers) {
  std::string out;
  json::Writer w(out);
  // write_zone_points emits the key together with its array, so it has to be called inside an open
  // object.
  w.begin_object();
  write_zone_points(w, {});
  w.end_object();
  EXPECT_EQ(out, R"({"points":[]})");

  auto z = read_zone(zone());
  ASSERT_TRUE(z.ok());
  // NaN and infinity become null, while a large finite value is kept in exponent form: 1e16 is
  // written as 1e+16.
  z->points = {{std::nan(""), 48.38}, {std::numeric_limits<double>::infinity(), 1e16}};
  z->center_lat = -std::numeric_limits<double>::infinity();
  std::string text = zone_to_json(*z);
  EXPECT_NE(text.find(R"("center_lat":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("points":[[null,48.38],[null,1e+16]])"), std::string::npos) << text;
  // Such output cannot be read back. A null `center_lat` would count as unset, but a null
  // coordinate inside a point is refused, and that is the error seen here.
  auto back = read_zone(text);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().text, "invalid type: null, expected f64");
}

// A space is accepted between date and time, and the offset is folded into UTC: 12:00:00.000001 at
// +02:00 becomes 10:00:00.000001Z. The microsecond must not be lost, so six fraction digits are
// written.
TEST(ZoneWrite, RoundTripFromOffsetTime) {
  auto z = read_zone(zone("created_at", R"("created_at":"2026-03-01 12:00:00.000001+02:00")"));
  ASSERT_TRUE(z.ok()) << z.error().to_string();
  std::string first = zone_to_json(*z);
  EXPECT_NE(first.find(R"("created_at":"2026-03-01T10:00:00.000001Z")"), std::string::npos)
      << first;
  // After the first write the text is stable: reading and writing it again changes nothing.
  auto back = read_zone(first);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(zone_to_json(*back), first);
}

// ---------------------------------------------------------------------------------------------
// Bubble

const std::string kGeometry =
    R"({"shape":"circle","center_lat":48.35,"center_lon":-4.6,"radius_nm":5})";

// Uses kGeometry, which has to stay defined above it, because objects at namespace scope are
// initialized in order of definition within a source file. The repeated "U1" is deliberate test
// data.
const Members kBubble = {{"id", R"("B1")"},
                         {"name", R"("Bulle Iroise")"},
                         {"geometry", kGeometry},
                         {"osc_id", R"("OSC-1")"},
                         {"unit_ids", R"(["U1","U2","U1"])"},
                         {"created_by", R"("chef")"},
                         {"created_at", R"("2026-03-01T10:00:00Z")"}};

// Works as zone() does, with the full bubble as its base, so any key given in `extra` alone is a
// duplicate if the bubble already has it.
std::string bubble(const std::string& skip = "", const std::string& extra = "") {
  return object_of(kBubble, skip, extra);
}

// The nine geometry members in positional order. Only `min_lat` and `max_lon` have numbers, and
// they differ, so a value read into the wrong slot shows up.
const Members kGeometryArray = {
    {"shape", R"("polygon")"}, {"center_lat", "null"}, {"center_lon", "null"},
    {"radius_nm", "null"},     {"min_lat", "1"},       {"min_lon", "null"},
    {"max_lat", "null"},       {"max_lon", "-2.5"},    {"points", "[[1,2],[3,4]]"}};

// A complete bubble read as object, array and parsed value gives equal results, followed by
// variations of the time and the unit list.
TEST(BubbleRead, Accepted) {
  auto b = read_bubble(bubble());
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  EXPECT_EQ(b->id, "B1");
  EXPECT_EQ(b->osc_id, "OSC-1");
  // Unit ids keep their order and their duplicates; the list is not treated as a set.
  EXPECT_EQ(b->unit_ids, (std::vector<std::string>{"U1", "U2", "U1"}));
  EXPECT_EQ(b->geometry.shape, ZoneShape::circle);
  EXPECT_EQ(b->geometry.radius_nm, 5.0);
  EXPECT_FALSE(b->geometry.min_lat);
  EXPECT_TRUE(b->geometry.points.empty());
  EXPECT_EQ(b->created_at, (UtcTime{1772359200, 0}));

  auto as_array = read_bubble(array_of(kBubble, 7));
  ASSERT_TRUE(as_array.ok()) << as_array.error().to_string();
  EXPECT_EQ(*as_array, *b);
  auto held = read_bubble_buffered(*json::parse_value(bubble()));
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(*held, *b);

  // 05:00 at -05:00 is 10:00Z, so a negative offset is added to reach UTC.
  auto minus5 = read_bubble(bubble("created_at", R"("created_at":"2026-03-01T05:00:00-05:00")"));
  ASSERT_TRUE(minus5.ok());
  EXPECT_EQ(minus5->created_at, (UtcTime{1772359200, 0}));

  // A missing list and an empty one both read as empty. An explicit null is different and is
  // refused in the next test.
  auto no_units = read_bubble(bubble("unit_ids"));
  ASSERT_TRUE(no_units.ok());
  EXPECT_TRUE(no_units->unit_ids.empty());
  auto empty_units = read_bubble(bubble("unit_ids", R"("unit_ids":[])"));
  ASSERT_TRUE(empty_units.ok());
  EXPECT_TRUE(empty_units->unit_ids.empty());
}

// Errors for the bubble and for the geometry nested in it. Inner errors surface unchanged, without
// the name of the enclosing member.
TEST(BubbleRead, Refusals) {
  std::string eight = array_of(kBubble, 7);
  eight.insert(eight.size() - 1, ",1");
  // A few rows expect nullptr: unknown keys are skipped at both levels, whatever their value and
  // even when repeated. A second `geometry` is a duplicate although its content differs. Arrays of
  // 3, 5 and 6 stop at `osc_id`, `created_by` and `created_at`, which have no default.
  const std::vector<Case> cases = {
      {"unit_ids null", bubble("unit_ids", R"("unit_ids":null)"),
       "invalid type: null, expected a sequence"},
      {"unit_ids of numbers", bubble("unit_ids", R"("unit_ids":[1])"),
       "invalid type: integer `1`, expected a string"},
      {"no osc_id", bubble("osc_id"), "missing field `osc_id`"},
      {"no name nor created_by", bubble("name created_by"), "missing field `name`"},
      {"no geometry", bubble("geometry"), "missing field `geometry`"},
      {"geometry twice", bubble("", R"("geometry":{"shape":"polygon"})"),
       "duplicate field `geometry`"},
      {"geometry as string", bubble("geometry", R"("geometry":"circle")"),
       "invalid type: string \"circle\", expected struct BubbleGeometry"},
      {"geometry without shape", bubble("geometry", R"("geometry":{"radius_nm":1})"),
       "missing field `shape`"},
      {"points null", bubble("geometry", R"("geometry":{"shape":"polygon","points":null})"),
       "invalid type: null, expected a sequence"},
      {"point of one number",
       bubble("geometry", R"("geometry":{"shape":"polygon","points":[[1]]})"),
       "invalid length 1, expected an array of length 2"},
      {"point of three numbers",
       bubble("geometry", R"("geometry":{"shape":"polygon","points":[[1,2,3]]})"),
       "trailing characters"},
      {"geometry shape in capitals", bubble("geometry", R"("geometry":{"shape":"POLYGON"})"),
       "unknown variant `POLYGON`, expected one of `circle`, `rectangle`, `polygon`"},
      {"unknown keys of any kind", bubble("", R"("team":[{"a":1}],"team":null,"x":"y")"), nullptr},
      {"unknown geometry keys",
       bubble("geometry", R"("geometry":{"shape":"circle","srid":4326,"props":{"a":[]}})"),
       nullptr},
      {"created_at without zone", bubble("created_at", R"("created_at":"2026-03-01T10:00:00")"),
       "premature end of input"},
      {"array of three", array_of(kBubble, 3),
       "invalid length 3, expected struct TacticalBubble with 7 elements"},
      {"array of five", array_of(kBubble, 5),
       "invalid length 5, expected struct TacticalBubble with 7 elements"},
      {"array of six", array_of(kBubble, 6),
       "invalid length 6, expected struct TacticalBubble with 7 elements"},
      {"array of eight", eight, "trailing characters"},
      {"string for a bubble", R"("B1")",
       "invalid type: string \"B1\", expected struct TacticalBubble"},
  };
  check_cases(cases, [](const std::string& s) { return read_bubble(s); });
}

// Geometry read on its own, from text and from a parsed value. Only the shape is required in
// object form, and a polygon of two points is accepted.
TEST(BubbleRead, GeometryForms) {
  // Points come last and default to empty, so an array of eight is complete enough while seven
  // lacks `max_lon`. For the array of ten, the second array_of call only supplies the length that
  // places ",1" before the closing bracket.
  const std::vector<Case> text_cases = {
      {"shape only", R"({"shape":"rectangle"})", nullptr},
      {"polygon of two points", R"({"shape":"polygon","points":[[1,2],[3,4]]})", nullptr},
      {"array of nine", array_of(kGeometryArray, 9), nullptr},
      {"array of eight", array_of(kGeometryArray, 8), nullptr},
      {"array of seven", array_of(kGeometryArray, 7),
       "invalid length 7, expected struct BubbleGeometry with 9 elements"},
      {"array of one", array_of(kGeometryArray, 1),
       "invalid length 1, expected struct BubbleGeometry with 9 elements"},
      {"array of ten",
       array_of(kGeometryArray, 9).insert(array_of(kGeometryArray, 9).size() - 1, ",1"),
       "trailing characters"},
      {"null", "null", "invalid type: null, expected struct BubbleGeometry"},
      {"radius null twice", R"({"shape":"circle","radius_nm":null,"radius_nm":null})",
       "duplicate field `radius_nm`"},
  };
  check_cases(text_cases, [](const std::string& s) { return read_bubble_geometry(s); });

  // The buffered reader counts surplus elements, so ten elements and a three-number point give
  // lengths instead of "trailing characters", and an empty object is accepted as a shape's value.
  const std::vector<Case> held_cases = {
      {"array of ten",
       array_of(kGeometryArray, 9).insert(array_of(kGeometryArray, 9).size() - 1, ",1"),
       "invalid length 10, expected 9 elements in sequence"},
      {"point of three numbers", R"({"shape":"polygon","points":[[1,2,3]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {"shape with empty-object value", R"({"shape":{"polygon":{}}})", nullptr},
  };
  check_cases(held_cases, [](const std::string& s) {
    return read_bubble_geometry_buffered(*json::parse_value(s));
  });

  auto shape_only = read_bubble_geometry(R"({"shape":"rectangle"})");
  ASSERT_TRUE(shape_only.ok());
  // After the shape come seven unset numbers and an empty point list, in declaration order.
  EXPECT_EQ(*shape_only, (BubbleGeometry{ZoneShape::rectangle, {}, {}, {}, {}, {}, {}, {}, {}}));
  // `min_lat` is the fifth element and `max_lon` the eighth, so these values confirm the positions
  // on both sides of the nulls.
  auto eight = read_bubble_geometry(array_of(kGeometryArray, 8));
  ASSERT_TRUE(eight.ok());
  EXPECT_EQ(eight->min_lat, 1.0);
  EXPECT_EQ(eight->max_lon, -2.5);
  EXPECT_TRUE(eight->points.empty());
  auto nine = read_bubble_geometry_buffered(*json::parse_value(array_of(kGeometryArray, 9)));
  ASSERT_TRUE(nine.ok());
  EXPECT_EQ(nine->points, (std::vector<ZonePoint>{{1.0, 2.0}, {3.0, 4.0}}));
}

// Maps a key to its position among the bubble's seven members, 0 to 6.
TEST(BubbleRead, FieldIds) {
  // Any other key gets 7, one past the last member. The match is exact, so "Name" is unknown, and
  // so is "shape", which belongs to the geometry and not to the bubble.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"id", 0},         {"name", 1},       {"geometry", 2}, {"osc_id", 3}, {"unit_ids", 4},
      {"created_by", 5}, {"created_at", 6}, {"Name", 7},     {"shape", 7},  {"", 7}};
  for (const auto& [key, id] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(bubble_field_id(key), id);
  }
}

}  // namespace
}  // namespace kestrav
