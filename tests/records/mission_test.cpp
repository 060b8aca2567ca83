/*
 * Checks the readers that turn JSON into mission records, namely the mission itself with its
 * status, waypoints, tide, crew, briefing, debrief and contacts. A record can be read straight
 * from text or from an already parsed json::Value, and the two paths must agree. Tables of cases
 * go through read_both, which demands equal values, or refuse_both, which compares the exact error
 * text. Accepted cases start from a base record that mirrors a string of required members, then
 * apply one small edit to the expected value. Those strings and base records must therefore be
 * changed together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "records/mission.h"
#include "records/zone.h"

namespace kestrav {
namespace {

using json::JsonError;

// A bad literal records a failure but does not stop the test, because the ASSERT macros return
// without a value and so cannot be used in a function that returns one. The default time then
// stands in, and later comparisons still run.
UtcTime at(std::string_view text) {
  auto t = parse_time(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : UtcTime{};
}

// Parses a document once into the value that the buffered readers take. On a parse failure the
// test is marked failed with the text and the parser's error, and a default Value goes on to the
// reader.
json::Value held(const std::string& text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().to_string());
  return v.ok() ? *v : json::Value{};
}

// A reader over JSON text and its twin over a held value.
template <class T, class H = T>
struct Readers {
  // Plain function pointers, so a wrapper such as briefing_text fits as well as a reader. H may
  // differ from T only for refuse_both, which never compares values; read_both takes Readers<T>,
  // where both results have the same type.
  Result<T, JsonError> (*text)(std::string_view);
  Result<H, JsonError> (*buffered)(const json::Value&);
};

// Both paths accept the document and give the same value, returned for further checks.
template <class T>
T read_both(Readers<T> r, const std::string& text) {
  auto a = r.text(text);
  EXPECT_TRUE(a.ok()) << "text path: " << (a.ok() ? "" : a.error().to_string());
  auto b = r.buffered(held(text));
  EXPECT_TRUE(b.ok()) << "buffered path: " << (b.ok() ? "" : b.error().to_string());
  // The checks above do not leave the function, so this guard keeps the dereferences below away
  // from a result that holds an error. It needs T to have a default value.
  if (!a.ok() || !b.ok()) return T{};
  // Needs nothing but operator== from the record, and the message says which kind of disagreement
  // was found.
  EXPECT_TRUE(*a == *b) << "the two paths read different values";
  return *a;
}

// Both paths refuse the document; the texts are given per path (they differ only for surplus
// array elements and a few status forms).
template <class T, class H>
void refuse_both(Readers<T, H> r, const std::string& text, const std::string& text_error,
                 const std::string& buffered_error) {
  // An ASSERT that fails here returns from this helper only. The caller's loop goes on to its next
  // case, with SCOPED_TRACE naming the one that failed.
  auto a = r.text(text);
  ASSERT_FALSE(a.ok()) << "text path accepted";
  // The whole message is compared, not a part of it, so a change of wording in a reader shows up
  // here.
  EXPECT_EQ(a.error().text, text_error);
  EXPECT_GE(a.error().line, 1u);  // over text a refusal has a place
  auto b = r.buffered(held(text));
  ASSERT_FALSE(b.ok()) << "buffered path accepted";
  EXPECT_EQ(b.error().text, buffered_error);
  EXPECT_EQ(b.error().line, 0u);  // the message reader gives a held payload its place
}

// Fills the record by position, so the parameters must stay in the member order of
// MissionWaypoint. The two overrides sit side by side with the same type, and swapping them would
// still compile.
MissionWaypoint waypoint(std::string name, double latitude, double longitude,
                         std::vector<std::string> landmark_ids, std::string observations,
                         std::optional<double> course_override,
                         std::optional<double> distance_override) {
  return {std::move(name), latitude,       longitude,        std::move(landmark_ids),
          std::move(observations), course_override, distance_override};
}

// A document that both paths must refuse with the same words. The name is used just for the trace.
struct Refused {
  const char* name;
  std::string text;
  std::string error;
};

// Refusals worded differently on the two paths.
struct RefusedPerPath {
  const char* name;
  std::string text;
  std::string text_error;
  std::string buffered_error;
};

// Both pointers in a pair must return the same record type, so binding readers of two different
// records does not compile.
const Readers<Mission> kMission{read_mission, read_mission_buffered};
const Readers<MissionStatus> kStatus{read_mission_status, read_mission_status_buffered};
const Readers<std::vector<MissionWaypoint>> kWaypoints{read_waypoints, read_waypoints_buffered};
const Readers<TideInfo> kTide{read_tide, read_tide_buffered};
const Readers<std::vector<TideEntry>> kTideEntries{read_tide_entries, read_tide_entries_buffered};
const Readers<std::vector<CrewMember>> kCrew{read_crew, read_crew_buffered};
const Readers<std::vector<MissionContact>> kContacts{read_contacts, read_contacts_buffered};

// The briefing and debrief readers over text give none for null; their buffered twins are only
// handed other values. Wrapped so that both paths compare as records.
Result<MissionBriefing, JsonError> briefing_text(std::string_view text) {
  // The result has two layers: first whether the read succeeded, then whether it found a record or
  // null. Each must be tested before the double dereference at the end.
  auto r = read_briefing(text);
  if (!r.ok()) return std::move(r).error();
  // A null read as a success becomes an error here, so a case that reads none by accident fails in
  // read_both instead of being compared as an empty record.
  if (!*r) return JsonError{json::ErrorKind::data, "read none", 0, 0, ""};
  return **r;
}
// Unwraps the two layers in the same way as briefing_text, so an error from the reader passes
// through with its text and place intact for refuse_both.
Result<MissionDebrief, JsonError> debrief_text(std::string_view text) {
  auto r = read_debrief(text);
  if (!r.ok()) return std::move(r).error();
  if (!*r) return JsonError{json::ErrorKind::data, "read none", 0, 0, ""};
  return **r;
}
const Readers<MissionBriefing> kBriefing{briefing_text, read_briefing_buffered};
const Readers<MissionDebrief> kDebrief{debrief_text, read_debrief_buffered};

// ---------------------------------------------------------------------------------------------
// Mission

// The two required members plus fixed times, so that accepted missions compare exactly.
const std::string kRequired =
    R"("title":"T","scheduled_at":"2025-03-01T08:00:00Z",)"
    R"("created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-02T00:00:00Z")";

// The extra text goes right after the last required member, so it must be empty or begin with a
// comma, as in ,"fuel_lph":0. Naming a required member again in it produces a duplicate key, which
// the refusal cases use on purpose.
std::string mission_with(const std::string& extra) { return "{" + kRequired + extra + "}"; }

// The record that mission_with("") must read to. Members not set here keep the defaults of Mission
// itself, so comparing with it also checks that the readers' defaults and the type's defaults
// agree.
Mission base_mission() {
  Mission m;
  m.title = "T";
  m.scheduled_at = at("2025-03-01T08:00:00Z");
  m.created_at = at("2025-01-01T00:00:00Z");
  m.updated_at = at("2025-01-02T00:00:00Z");
  return m;
}

// The document leaves out created_at and updated_at, which then come from the clock. Two reads
// would give two different times, so read_both cannot be used and each path is checked on its own.
TEST(MissionRead, MinimalObjectTakesEveryDefault) {
  const std::string text = R"({"title": "T", "scheduled_at": "2025-03-01T08:00:00Z"})";
  for (int path = 0; path < 2; ++path) {
    SCOPED_TRACE(path == 0 ? "text" : "buffered");
    UtcTime before = UtcTime::now();
    auto r = path == 0 ? read_mission(text) : read_mission_buffered(held(text));
    // Taken straight after the read and before any check, so that the two clock readings enclose
    // the times the reader filled in as closely as possible.
    UtcTime after = UtcTime::now();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const Mission& m = *r;
    EXPECT_EQ(m.id, "");
    EXPECT_EQ(m.unit_id, "");
    EXPECT_EQ(m.title, "T");
    EXPECT_EQ(m.scheduled_at, at("2025-03-01T08:00:00Z"));
    EXPECT_EQ(m.time_zone, "A");
    EXPECT_EQ(m.declination_deg, 0.0);
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    EXPECT_EQ(m.speeds_kn, (std::vector<double>{6.0, 9.0, 10.0, 12.0, 15.0}));
    EXPECT_EQ(m.cruise_speed_kn, 10.0);
    // No fuel rate is a state of its own, distinct from a rate of zero; AcceptedMembers shows that
    // 0 is kept as a value.
    EXPECT_FALSE(m.fuel_lph);
    EXPECT_EQ(m.fuel_margin_pct, 30.0);
    EXPECT_TRUE(m.waypoints.empty());
    // Comparing with TideInfo{} alone would still pass if the type's own defaults changed, so the
    // members are checked one by one as well.
    EXPECT_EQ(m.tide, TideInfo{});
    EXPECT_EQ(m.tide.port, "");
    EXPECT_EQ(m.tide.coefficient, "");
    EXPECT_TRUE(m.tide.entries.empty());
    EXPECT_EQ(m.notes, "");
    EXPECT_EQ(m.status, MissionStatus::draft);
    EXPECT_EQ(m.created_by, "");
    EXPECT_LE(before, m.created_at);
    EXPECT_LE(m.created_at, m.updated_at);  // created_at reads the clock first
    EXPECT_LE(m.updated_at, after);
    EXPECT_FALSE(m.sent_at);
    EXPECT_FALSE(m.zone);
    EXPECT_TRUE(m.crew.empty());
    EXPECT_FALSE(m.briefing);
    EXPECT_FALSE(m.debrief);
  }
}

// An array gives the members by position, without names. Trailing elements may be left off as long
// as no required member is among them, and what is left off takes the same default as a missing
// key.
TEST(MissionRead, ArrayFormMatchesObjectForm) {
  auto object = read_both(kMission, mission_with(""));
  // Seventeen of the 22 elements, ending with updated_at. The five left off are sent_at, zone,
  // crew, briefing and debrief, and they must come out as in the object form.
  auto array = read_both(kMission, R"(["", "", "T", "2025-03-01T08:00:00Z", "A", 0, [6, 9, 10, 12, 15],
       10, null, 30, [], {}, "", "draft", "", "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z"])");
  EXPECT_EQ(object, base_mission());
  EXPECT_EQ(array, base_mission());

  // Left off from the end: the clock supplies both times, the rest as in the object form.
  const std::string short_text = R"(["", "", "T", "2025-03-01T08:00:00Z"])";
  // Four elements is the shortest mission array that is accepted, because scheduled_at, the last
  // member without a default, stands fourth. The paths are read apart again since the clock fills
  // in two times.
  for (int path = 0; path < 2; ++path) {
    SCOPED_TRACE(path == 0 ? "text" : "buffered");
    UtcTime before = UtcTime::now();
    auto r = path == 0 ? read_mission(short_text) : read_mission_buffered(held(short_text));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    Mission short_form = *r;
    EXPECT_LE(before, short_form.created_at);
    EXPECT_LE(short_form.created_at, short_form.updated_at);
    // Once their order has been checked, the clock times are overwritten with the fixed ones, so
    // that one comparison covers all the other members.
    short_form.created_at = at("2025-01-01T00:00:00Z");
    short_form.updated_at = at("2025-01-02T00:00:00Z");
    EXPECT_EQ(short_form, base_mission());
  }

  // All 22 elements, the optional ones null.
  Mission full = read_both(kMission, R"(["m-1", "u-1", "T", "2025-03-01T08:00:00Z", "B", -3, [],
       12, null, 25, [], [], "n", "sent", "me", "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z",
       null, null, [], null, null])");
  // Nearly every element given differs from its default, so an element stored in the wrong member
  // would show. The tide is written as [] here, which must equal the {} of the shorter array
  // above.
  Mission expected = base_mission();
  expected.id = "m-1";
  expected.unit_id = "u-1";
  expected.time_zone = "B";
  expected.declination_deg = -3.0;
  // An empty array is a value that was given, so it must not fall back to the five default speeds.
  expected.speeds_kn.clear();
  expected.cruise_speed_kn = 12.0;
  expected.fuel_margin_pct = 25.0;
  expected.notes = "n";
  expected.status = MissionStatus::sent;
  expected.created_by = "me";
  EXPECT_EQ(full, expected);
}

// Each case adds members to the minimal mission and edits the expected record to match. A case
// whose edit does nothing states that the added text must leave the mission as if it had not been
// there.
TEST(MissionRead, AcceptedMembers) {
  const std::string zone_text =
      R"({"id":"Z1","name":"Iroise","shape":"circle","center_lat":48.3,"center_lon":-4.8,)"
      R"("radius_nm":5,"created_at":"2025-01-01T00:00:00Z"})";
  // The zone's own reader supplies the expected value, so this test pins that a mission carries
  // the zone through unchanged and leaves the zone's details to that reader.
  auto zone = read_zone(zone_text);
  ASSERT_TRUE(zone.ok()) << zone.error().to_string();

  struct Case {
    const char* name;
    std::string extra;  // members added to the minimal mission
    // A plain function pointer, so the lambdas cannot capture anything. The zone case needs the
    // zone read above and is therefore checked on its own after the loop.
    void (*expect)(Mission&);
  };
  // Key names are case-sensitive: "Title":5 is skipped as an unknown key, where a number under
  // "title" would be refused. Times with an offset are converted, so 11:30 at +02:00 is expected
  // as 09:30 UTC.
  const std::vector<Case> cases = {
      {"integer float", R"(,"cruise_speed_kn":12)", [](Mission& m) { m.cruise_speed_kn = 12.0; }},
      {"fuel_lph null is none", R"(,"fuel_lph":null)", [](Mission&) {}},
      {"fuel_lph zero is a value", R"(,"fuel_lph":0)", [](Mission& m) { m.fuel_lph = 0.0; }},
      {"empty speeds stay empty", R"(,"speeds_kn":[])", [](Mission& m) { m.speeds_kn.clear(); }},
      {"speeds kept in order", R"(,"speeds_kn":[15, 7.5, 8])",
       [](Mission& m) { m.speeds_kn = {15.0, 7.5, 8.0}; }},
      {"empty notes", R"(,"notes":"")", [](Mission&) {}},
      {"time zone not checked", R"(,"time_zone":"ZULU")", [](Mission& m) { m.time_zone = "ZULU"; }},
      {"declination west", R"(,"declination_deg":-3)", [](Mission& m) { m.declination_deg = -3.0; }},
      {"status sent", R"(,"status":"sent")", [](Mission& m) { m.status = MissionStatus::sent; }},
      {"status as object", R"(,"status":{"done":null})",
       [](Mission& m) { m.status = MissionStatus::done; }},
      {"sent_at null", R"(,"sent_at":null)", [](Mission&) {}},
      {"sent_at with offset", R"(,"sent_at":"2025-03-01T11:30:00+02:00")",
       [](Mission& m) { m.sent_at = at("2025-03-01T09:30:00Z"); }},
      {"zone null", R"(,"zone":null)", [](Mission&) {}},
      {"briefing null", R"(,"briefing":null)", [](Mission&) {}},
      {"debrief null", R"(,"debrief":null)", [](Mission&) {}},
      {"unknown key skipped", R"(,"priority":{"level":[1,2]},"Title":5)", [](Mission&) {}},
      {"empty tide object", R"(,"tide":{})", [](Mission&) {}},
      {"empty tide array", R"(,"tide":[])", [](Mission&) {}},
      {"tide port only", R"(,"tide":["P1"])", [](Mission& m) { m.tide.port = "P1"; }},
      {"tide with entries", R"(,"tide":{"port":"Brest","coefficient":"95","entries":[["PM 06H12",5.1],{"height_m":1,"time":"BM 12H30"}]})",
       [](Mission& m) {
         // The entries mix both forms in one list. The second is an object with its keys in
         // reverse order and the integer 1 as height, and it must still give the time first and
         // 1.0.
         m.tide = TideInfo{"Brest", "95", {{"PM 06H12", 5.1}, {"BM 12H30", 1.0}}};
       }},
      {"no waypoints", R"(,"waypoints":[])", [](Mission&) {}},
      {"waypoints", R"(,"waypoints":[["DEP",47.5,-4.25],{"name":"A","latitude":47,"longitude":-4,"landmark_ids":["L1","L2"],"course_override":null,"distance_override":3.5}])",
       [](Mission& m) {
         // The first waypoint has only its three required elements; the second is an object whose
         // null course_override reads as none while distance_override is kept.
         m.waypoints = {waypoint("DEP", 47.5, -4.25, {}, "", std::nullopt, std::nullopt),
                        waypoint("A", 47.0, -4.0, {"L1", "L2"}, "", std::nullopt, 3.5)};
       }},
      {"crew", R"(,"crew":[{"name":"Le Goff","role":"patron"},["Kerhervé"]])",
       [](Mission& m) { m.crew = {{"Le Goff", "patron"}, {"Kerhervé", ""}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so that one edit cannot leak into the next expected value.
    Mission expected = base_mission();
    c.expect(expected);
    EXPECT_EQ(read_both(kMission, mission_with(c.extra)), expected);
  }

  SCOPED_TRACE("zone");
  Mission with_zone = read_both(kMission, mission_with(",\"zone\":" + zone_text));
  // Stops the test before the dereference below if the mission came back without a zone.
  ASSERT_TRUE(with_zone.zone);
  EXPECT_EQ(*with_zone.zone, *zone);
}

// Four spellings of one instant. 10:00 at +02:00 and 06:30 at -01:30 both come to 08:00 UTC; the
// other two show that a space with "UTC" and lower-case separators are accepted.
TEST(MissionRead, ScheduledTimeIsConvertedToUtc) {
  for (const char* when : {"2025-03-01T10:00:00+02:00", "2025-03-01 08:00:00 UTC",
                           "2025-03-01t08:00:00z", "2025-03-01T06:30:00-01:30"}) {
    SCOPED_TRACE(when);
    std::string text = std::string(R"({"title":"T","created_at":"2025-01-01T00:00:00Z",)") +
                       R"("updated_at":"2025-01-01T00:00:00Z","scheduled_at":")" + when + R"("})";
    EXPECT_EQ(read_both(kMission, text).scheduled_at, at("2025-03-01T08:00:00Z"));
  }
}

// Refusals come in a fixed order. A bad value or a repeated key is reported as soon as it is met,
// and missing members are looked for only after the whole object has been read, in member order.
// Hence {"notes":5} complains about the number and not about the missing title.
TEST(MissionRead, Refusals) {
  // For a short array, the number reported is the position of the first required element left off,
  // counted from zero. The empty array says 2 because the two ids before the title have defaults;
  // three elements say 3, the place of scheduled_at. Errors from nested records come through with
  // their own wording.
  const std::vector<Refused> cases = {
      {"null payload", "null", "invalid type: null, expected struct Mission"},
      {"number payload", "5", "invalid type: integer `5`, expected struct Mission"},
      {"string payload", R"("m")", "invalid type: string \"m\", expected struct Mission"},
      {"empty array", "[]", "invalid length 2, expected struct Mission with 22 elements"},
      {"two elements", R"(["m-1","u-1"])", "invalid length 2, expected struct Mission with 22 elements"},
      {"three elements", R"(["m-1","u-1","T"])",
       "invalid length 3, expected struct Mission with 22 elements"},
      {"empty object", "{}", "missing field `title`"},
      {"neither required", R"({"notes":"x","status":"done"})", "missing field `title`"},
      {"title alone", R"({"title":"T"})", "missing field `scheduled_at`"},
      {"title twice, same value", mission_with(R"(,"title":"T")"), "duplicate field `title`"},
      {"null then value counts as present", mission_with(R"(,"fuel_lph":null,"fuel_lph":3)"),
       "duplicate field `fuel_lph`"},
      {"notes twice, second of another kind", mission_with(R"(,"notes":"a","notes":[[1]])"),
       "duplicate field `notes`"},
      {"title null", R"({"title":null})", "invalid type: null, expected a string"},
      {"title number", R"({"title":5})", "invalid type: integer `5`, expected a string"},
      {"notes null", mission_with(R"(,"notes":null)"), "invalid type: null, expected a string"},
      {"time_zone null", mission_with(R"(,"time_zone":null)"), "invalid type: null, expected a string"},
      {"cruise speed null", mission_with(R"(,"cruise_speed_kn":null)"),
       "invalid type: null, expected f64"},
      {"declination as text", mission_with(R"(,"declination_deg":"-3")"),
       "invalid type: string \"-3\", expected f64"},
      {"speeds null", mission_with(R"(,"speeds_kn":null)"), "invalid type: null, expected a sequence"},
      {"speed boolean", mission_with(R"(,"speeds_kn":[8,true])"),
       "invalid type: boolean `true`, expected f64"},
      {"speed null element", mission_with(R"(,"speeds_kn":[null])"), "invalid type: null, expected f64"},
      {"waypoints null", mission_with(R"(,"waypoints":null)"), "invalid type: null, expected a sequence"},
      {"crew null", mission_with(R"(,"crew":null)"), "invalid type: null, expected a sequence"},
      {"tide null", mission_with(R"(,"tide":null)"), "invalid type: null, expected struct TideInfo"},
      {"created_at null", R"({"title":"T","scheduled_at":"2025-03-01T08:00:00Z","created_at":null})",
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {"scheduled_at null", R"({"title":"T","scheduled_at":null})",
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {"updated_at number", R"({"updated_at":1})",
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
      {"scheduled_at bad characters", R"({"title":"T","scheduled_at":"2025-03-01X08:00:00Z"})",
       "input contains invalid characters"},
      {"scheduled_at cut short", R"({"title":"T","scheduled_at":"2025-03-01"})",
       "premature end of input"},
      {"status unknown", mission_with(R"(,"status":"archived")"),
       "unknown variant `archived`, expected one of `draft`, `sent`, `done`"},
      {"status case-sensitive", mission_with(R"(,"status":"Sent")"),
       "unknown variant `Sent`, expected one of `draft`, `sent`, `done`"},
      {"status object with a value", mission_with(R"(,"status":{"sent":{"x":1}})"),
       "invalid type: map, expected unit"},
      {"zone lacking members", mission_with(R"(,"zone":{})"), "missing field `id`"},
      {"zone of the wrong kind", mission_with(R"(,"zone":"Z1")"),
       "invalid type: string \"Z1\", expected struct TacticalZone"},
      {"bad waypoint", mission_with(R"(,"waypoints":[["DEP",47.5]])"),
       "invalid length 2, expected struct MissionWaypoint with 7 elements"},
      {"bad tide coefficient", mission_with(R"(,"tide":{"coefficient":95})"),
       "invalid type: integer `95`, expected a string"},
      {"bad crew member", mission_with(R"(,"crew":[5])"),
       "invalid type: integer `5`, expected struct CrewMember"},
      {"bad briefing", mission_with(R"(,"briefing":{})"), "missing field `captured_at`"},
      {"one bad contact", mission_with(R"(,"debrief":{"started_at":"2025-03-01T08:00:00Z","ended_at":"2025-03-01T12:00:00Z","distance_nm":18,"contacts":[{"track_id":"AIS-1","first_seen":"2025-03-01T09:00:00Z"},null]})"),
       "invalid type: null, expected struct MissionContact"},
      {"first refusal wins over missing fields", R"({"notes":5})",
       "invalid type: integer `5`, expected a string"},
  };
  // One message serves as the expected text for both paths, since these refusals are worded alike.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refuse_both(kMission, c.text, c.error, c.error);
  }

  // The repeated key stops the text reader before it looks at the second value, even a broken one.
  auto broken = read_mission(mission_with(R"(,"notes":"a","notes":[[[)"));
  // Checked over text alone, because held() could not parse the unfinished JSON into a value for
  // the buffered reader.
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text, "duplicate field `notes`");
}

// All 22 elements but no closing bracket, so a test can end it properly, add a surplus element or
// leave a dangling comma.
const std::string kFullArray =
    R"(["m-1","u-1","T","2025-03-01T08:00:00Z","A",0,[6],10,null,30,[],{},"","draft","",)"
    R"("2025-01-01T00:00:00Z","2025-01-01T00:00:00Z",null,null,[],null,null)";

// With one element too many, the text reader takes its 22 and then finds something other than the
// closing bracket, while the buffered reader can report the full length of 23. The first line
// proves that the same array, once closed, is accepted.
TEST(MissionRead, SurplusArrayElementsPerPath) {
  read_both(kMission, kFullArray + "]");
  refuse_both(kMission, kFullArray + ",1]", "trailing characters",
              "invalid length 23, expected 22 elements in sequence");
  // A dangling comma is not valid JSON, so this case exists only over text.
  auto comma = read_mission(kFullArray + ",]");
  ASSERT_FALSE(comma.ok());
  EXPECT_EQ(comma.error().text, "trailing comma");
}

// A status is either a word or an object with that word as its one key and null as the value.
TEST(MissionStatusRead, BothReaders) {
  EXPECT_EQ(read_both(kStatus, R"("draft")"), MissionStatus::draft);
  EXPECT_EQ(read_both(kStatus, R"("done")"), MissionStatus::done);
  EXPECT_EQ(read_both(kStatus, R"({"sent": null})"), MissionStatus::sent);
  EXPECT_EQ(to_string(MissionStatus::sent), std::string("sent"));

  // Only the buffered reader takes an empty object as the unit value.
  auto unit = read_mission_status_buffered(held(R"({"sent": {}})"));
  ASSERT_TRUE(unit.ok()) << unit.error().to_string();
  EXPECT_EQ(*unit, MissionStatus::sent);

  const std::string unknown = "unknown variant `archived`, expected one of `draft`, `sent`, `done`";
  // The buffered wording for an object that does not have exactly one key, whether it has none or
  // two.
  const std::string single = "invalid value: map, expected map with a single key";
  // With two keys, the text reader takes the first pair and then fails because the object does not
  // close, unless the first key is itself unknown, which it reports at once. The buffered reader
  // looks at the number of keys first, so it gives the single-key message even when the first key
  // is unknown.
  const std::vector<RefusedPerPath> cases = {
      {"unknown word", R"("archived")", unknown, unknown},
      {"empty word", R"("")", "unknown variant ``, expected one of `draft`, `sent`, `done`",
       "unknown variant ``, expected one of `draft`, `sent`, `done`"},
      {"unknown key", R"({"archived": null})", unknown, unknown},
      {"key with a value", R"({"sent": 1})", "invalid type: integer `1`, expected unit",
       "invalid type: integer `1`, expected unit"},
      {"empty object as unit over text", R"({"sent": {}})", "invalid type: map, expected unit", ""},
      {"no key", "{}", "expected value", single},
      {"two keys", R"({"sent": null, "done": null})", "expected value", single},
      {"two keys, first unknown", R"({"archived": null, "done": null})", unknown, single},
      {"null", "null", "expected value", "invalid type: null, expected string or map"},
      {"number", "5", "expected value", "invalid type: integer `5`, expected string or map"},
      {"boolean", "true", "expected value", "invalid type: boolean `true`, expected string or map"},
      {"array", R"(["sent"])", "expected value", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No buffered error marks the one form that the buffered reader accepts, {"sent": {}}. The
    // text path is checked alone there, as refuse_both would fail on the accepted value.
    if (c.buffered_error.empty()) {
      auto r = read_mission_status(c.text);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.text_error);
      continue;
    }
    refuse_both(kStatus, c.text, c.text_error, c.buffered_error);
  }
}

// ---------------------------------------------------------------------------------------------
// Waypoints and tide

TEST(WaypointRead, AcceptedForms) {
  struct Case {
    const char* name;
    std::string text;
    // A whole record instead of an edit to a base one, since the cases share no common starting
    // waypoint.
    MissionWaypoint expected;
  };
  // Numbers are stored as given: a latitude of 123, a longitude of -400 and a course of 725 all
  // pass. Name and position are the only required members, so three elements suffice, and five
  // leave both overrides unset.
  const std::vector<Case> cases = {
      {"three elements", R"(["DEP", 47.5, -4.25])", waypoint("DEP", 47.5, -4.25, {}, "", std::nullopt, std::nullopt)},
      {"integers", R"({"name": "A", "latitude": 47, "longitude": -4})",
       waypoint("A", 47.0, -4.0, {}, "", std::nullopt, std::nullopt)},
      {"null override and unknown key", R"({"eta": "12:00", "name": "A", "latitude": 47.5, "longitude": -4.25, "course_override": null})",
       waypoint("A", 47.5, -4.25, {}, "", std::nullopt, std::nullopt)},
      {"no range checks", R"({"name": "", "latitude": 123, "longitude": -400, "course_override": 725})",
       waypoint("", 123.0, -400.0, {}, "", 725.0, std::nullopt)},
      {"seven elements, overrides null", R"(["B", 1, 2, ["L9"], "phare", null, null])",
       waypoint("B", 1.0, 2.0, {"L9"}, "phare", std::nullopt, std::nullopt)},
      {"seven elements", R"(["B", 1, 2, [], "", 270, 4.5])",
       waypoint("B", 1.0, 2.0, {}, "", 270.0, 4.5)},
      {"five elements", R"(["B", 1, 2, [], "obs"])",
       waypoint("B", 1.0, 2.0, {}, "obs", std::nullopt, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader takes a list, so each case is wrapped in a list of one.
    EXPECT_EQ(read_both(kWaypoints, "[" + c.text + "]"), std::vector<MissionWaypoint>{c.expected});
  }
  EXPECT_TRUE(read_both(kWaypoints, "[]").empty());
  auto two = read_both(kWaypoints, R"([["A",1,2],["B",3,4]])");
  // Checked fatally because the next lines index the list.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].name, "A");
  EXPECT_EQ(two[1].name, "B");
}

TEST(WaypointRead, Refusals) {
  // Unlike the accepted cases, these texts include the list brackets, so that the list itself can
  // be of the wrong kind. The three required members come first, so a short array reports a number
  // equal to its length.
  const std::vector<Refused> cases = {
      {"list null", "null", "invalid type: null, expected a sequence"},
      {"list object", "{}", "invalid type: map, expected a sequence"},
      {"element string", R"(["DEP"])", "invalid type: string \"DEP\", expected struct MissionWaypoint"},
      {"element null", "[null]", "invalid type: null, expected struct MissionWaypoint"},
      {"two elements", R"([["DEP", 47.5]])",
       "invalid length 2, expected struct MissionWaypoint with 7 elements"},
      {"one element", R"([["DEP"]])", "invalid length 1, expected struct MissionWaypoint with 7 elements"},
      {"no element", "[[]]", "invalid length 0, expected struct MissionWaypoint with 7 elements"},
      {"name tested first", R"([{"latitude": 47.5}])", "missing field `name`"},
      {"latitude missing", R"([{"name": "A", "longitude": -4.25}])", "missing field `latitude`"},
      {"longitude missing", R"([{"name": "A", "latitude": 1}])", "missing field `longitude`"},
      {"observations null", R"([{"name": "A", "latitude": 47.5, "longitude": -4.25, "observations": null}])",
       "invalid type: null, expected a string"},
      {"landmarks null", R"([{"name": "A", "latitude": 47.5, "longitude": -4.25, "landmark_ids": null}])",
       "invalid type: null, expected a sequence"},
      {"landmark not text", R"([["A", 1, 2, [7]]])", "invalid type: integer `7`, expected a string"},
      {"latitude null", R"([["A", null, 2]])", "invalid type: null, expected f64"},
      {"override twice", R"([{"name": "A", "latitude": 1, "longitude": 2, "course_override": null, "course_override": 12}])",
       "duplicate field `course_override`"},
      {"bad second element", R"([["A", 1, 2], ["B", 1]])",
       "invalid length 2, expected struct MissionWaypoint with 7 elements"},
  };
  // A single bad element refuses the entire list; the last case has a good waypoint in front of
  // the bad one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refuse_both(kWaypoints, c.text, c.error, c.error);
  }
}

// All three tide members have defaults, so {} and [] are complete records. A tide entry is the
// opposite, with both of its members required.
TEST(TideRead, AcceptedAndRefused) {
  EXPECT_EQ(read_both(kTide, "{}"), TideInfo{});
  EXPECT_EQ(read_both(kTide, "[]"), TideInfo{});
  EXPECT_EQ(read_both(kTide, R"(["P1"])"), (TideInfo{"P1", "", {}}));
  EXPECT_EQ(read_both(kTide, R"(["P1", "70", [["PM 06H12", 5.1]]])"),
            (TideInfo{"P1", "70", {{"PM 06H12", 5.1}}}));
  // The time of an entry is free text that is never parsed as a time, so "BM" with no hour is
  // accepted, and so is a negative height.
  EXPECT_EQ(read_both(kTideEntries, R"([["PM 06H12", 5.1], {"time": "BM", "height_m": -0.5}])"),
            (std::vector<TideEntry>{{"PM 06H12", 5.1}, {"BM", -0.5}}));

  // The last case shows that a fault in an entry is reported in the entry's own words, without
  // mention of the tide around it.
  const std::vector<Refused> tide = {
      {"null", "null", "invalid type: null, expected struct TideInfo"},
      {"text", R"("Brest")", "invalid type: string \"Brest\", expected struct TideInfo"},
      {"port null", R"({"port": null})", "invalid type: null, expected a string"},
      {"coefficient number", R"({"coefficient": 95})", "invalid type: integer `95`, expected a string"},
      {"entries null", R"({"entries": null})", "invalid type: null, expected a sequence"},
      {"port twice", R"({"port": "A", "port": "A"})", "duplicate field `port`"},
      {"bad entry inside", R"({"entries": [{"time": "PM 06H12"}]})", "missing field `height_m`"},
  };
  for (const auto& c : tide) {
    SCOPED_TRACE(c.name);
    refuse_both(kTide, c.text, c.error, c.error);
  }
  // Although the time is not interpreted it must still be a string, so the number 1200 is refused.
  // An object lacking both members names the time, which is tested first.
  const std::vector<Refused> entries = {
      {"list object", "{}", "invalid type: map, expected a sequence"},
      {"height missing", R"([{"time": "PM 06H12"}])", "missing field `height_m`"},
      {"both missing", "[{}]", "missing field `time`"},
      {"one element", R"([["PM 06H12"]])", "invalid length 1, expected struct TideEntry with 2 elements"},
      {"no element", "[[]]", "invalid length 0, expected struct TideEntry with 2 elements"},
      {"time null", R"([{"time": null, "height_m": 1}])", "invalid type: null, expected a string"},
      {"time not parsed but text", R"([[1200, 1]])", "invalid type: integer `1200`, expected a string"},
      {"height null", R"([["PM", null]])", "invalid type: null, expected f64"},
      {"height twice", R"([{"height_m": 1, "height_m": 2}])", "duplicate field `height_m`"},
      {"element number", "[5]", "invalid type: integer `5`, expected struct TideEntry"},
  };
  for (const auto& c : entries) {
    SCOPED_TRACE(c.name);
    refuse_both(kTideEntries, c.text, c.error, c.error);
  }
}

// ---------------------------------------------------------------------------------------------
// Crew and briefing

TEST(CrewRead, AcceptedAndRefused) {
  EXPECT_TRUE(read_both(kCrew, "[]").empty());
  // Only the name is required and a missing role becomes empty. Keys may come in any order, and
  // the unknown age is skipped.
  EXPECT_EQ(read_both(kCrew, R"([{"name": "Le Goff"}, ["Kerhervé"], ["Morvan", "barreur"], {"role": "mécanicien", "name": "Tanguy", "age": 40}])"),
            (std::vector<CrewMember>{{"Le Goff", ""}, {"Kerhervé", ""}, {"Morvan", "barreur"},
                                     {"Tanguy", "mécanicien"}}));

  // {"Name": "A"} is refused for a missing name: the capitalised key counts as unknown and is
  // skipped, so nothing was read for the real one.
  const std::vector<Refused> cases = {
      {"null list", "null", "invalid type: null, expected a sequence"},
      {"role null", R"([{"name": "A", "role": null}])", "invalid type: null, expected a string"},
      {"key case matters", R"([{"Name": "A"}])", "missing field `name`"},
      {"number member", "[5]", "invalid type: integer `5`, expected struct CrewMember"},
      {"text member", R"(["A"])", "invalid type: string \"A\", expected struct CrewMember"},
      {"null member", "[null]", "invalid type: null, expected struct CrewMember"},
      {"name twice", R"([{"name": "A", "name": "B"}])", "duplicate field `name`"},
      {"empty array member", "[[]]", "invalid length 0, expected struct CrewMember with 2 elements"},
      {"name number", R"([[1, "x"]])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refuse_both(kCrew, c.text, c.error, c.error);
  }
}

// The thirteen required briefing members.
const std::string kBriefingRequired =
    R"("captured_at":"2025-03-01T07:00:00Z","wind_speed_kts":12,"wind_direction_deg":270,)"
    R"("wind_gusts_kts":18.5,"beaufort":4,"wave_height_m":1.2,"swell_height_m":0.8,)"
    R"("swell_direction_deg":260,"swell_period_s":8,"douglas_degree":3,"current_speed_kts":0.5,)"
    R"("current_direction_deg":90,"ais_vessels":12)";

// As with mission_with, the extra text must be empty or begin with a comma.
std::string briefing_with(const std::string& extra) { return "{" + kBriefingRequired + extra + "}"; }

// The required members with the value of one of them replaced by raw JSON.
std::string briefing_replaced(const std::string& key, const std::string& value) {
  // Edits the text in place instead of adding a second copy of the key, which would be refused as
  // a duplicate before its value was looked at.
  std::string text = briefing_with("");
  // The 3 stands for the two quotes and the colon, so start lands on the first character of the
  // value. Searching with both quotes keeps a key from matching inside a longer one. The key must
  // be among the required members, since a failed search is not caught.
  std::size_t start = text.find("\"" + key + "\"") + key.size() + 3;
  // The value ends at the next comma or brace, which holds because no required value contains
  // either. For beaufort this range is just the 4.
  std::size_t end = text.find_first_of(",}", start);
  text.replace(start, end - start, value);
  return text;
}

// Mirrors kBriefingRequired value by value. The optional members and the texts keep their
// defaults.
MissionBriefing base_briefing() {
  MissionBriefing b;
  b.captured_at = at("2025-03-01T07:00:00Z");
  b.wind_speed_kts = 12.0;
  b.wind_direction_deg = 270.0;
  b.wind_gusts_kts = 18.5;
  b.beaufort = 4;
  b.wave_height_m = 1.2;
  b.swell_height_m = 0.8;
  b.swell_direction_deg = 260.0;
  b.swell_period_s = 8.0;
  b.douglas_degree = 3;
  b.current_speed_kts = 0.5;
  b.current_direction_deg = 90.0;
  b.ais_vessels = 12;
  return b;
}

// Null is a successful read with no record. It is tried on read_briefing directly because the
// wrapper in kBriefing turns it into an error.
TEST(BriefingRead, ObjectForm) {
  auto none = read_briefing("null");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  struct Case {
    const char* name;
    std::string text;
    void (*expect)(MissionBriefing&);
  };
  // 255 and 4294967295 are the largest values that beaufort and ais_vessels can hold; the next
  // number up is refused in ObjectRefusals. No limits of meaning apply, so a wind direction of
  // -725.5 is kept.
  const std::vector<Case> cases = {
      {"required only", briefing_with(""), [](MissionBriefing&) {}},
      {"optionals null", briefing_with(R"(,"air_temperature_c":null,"pressure_hpa":null)"),
       [](MissionBriefing&) {}},
      {"all members", briefing_with(R"(,"source":"Météo","beaufort_label":"Jolie brise","sea_state_label":"Peu agitée","air_temperature_c":11.5,"pressure_hpa":1013)"),
       [](MissionBriefing& b) {
         b.source = "Météo";
         b.beaufort_label = "Jolie brise";
         b.sea_state_label = "Peu agitée";
         b.air_temperature_c = 11.5;
         b.pressure_hpa = 1013.0;
       }},
      {"unknown keys skipped", briefing_with(R"(,"zone":{"a":[1,{"b":null}]},"Beaufort":"x")"),
       [](MissionBriefing&) {}},
      {"beaufort 255", briefing_replaced("beaufort", "255"),
       [](MissionBriefing& b) { b.beaufort = 255; }},
      {"douglas 0", briefing_replaced("douglas_degree", "0"),
       [](MissionBriefing& b) { b.douglas_degree = 0; }},
      {"ais_vessels u32 max", briefing_replaced("ais_vessels", "4294967295"),
       [](MissionBriefing& b) { b.ais_vessels = 4294967295u; }},
      {"no range checks", briefing_replaced("wind_direction_deg", "-725.5"),
       [](MissionBriefing& b) { b.wind_direction_deg = -725.5; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MissionBriefing expected = base_briefing();
    c.expect(expected);
    EXPECT_EQ(read_both(kBriefing, c.text), expected);
  }
}

// The refusals for the object form, including the edges of the integer members just past the
// accepted values.
TEST(BriefingRead, ObjectRefusals) {
  // Returns the required members with the named ones cut out. The keys must be present, because
  // the position found is used unchecked.
  auto without = [](std::initializer_list<const char*> keys) {
    std::string text = "{" + kBriefingRequired + "}";
    for (const char* key : keys) {
      std::size_t at_key = text.find(std::string("\"") + key + "\"");
      std::size_t end = text.find_first_of(",}", at_key);
      // Takes the comma after the value along with it. The last member ends at the brace instead,
      // which must stay.
      if (text[end] == ',') ++end;
      text.erase(at_key, end - at_key);
    }
    // Cutting ais_vessels, the last member, leaves a comma before the closing brace. It is removed
    // so that the text stays valid JSON and the refusal is about the missing field.
    if (text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
    return text;
  };
  // An integer member needs a number written as an integer: 12.0 and 1e1 are both floating point
  // and get a type error, though their values are whole. 256 and -1 are integers out of range and
  // get a value error. If several members are missing, the first in member order is named.
  const std::vector<Refused> cases = {
      {"empty object", "{}", "missing field `captured_at`"},
      {"captured_at and ais_vessels missing", without({"captured_at", "ais_vessels"}),
       "missing field `captured_at`"},
      {"current_direction and ais_vessels missing", without({"current_direction_deg", "ais_vessels"}),
       "missing field `current_direction_deg`"},
      {"ais_vessels missing", without({"ais_vessels"}), "missing field `ais_vessels`"},
      {"source null", briefing_with(R"(,"source":null)"), "invalid type: null, expected a string"},
      {"label number", briefing_with(R"(,"sea_state_label":3)"), "invalid type: integer `3`, expected a string"},
      {"optional null twice", briefing_with(R"(,"air_temperature_c":null,"air_temperature_c":null)"),
       "duplicate field `air_temperature_c`"},
      {"beaufort twice, second not a number", briefing_with(R"(,"beaufort":"x")"),
       "duplicate field `beaufort`"},
      {"beaufort float", briefing_replaced("beaufort", "12.0"), "invalid type: floating point `12.0`, expected u8"},
      {"beaufort exponent", briefing_replaced("beaufort", "1e1"), "invalid type: floating point `10.0`, expected u8"},
      {"beaufort 256", briefing_replaced("beaufort", "256"), "invalid value: integer `256`, expected u8"},
      {"douglas -1", briefing_replaced("douglas_degree", "-1"), "invalid value: integer `-1`, expected u8"},
      {"beaufort null", briefing_replaced("beaufort", "null"), "invalid type: null, expected u8"},
      {"beaufort text", briefing_replaced("beaufort", "\"4\""), "invalid type: string \"4\", expected u8"},
      {"ais_vessels too large", briefing_replaced("ais_vessels", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"ais_vessels fraction", briefing_replaced("ais_vessels", "1.5"),
       "invalid type: floating point `1.5`, expected u32"},
      {"wind null", briefing_replaced("wind_speed_kts", "null"), "invalid type: null, expected f64"},
      {"captured_at number", briefing_replaced("captured_at", "0"),
       "invalid type: integer `0`, expected an RFC 3339 formatted date and time string"},
      {"text", R"("calme")", "invalid type: string \"calme\", expected struct MissionBriefing"},
      {"number", "3", "invalid type: integer `3`, expected struct MissionBriefing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refuse_both(kBriefing, c.text, c.error, c.error);
  }
}

TEST(BriefingRead, ArrayFormLengths) {
  // One element for each of the 18 members, in member order. Those with a default stand at
  // positions 1, 6, 12, 15 and 16, counted from zero, and the other thirteen are required.
  const std::vector<std::string> elements = {
      R"("2025-03-01T07:00:00Z")", R"("src")", "12", "270", "18.5", "4", R"("label")", "1.2",
      "0.8", "260", "8", "3", R"("sea")", "0.5", "90", "null", "null", "12"};
  // Builds an array of the first n elements, with a comma before each but the first, so prefix(0)
  // is []. n must not exceed 18.
  auto prefix = [&](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + elements[i];
    return s + "]";
  };
  // The number in the refusal is the first required position left off, not the length.
  const std::size_t reported[18] = {0, 2, 2, 3, 4, 5, 7, 7, 8, 9, 10, 11, 13, 13, 14, 17, 17, 17};
  // With one element, position 1 is the source and may be absent, so the refusal says 2. With 15
  // elements, the two optional readings at 15 and 16 are passed over and it says 17, the place of
  // ais_vessels.
  for (std::size_t n = 0; n < 18; ++n) {
    SCOPED_TRACE(n);
    std::string error = "invalid length " + std::to_string(reported[n]) +
                        ", expected struct MissionBriefing with 18 elements";
    refuse_both(kBriefing, prefix(n), error, error);
  }
  MissionBriefing expected = base_briefing();
  // The three texts are given distinct values in the array, so that exchanging any two of them
  // would show.
  expected.source = "src";
  expected.beaufort_label = "label";
  expected.sea_state_label = "sea";
  EXPECT_EQ(read_both(kBriefing, prefix(18)), expected);

  std::string longer = prefix(18);
  // Inserts just before the closing bracket, turning the valid array of 18 into one of 19.
  longer.insert(longer.size() - 1, ",1");
  refuse_both(kBriefing, longer, "trailing characters",
              "invalid length 19, expected 18 elements in sequence");
}

// ---------------------------------------------------------------------------------------------
// Debrief and contacts

const std::string kDebriefRequired =
    R"("started_at":"2025-03-01T08:00:00Z","ended_at":"2025-03-01T12:00:00Z","distance_nm":18)";

// Same rule as the other builders: extra text is empty or starts with a comma.
std::string debrief_with(const std::string& extra) { return "{" + kDebriefRequired + extra + "}"; }

// The record that debrief_with("") must read to; it has to stay in step with kDebriefRequired.
MissionDebrief base_debrief() {
  MissionDebrief d;
  d.started_at = at("2025-03-01T08:00:00Z");
  d.ended_at = at("2025-03-01T12:00:00Z");
  d.distance_nm = 18.0;
  return d;
}

// Covers null, the object form and arrays of five and seven elements, which are the shortest and
// the longest allowed.
TEST(DebriefRead, Accepted) {
  auto none = read_debrief("null");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  struct Case {
    const char* name;
    std::string text;
    void (*expect)(MissionDebrief&);
  };
  // distance_nm stands fifth in the array form, after the report and the fuel, so those two must
  // be written out even when they hold nothing. In the contacts, 10:00 at +01:00 is expected as
  // 09:00 UTC, and the type and classification are free text kept as written.
  const std::vector<Case> cases = {
      {"required only", debrief_with(""), [](MissionDebrief&) {}},
      {"fuel null", debrief_with(R"(,"fuel_used_l":null)"), [](MissionDebrief&) {}},
      {"fuel integer", debrief_with(R"(,"fuel_used_l":120)"),
       [](MissionDebrief& d) { d.fuel_used_l = 120.0; }},
      {"keys of other case skipped", debrief_with(R"(,"Report":5,"distance_NM":null)"),
       [](MissionDebrief&) {}},
      {"route in order", debrief_with(R"(,"route":[[47.5,-3.25],[47.52,-3.3],[47,-3]])"),
       [](MissionDebrief& d) { d.route = {{47.5, -3.25}, {47.52, -3.3}, {47.0, -3.0}}; }},
      {"no value checks", R"({"started_at":"2025-03-01T12:00:00Z","ended_at":"2025-03-01T08:00:00Z","distance_nm":-5,"fuel_used_l":-1})",
       [](MissionDebrief& d) {
         // The case ends before it starts. The reader does not compare the two times, so they are
         // stored just as given, which is the base record with them exchanged.
         std::swap(d.started_at, d.ended_at);
         d.distance_nm = -5.0;
         d.fuel_used_l = -1.0;
       }},
      {"array of five", R"(["2025-03-01T08:00:00Z","2025-03-01T12:00:00Z","",null,12.5])",
       [](MissionDebrief& d) { d.distance_nm = 12.5; }},
      {"array of seven", R"(["2025-03-01T08:00:00Z","2025-03-01T12:00:00Z","rien",40,18,[[1,2]],[["AIS-1","L","ais","neutral","2025-03-01T09:00:00Z"]]])",
       [](MissionDebrief& d) {
         d.report = "rien";
         d.fuel_used_l = 40.0;
         d.route = {{1.0, 2.0}};
         d.contacts = {{"AIS-1", "L", "ais", "neutral", at("2025-03-01T09:00:00Z")}};
       }},
      {"contacts", debrief_with(R"(,"contacts":[{"track_id":"AIS-2","first_seen":"2025-03-01T10:00:00+01:00"},{"track_id":"T9","label":"Pêcheur","track_type":"chalutier","classification":"Hostile","first_seen":"2025-03-01T09:00:00Z"}])"),
       [](MissionDebrief& d) {
         // The members absent from the first contact come out as empty strings, not as none.
         d.contacts = {{"AIS-2", "", "", "", at("2025-03-01T09:00:00Z")},
                       {"T9", "Pêcheur", "chalutier", "Hostile", at("2025-03-01T09:00:00Z")}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MissionDebrief expected = base_debrief();
    c.expect(expected);
    EXPECT_EQ(read_both(kDebrief, c.text), expected);
  }
}

TEST(DebriefRead, Refusals) {
  // A route point is a bare pair of numbers and not a record, so its refusals name an array of
  // length 2 instead of a struct, and an object is not accepted for it.
  const std::string route_point = "an array of length 2";
  // Arrays of two and of four elements both report 4. Report and fuel, at positions 2 and 3, may
  // be left off, so the first required element lacking is distance_nm at position 4. One element
  // reports 1, for ended_at.
  const std::vector<Refused> cases = {
      {"text", R"("done")", "invalid type: string \"done\", expected struct MissionDebrief"},
      {"number", "1", "invalid type: integer `1`, expected struct MissionDebrief"},
      {"boolean", "false", "invalid type: boolean `false`, expected struct MissionDebrief"},
      {"start and distance missing", R"({"ended_at":"2025-03-01T12:00:00Z"})", "missing field `started_at`"},
      {"distance missing", R"({"started_at":"2025-03-01T08:00:00Z","ended_at":"2025-03-01T12:00:00Z"})",
       "missing field `distance_nm`"},
      {"ended_at missing", R"({"started_at":"2025-03-01T08:00:00Z","distance_nm":1})",
       "missing field `ended_at`"},
      {"report null", debrief_with(R"(,"report":null)"), "invalid type: null, expected a string"},
      {"route null", debrief_with(R"(,"route":null)"), "invalid type: null, expected a sequence"},
      {"contacts null", debrief_with(R"(,"contacts":null)"), "invalid type: null, expected a sequence"},
      {"fuel null twice", debrief_with(R"(,"fuel_used_l":null,"fuel_used_l":1)"),
       "duplicate field `fuel_used_l`"},
      {"route point short", debrief_with(R"(,"route":[[47.5]])"),
       "invalid length 1, expected " + route_point},
      {"route point empty", debrief_with(R"(,"route":[[]])"), "invalid length 0, expected " + route_point},
      {"route point object", debrief_with(R"(,"route":[{"lat":47.5,"lon":-3.25}])"),
       "invalid type: map, expected " + route_point},
      {"route point text", debrief_with(R"(,"route":[[47.5,"-3.25"]])"),
       "invalid type: string \"-3.25\", expected f64"},
      {"array of two", R"(["2025-03-01T08:00:00Z","2025-03-01T12:00:00Z"])",
       "invalid length 4, expected struct MissionDebrief with 7 elements"},
      {"array of four", R"(["2025-03-01T08:00:00Z","2025-03-01T12:00:00Z","",null])",
       "invalid length 4, expected struct MissionDebrief with 7 elements"},
      {"array of one", R"(["2025-03-01T08:00:00Z"])",
       "invalid length 1, expected struct MissionDebrief with 7 elements"},
      {"empty array", "[]", "invalid length 0, expected struct MissionDebrief with 7 elements"},
      {"contact null", debrief_with(R"(,"contacts":[null])"),
       "invalid type: null, expected struct MissionContact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refuse_both(kDebrief, c.text, c.error, c.error);
  }

  // The difference in wording between the paths holds at both levels: for a debrief with an eighth
  // element and for a point with a third number deep inside a debrief.
  const std::vector<RefusedPerPath> surplus = {
      {"debrief of eight", R"(["2025-03-01T08:00:00Z","2025-03-01T12:00:00Z","",null,1,[],[],0])",
       "trailing characters", "invalid length 8, expected 7 elements in sequence"},
      {"route point of three", debrief_with(R"(,"route":[[47.5,-3.25,0]])"), "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : surplus) {
    SCOPED_TRACE(c.name);
    refuse_both(kDebrief, c.text, c.text_error, c.buffered_error);
  }
}

// A contact needs its track_id, first of five, and its first_seen, last of five; the three between
// them default to empty text.
TEST(ContactRead, AcceptedAndRefused) {
  EXPECT_TRUE(read_both(kContacts, "[]").empty());
  EXPECT_EQ(read_both(kContacts, R"([["AIS-1","L","ais","neutral","2025-03-01T09:00:00Z"]])"),
            (std::vector<MissionContact>{{"AIS-1", "L", "ais", "neutral", at("2025-03-01T09:00:00Z")}}));

  // Shared by the cases with one and with four elements. As soon as the track_id is there, the
  // first required position lacking is 4, whatever the length.
  const std::string four = "invalid length 4, expected struct MissionContact with 5 elements";
  const std::vector<Refused> cases = {
      {"not a list", R"({"track_id":"x"})", "invalid type: map, expected a sequence"},
      {"first_seen missing", R"([{"track_id":"AIS-1"}])", "missing field `first_seen`"},
      {"track_id tested first", "[{}]", "missing field `track_id`"},
      {"track id only", R"([["AIS-1"]])", four},
      {"four elements", R"([["AIS-1","L","ais","neutral"]])", four},
      {"empty array", "[[]]", "invalid length 0, expected struct MissionContact with 5 elements"},
      {"label null", R"([{"track_id":"x","label":null,"first_seen":"2025-03-01T09:00:00Z"}])",
       "invalid type: null, expected a string"},
      {"classification null", R"([["x","",null]])", "invalid type: null, expected a string"},
      {"text element", R"(["AIS-1"])", "invalid type: string \"AIS-1\", expected struct MissionContact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refuse_both(kContacts, c.text, c.error, c.error);
  }
  // Kept out of the table since a surplus element is worded differently on each path.
  refuse_both(kContacts, R"([["x","","","","2025-03-01T09:00:00Z",1]])", "trailing characters",
              "invalid length 6, expected 5 elements in sequence");
}

// ---------------------------------------------------------------------------------------------
// Hostile input

TEST(MissionRead, DeepNestingNeverRecursesWithoutBound) {
  // Deep enough that a reader using one stack frame per level would be likely to exhaust an
  // ordinary stack, so a return to recursion would crash the test instead of passing unseen.
  const std::size_t depth = 200000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');

  // A key that names no member is skipped without following its depth on the call stack.
  auto skipped = read_mission(mission_with(",\"extra\":" + deep));
  ASSERT_TRUE(skipped.ok()) << skipped.error().to_string();
  EXPECT_EQ(*skipped, base_mission());
  // The deep value sits under an unknown key inside a nested record. Missing members are reported
  // only when the object has ended, so this message proves that the skip ran through to the far
  // side.
  auto in_briefing = read_mission(mission_with(",\"briefing\":{\"x\":" + deep + "}"));
  ASSERT_FALSE(in_briefing.ok());
  EXPECT_EQ(in_briefing.error().text, "missing field `captured_at`");

  // Where a member's type expects no nesting, the first level already refuses.
  auto in_speeds = read_mission(mission_with(",\"speeds_kn\":" + deep));
  ASSERT_FALSE(in_speeds.ok());
  // The first bracket opens the list of speeds itself; the second stands where a number is
  // expected and ends the read there, with the remaining levels never entered.
  EXPECT_EQ(in_speeds.error().text, "invalid type: sequence, expected f64");

  // The held value is parsed under the shared nesting limit before any mission reading.
  auto parsed = json::parse_value(mission_with(",\"extra\":" + deep));
  // Calls the parser directly because held() would count the refusal as a test failure. Such a
  // document never becomes a Value, so the buffered readers are not handed it.
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().text, "recursion limit exceeded");
}

}  // namespace
}  // namespace kestrav
