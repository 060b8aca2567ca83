/*
 * Pins the JSON form of user preferences, user profiles, login answers and chat channels by
 * feeding texts to the readers and comparing records, written bytes and refusal messages. The
 * constant member lists hold valid records as key and raw JSON value; small builders drop some
 * keys and add others, so a case states just what it changes. Tables of cases then go through
 * check_cases with the reader under test. Many tests read, write and read again, so that reader
 * and writer are held to the same key order and number format. Role and profile refusals also go
 * through read_held_text, whose wording differs from that of the direct text readers.
 */
#include "records/user_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "records/record_cases.h"
#include "records/user.h"

namespace kestrav {
namespace {

using testing::array_of;
using testing::Case;
using testing::check_cases;
using testing::Members;
using testing::object_of;
using testing::read_held_text;

// Must stay above kProfile and kMinimalWritten, which are built from it: within one source file
// such objects are initialised in the order of their definitions. The text is compared byte for
// byte, so key order and forms like 10.5 count.
const std::string kDefaultPreferences =
    R"({"theme":"flight","speed_unit":"knots","distance_unit":"nautical_miles","coordinate_format":"dms","selected_map_base":"osm","show_trails":true,"show_osm_maritime":true,"show_infrastructures":true,"center_lat":48.35,"center_lon":-4.6,"zoom_level":10.5,"active_labels":["label","mmsi","speed_course","classification"],"notifications_enabled":true})";

// The order is the positional order of the array form, since array_of turns the first n values
// into an array. Apart from show_osm_maritime, the values differ from the default record, so a
// reader that filled in a default instead of the given value would be noticed.
const Members kPreferences = {{"theme", R"("night")"},
                              {"speed_unit", R"("kmh")"},
                              {"distance_unit", R"("meters")"},
                              {"coordinate_format", R"("mgrs")"},
                              {"selected_map_base", R"("satellite")"},
                              {"show_trails", "false"},
                              {"show_osm_maritime", "true"},
                              {"show_infrastructures", "false"},
                              {"center_lat", "null"},
                              {"center_lon", "null"},
                              {"zoom_level", "null"},
                              {"active_labels", R"(["mmsi"])"},
                              {"notifications_enabled", "false"}};

// skip names the keys to leave out, separated by spaces; extra is raw JSON members put into the
// object. Naming a key in both replaces its value, while giving it in extra alone makes it appear
// twice.
std::string prefs(const std::string& skip = "", const std::string& extra = "") {
  return object_of(kPreferences, skip, extra);
}

// Gives the bare record, whereas write_user_preferences also writes the "preferences" key in front
// of it.
std::string preferences_json(const UserPreferences& p) { return json::to_json(p); }

TEST(UserPreferencesWrite, DefaultRecord) {
  EXPECT_EQ(preferences_json(default_user_preferences()), kDefaultPreferences);
  // Built afresh on each call.
  UserPreferences a = default_user_preferences();
  a.active_labels.clear();
  a.theme += "x";
  EXPECT_EQ(preferences_json(default_user_preferences()), kDefaultPreferences);
  // The default numbers are the floats nearest the decimal texts.
  EXPECT_EQ(*default_user_preferences().center_lat, 48.35);
  EXPECT_EQ(*default_user_preferences().center_lon, -4.6);
  // A written default reads back as the default record.
  auto back = read_user_preferences(kDefaultPreferences);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, default_user_preferences());
}

TEST(UserPreferencesWrite, EntryAndNumbers) {
  // These three keys may be absent from an object and then read as none, unlike theme or
  // active_labels, whose absence is refused.
  auto p = read_user_preferences(prefs("center_lat center_lon zoom_level"));
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  // Tests presence, not value: a latitude of 0.0 would count as set.
  EXPECT_FALSE(p->center_lat || p->center_lon || p->zoom_level);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.string("U1");
  // Writes the key as well as the value, so it needs an object already open in the writer. Empty
  // coordinates and zoom come out as null here, while the empty optional texts of a profile are
  // left out altogether.
  write_user_preferences(w, *p);
  w.end_object();
  EXPECT_EQ(
      out,
      R"({"id":"U1","preferences":{"theme":"night","speed_unit":"kmh","distance_unit":"meters","coordinate_format":"mgrs","selected_map_base":"satellite","show_trails":false,"show_osm_maritime":true,"show_infrastructures":false,"center_lat":null,"center_lon":null,"zoom_level":null,"active_labels":["mmsi"],"notifications_enabled":false}})");

  // An integer is accepted for a float field, and the written form then keeps a decimal part: 12
  // is read as 12.0 and written as 12.0.
  auto z = read_user_preferences(
      prefs("zoom_level active_labels", R"("zoom_level":12,"active_labels":[])"));
  ASSERT_TRUE(z.ok()) << z.error().to_string();
  EXPECT_EQ(z->zoom_level, 12.0);
  EXPECT_TRUE(z->active_labels.empty());
  std::string text = preferences_json(*z);
  EXPECT_NE(text.find(R"("zoom_level":12.0,"active_labels":[],)"), std::string::npos) << text;

  // JSON has no form for NaN or infinity, so both are written as null. Such a record does not
  // survive a round trip: the null reads back as none.
  z->center_lat = std::nan("");
  z->center_lon = -HUGE_VAL;
  text = preferences_json(*z);
  EXPECT_NE(text.find(R"("center_lat":null,"center_lon":null,"zoom_level":12.0)"),
            std::string::npos)
      << text;
}

TEST(UserPreferencesRead, Refusals) {
  // Inserting at size() - 1 puts the surplus element just before the closing bracket.
  std::string fourteen = array_of(kPreferences, 13);
  fourteen.insert(fourteen.size() - 1, ",1");
  // A nullptr in the last place means the text must be accepted; otherwise it is the expected
  // message. With several keys absent, the first in field order is named, hence theme before
  // speed_unit. A repeated known key is refused even when its first value was null, whereas
  // unknown keys are skipped and may repeat. In the array form a place cannot be left out as a key
  // can: nine elements stop before center_lon, which is optional in an object, and are still
  // refused.
  const std::vector<Case> cases = {
      {"no theme", prefs("theme"), "missing field `theme`"},
      {"no speed_unit nor theme", prefs("speed_unit theme"), "missing field `theme`"},
      {"no speed_unit", prefs("speed_unit"), "missing field `speed_unit`"},
      {"no active_labels", prefs("active_labels"), "missing field `active_labels`"},
      {"no notifications_enabled", prefs("notifications_enabled"),
       "missing field `notifications_enabled`"},
      {"speed_unit KNOTS", prefs("speed_unit", R"("speed_unit":"KNOTS")"),
       "unknown variant `KNOTS`, expected one of `knots`, `kmh`, `mps`"},
      {"speed_unit kph", prefs("speed_unit", R"("speed_unit":"kph")"),
       "unknown variant `kph`, expected one of `knots`, `kmh`, `mps`"},
      {"speed_unit object", prefs("speed_unit", R"("speed_unit":{"kmh":null})"), nullptr},
      {"distance_unit miles", prefs("distance_unit", R"("distance_unit":"miles")"),
       "unknown variant `miles`, expected one of `nautical_miles`, `kilometers`, `meters`"},
      {"coordinate_format DMS", prefs("coordinate_format", R"("coordinate_format":"DMS")"),
       "unknown variant `DMS`, expected one of `dms`, `dd`, `dm`, `mgrs`"},
      {"show_trails 1", prefs("show_trails", R"("show_trails":1)"),
       "invalid type: integer `1`, expected a boolean"},
      {"show_trails \"true\"", prefs("show_trails", R"("show_trails":"true")"),
       "invalid type: string \"true\", expected a boolean"},
      {"theme null", prefs("theme", R"("theme":null)"), "invalid type: null, expected a string"},
      {"zoom as string", prefs("zoom_level", R"("zoom_level":"12")"),
       "invalid type: string \"12\", expected f64"},
      {"zoom twice, first null", prefs("zoom_level", R"("zoom_level":null,"zoom_level":3)"),
       "duplicate field `zoom_level`"},
      {"labels of numbers", prefs("active_labels", R"("active_labels":[1])"),
       "invalid type: integer `1`, expected a string"},
      {"labels null", prefs("active_labels", R"("active_labels":null)"),
       "invalid type: null, expected a sequence"},
      {"unknown key", prefs("", R"("language":{"fr":[1,2]},"language":"fr")"), nullptr},
      {"array of thirteen", array_of(kPreferences, 13), nullptr},
      {"array of twelve", array_of(kPreferences, 12),
       "invalid length 12, expected struct UserPreferences with 13 elements"},
      {"array of nine", array_of(kPreferences, 9),
       "invalid length 9, expected struct UserPreferences with 13 elements"},
      {"array of fourteen", fourteen, "trailing characters"},
      {"null", "null", "invalid type: null, expected struct UserPreferences"},
      {"string", R"("flight")", "invalid type: string \"flight\", expected struct UserPreferences"},
  };
  check_cases(cases, [](const std::string& s) { return read_user_preferences(s); });

  // Both forms must fill the same fields. The false, true, false of the three show_ flags would
  // reveal a swap of neighbouring positions.
  auto from_array = read_user_preferences(array_of(kPreferences, 13));
  auto from_object = read_user_preferences(prefs());
  ASSERT_TRUE(from_array.ok() && from_object.ok());
  EXPECT_EQ(*from_array, *from_object);
}

TEST(UserPreferencesRead, ValueSets) {
  struct Case3 {
    std::string text;
    CoordinateFormat format;
  };
  // A value may be written as a string or as an object with that name as its single key and null
  // as its value, so {"dm":null} reads as dm. The text handed to this reader is JSON, quotes
  // included.
  for (const auto& c :
       {Case3{R"("dms")", CoordinateFormat::dms}, Case3{R"("dd")", CoordinateFormat::dd},
        Case3{R"("dm")", CoordinateFormat::dm}, Case3{R"("mgrs")", CoordinateFormat::mgrs},
        Case3{R"({"dm":null})", CoordinateFormat::dm}}) {
    SCOPED_TRACE(c.text);
    auto f = read_coordinate_format(c.text);
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    EXPECT_EQ(*f, c.format);
  }
  auto kmh = read_speed_unit(R"({"kmh":null})");
  ASSERT_TRUE(kmh.ok());
  EXPECT_EQ(*kmh, SpeedUnit::kmh);
  EXPECT_STREQ(to_string(*kmh), "kmh");
  auto mps = read_speed_unit(R"("mps")");
  ASSERT_TRUE(mps.ok());
  EXPECT_EQ(*mps, SpeedUnit::mps);
  auto km = read_distance_unit(R"("kilometers")");
  ASSERT_TRUE(km.ok());
  EXPECT_EQ(*km, DistanceUnit::kilometers);
  EXPECT_STREQ(to_string(DistanceUnit::nautical_miles), "nautical_miles");
  EXPECT_STREQ(to_string(CoordinateFormat::mgrs), "mgrs");

  // The object form is accepted on reading only as another spelling; writing turns it back into
  // the plain string.
  auto p = read_user_preferences(prefs("speed_unit", R"("speed_unit":{"kmh":null})"));
  ASSERT_TRUE(p.ok());
  EXPECT_NE(preferences_json(*p).find(R"("speed_unit":"kmh")"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// User profile

const Members kProfile = {{"id", R"("U1")"},
                          {"username", R"("jdupont")"},
                          {"display_name", R"("Jeanne Dupont")"},
                          {"role", R"("superviseur")"},
                          {"callsign", "null"},
                          {"email", "null"},
                          {"station_id", "null"},
                          {"avatar", "null"},
                          {"preferences", kDefaultPreferences},
                          {"created_at", R"("2026-03-01T10:00:00Z")"},
                          {"last_active", R"("2026-03-01T10:00:00Z")"}};

// The six required keys, with changes.
std::string profile(const std::string& skip = "", const std::string& extra = "") {
  // The trailing blank inside the literal keeps the caller's skip list apart from "preferences".
  // As the five optional keys are already dropped, a caller can supply one through extra alone
  // without creating a duplicate.
  return object_of(kProfile, "callsign email station_id avatar preferences " + skip, extra);
}

// Differs from the text that profile() builds in two ways: the role "superviseur" comes out as
// "supervisor", and the absent preferences are written out in full. The four absent texts stay
// absent.
const std::string kMinimalWritten =
    R"({"id":"U1","username":"jdupont","display_name":"Jeanne Dupont","role":"supervisor","preferences":)" +
    kDefaultPreferences +
    R"(,"created_at":"2026-03-01T10:00:00Z","last_active":"2026-03-01T10:00:00Z"})";

TEST(UserProfileRead, MinimalProfile) {
  auto p = read_user_profile(profile());
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->role, UserRole::supervisor);
  EXPECT_FALSE(p->callsign || p->email || p->station_id || p->avatar);
  // Absent preferences are replaced by the default record, while an explicit null is refused, as
  // the Refusals test below shows.
  EXPECT_EQ(p->preferences, default_user_preferences());
  EXPECT_EQ(user_profile_to_json(*p), kMinimalWritten);

  // Nulls for the optional texts read as none and are left out when written.
  auto nulls = read_user_profile(object_of(kProfile, "preferences"));
  ASSERT_TRUE(nulls.ok()) << nulls.error().to_string();
  EXPECT_EQ(*nulls, *p);
  EXPECT_EQ(user_profile_to_json(*nulls), kMinimalWritten);
}

TEST(UserProfileRead, Roles) {
  struct RoleCase {
    const char* name;
    UserRole role;
    const char* written;
  };
  // Twelve accepted names fold into three roles, each written under one name. Reading "admin" and
  // writing it again therefore gives "supervisor"; the original spelling is not kept. A name added
  // here also belongs in kRoleList, which the refusal messages must match.
  const std::vector<RoleCase> cases = {
      {"admin", UserRole::supervisor, "supervisor"},
      {"superviseur", UserRole::supervisor, "supervisor"},
      {"supervisor", UserRole::supervisor, "supervisor"},
      {"coordinator", UserRole::osc, "osc"},
      {"coordonnateur", UserRole::osc, "osc"},
      {"osc", UserRole::osc, "osc"},
      {"observateur", UserRole::unit, "unit"},
      {"observer", UserRole::unit, "unit"},
      {"operator", UserRole::unit, "unit"},
      {"unit", UserRole::unit, "unit"},
      {"unite", UserRole::unit, "unit"},
      {"user", UserRole::unit, "unit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = read_user_profile(profile("role", std::string(R"("role":")") + c.name + "\""));
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    EXPECT_EQ(p->role, c.role);
    EXPECT_NE(user_profile_to_json(*p).find(std::string(R"("role":")") + c.written + "\""),
              std::string::npos);
    // The same name in the object form, for instance {"osc":null}, must give the same role.
    auto as_object =
        read_user_profile(profile("role", std::string(R"("role":{")") + c.name + "\":null}"));
    ASSERT_TRUE(as_object.ok()) << as_object.error().to_string();
    EXPECT_EQ(as_object->role, c.role);
    // Takes the bare name without JSON quotes, unlike read_speed_unit and its siblings, which are
    // given JSON text.
    auto bare = read_user_role(c.name);
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(*bare, c.role);
    EXPECT_STREQ(to_string(c.role), c.written);
  }
}

// Lists the accepted names in the order the message gives them, grouped by role rather than sorted
// as a whole. The refusals for profiles, bare role names and login answers compare against this
// text exactly.
constexpr const char* kRoleList =
    "expected one of `admin`, `superviseur`, `supervisor`, `coordinator`, `coordonnateur`, `osc`, "
    "`observateur`, `observer`, `operator`, `unit`, `unite`, `user`";

TEST(UserProfileRead, RoleRefusals) {
  // Matching is exact: case counts, blanks at either end are not trimmed, and the empty name is
  // refused like an unknown one. The message quotes the name as given, so "osc " appears with its
  // blank between the backquotes.
  for (const char* name : {"Supervisor", "ADMIN", "chef", "osc ", " osc", ""}) {
    SCOPED_TRACE(name);
    const std::string expected = std::string("unknown variant `") + name + "`, " + kRoleList;
    auto p = read_user_profile(profile("role", std::string(R"("role":")") + name + "\""));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text, expected);
    auto bare = read_user_role(name);
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(bare.error().text, expected);
  }
  const std::vector<Case> text_cases = {
      {"object with value 1", profile("role", R"("role":{"osc":1})"),
       "invalid type: integer `1`, expected unit"},
      {"empty object", profile("role", R"("role":{})"), "expected value"},
      {"number", profile("role", R"("role":2)"), "expected value"},
      {"missing", profile("role"), "missing field `role`"},
  };
  check_cases(text_cases, [](const std::string& s) { return read_user_profile(s); });
  // The same inputs as above by the other route. An empty object is "expected value" when read
  // straight from text, but here the message speaks of a map with a single key. An empty object in
  // place of the null value is accepted on this route.
  const std::vector<Case> held_cases = {
      {"object with value 1", profile("role", R"("role":{"osc":1})"),
       "invalid type: integer `1`, expected unit"},
      {"empty object", profile("role", R"("role":{})"),
       "invalid value: map, expected map with a single key"},
      {"object with empty object", profile("role", R"("role":{"osc":{}})"), nullptr},
      {"number", profile("role", R"("role":2)"),
       "invalid type: integer `2`, expected string or map"},
  };
  check_cases(held_cases, [](const std::string& s) { return read_held_text<UserProfile>(s); });
}

TEST(UserProfileRead, Refusals) {
  std::string twelve = array_of(kProfile, 11);
  twelve.insert(twelve.size() - 1, ",null");
  // For short arrays the number in the message is the position of the first element that has no
  // fallback, not always the count given. Six elements end after email; station_id and avatar
  // become none, preferences becomes the default, and created_at at position 9 is the first that
  // cannot be filled, hence "invalid length 9". With five elements, email at position 5 is already
  // missing and has no fallback in this form, hence 5.
  const std::vector<Case> cases = {
      {"preferences null", profile("", R"("preferences":null)"),
       "invalid type: null, expected struct UserPreferences"},
      {"preferences without theme", profile("", std::string(R"("preferences":)") + prefs("theme")),
       "missing field `theme`"},
      {"email twice, first null", profile("", R"("email":null,"email":"a@b.fr")"),
       "duplicate field `email`"},
      {"no username nor last_active", profile("username last_active"), "missing field `username`"},
      {"no id", profile("id"), "missing field `id`"},
      {"unknown keys", profile("", R"("team":{"a":[1]},"team":[{}],"team":"x")"), nullptr},
      {"callsign as number", profile("", R"("callsign":7)"),
       "invalid type: integer `7`, expected a string"},
      {"created_at without zone", profile("created_at", R"("created_at":"2026-03-01T10:00:00")"),
       "premature end of input"},
      {"string for a profile", R"("U1")",
       "invalid type: string \"U1\", expected struct UserProfile"},
      {"array of eleven", array_of(kProfile, 11), nullptr},
      {"array of twelve", twelve, "trailing characters"},
      {"array of ten", array_of(kProfile, 10),
       "invalid length 10, expected struct UserProfile with 11 elements"},
      {"array of nine", array_of(kProfile, 9),
       "invalid length 9, expected struct UserProfile with 11 elements"},
      {"array of eight", array_of(kProfile, 8),
       "invalid length 9, expected struct UserProfile with 11 elements"},
      {"array of seven", array_of(kProfile, 7),
       "invalid length 9, expected struct UserProfile with 11 elements"},
      {"array of six", array_of(kProfile, 6),
       "invalid length 9, expected struct UserProfile with 11 elements"},
      {"array of five", array_of(kProfile, 5),
       "invalid length 5, expected struct UserProfile with 11 elements"},
      {"array of four", array_of(kProfile, 4),
       "invalid length 4, expected struct UserProfile with 11 elements"},
  };
  check_cases(cases, [](const std::string& s) { return read_user_profile(s); });

  // The refusal of a null preferences carries its place in the text.
  auto null_prefs = read_user_profile(profile("", R"("preferences":null)"));
  ASSERT_FALSE(null_prefs.ok());
  EXPECT_EQ(null_prefs.error().line, 1u);
  EXPECT_GT(null_prefs.error().column, 0u);
  // rfind with a start of 0 can match only at the beginning, so this is a prefix test. It leaves
  // the column number open, since that depends on how the profile text is laid out.
  EXPECT_EQ(null_prefs.error().to_string().rfind(
                "invalid type: null, expected struct UserPreferences at line 1 column ", 0),
            0u);

  std::string twelve_held = array_of(kProfile, 11);
  twelve_held.insert(twelve_held.size() - 1, ",null");
  // Here the surplus element is reported with the full count of 12, while the direct text reader
  // gives "trailing characters" for the same array.
  auto held = read_held_text<UserProfile>(twelve_held);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().text, "invalid length 12, expected 11 elements in sequence");
}

TEST(UserProfileRead, TimesAndArrayDefaults) {
  // Times are brought to UTC on reading: 10:00 at +02:00 becomes 08:00Z, which is 1772352000
  // seconds. A blank is accepted in place of the T. On writing, .25 is given three digits as .250,
  // and a whole second has no fraction at all.
  auto p = read_user_profile(profile(
      "created_at last_active",
      R"("created_at":"2026-03-01 10:00:00+02:00","last_active":"2026-03-01T10:00:00.25Z")"));
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->created_at, (UtcTime{1772352000, 0}));
  std::string text = user_profile_to_json(*p);
  EXPECT_NE(
      text.find(R"("created_at":"2026-03-01T08:00:00Z","last_active":"2026-03-01T10:00:00.250Z")"),
      std::string::npos)
      << text;

  // A full array with nulls reads like the six-key object.
  auto full = read_user_profile(array_of(kProfile, 11));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(user_profile_to_json(*full), kMinimalWritten);
}

TEST(UserProfileWrite, RoundTripGivesIdenticalBytes) {
  UserProfile p;
  p.id = "U7";
  p.username = "m.le-gall";
  p.display_name = "Maël Le Gall \"Pen-ar-Bed\"";
  p.role = UserRole::osc;
  // An empty string is a value, not none, so the key is still written, as "callsign":"".
  p.callsign = "";
  p.email = "mael@example.fr";
  p.station_id = "CLI-ABC123";
  p.avatar = "data:image/jpeg;base64,/9j/4AAQ==";
  p.preferences = default_user_preferences();
  p.preferences.center_lat.reset();
  p.preferences.zoom_level = 7.0;
  // The empty label and the tab check that list entries are neither dropped nor left unescaped in
  // a way that would change them on reading back.
  p.preferences.active_labels = {"", "label\t2"};
  // The second member is the part below a second. The values 1 and 999'000 must come through the
  // text unrounded, because the record read back is compared with this one.
  p.created_at = {1772359200, 1};
  p.last_active = {1772359200, 999'000};
  std::string first = user_profile_to_json(p);
  // Only the text up to the preferences is compared. It shows that quotes are escaped while
  // slashes and accented letters are written as they are.
  EXPECT_EQ(
      first.rfind(
          R"({"id":"U7","username":"m.le-gall","display_name":"Maël Le Gall \"Pen-ar-Bed\"","role":"osc","callsign":"","email":"mael@example.fr","station_id":"CLI-ABC123","avatar":"data:image/jpeg;base64,/9j/4AAQ==","preferences":{)",
          0),
      0u)
      << first;
  auto back = read_user_profile(first);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, p);
  std::string second;
  write_user_profile(*back, second);
  // Equal records alone would not prove a stable format, so the bytes are compared too, and then
  // once more through a clone.
  EXPECT_EQ(second, first);
  EXPECT_EQ(user_profile_to_json(clone_user_profile(*back)), first);
}

// ---------------------------------------------------------------------------------------------
// Login answer and chat channels

TEST(LoginResponseRead, Forms) {
  const std::string user = profile();
  const std::vector<Case> cases = {
      {"token and user", R"({"token":"abc.def","user":)" + user + "}", nullptr},
      {"extra keys", R"({"expires_in":3600,"token":"abc.def","user":)" + user + R"(,"x":[]})",
       nullptr},
      {"no token", R"({"user":)" + user + "}", "missing field `token`"},
      {"no user", R"({"token":"t"})", "missing field `user`"},
      {"array of two", R"(["t",)" + user + "]", nullptr},
      {"array of one", R"(["t"])",
       "invalid length 1, expected struct LoginResponse with 2 elements"},
      {"string", R"("t")", "invalid type: string \"t\", expected struct LoginResponse"},
  };
  check_cases(cases, [](const std::string& s) { return read_login_response(s); });
  // A refusal deep inside the nested user comes out with the same message text as when the profile
  // is read by itself.
  auto bad =
      read_login_response(R"({"token":"t","user":)" + profile("role", R"("role":"chef")") + "}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, std::string("unknown variant `chef`, ") + kRoleList);

  auto ok = read_login_response(R"({"token":"abc.def","user":)" + user + "}");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->token, "abc.def");
  EXPECT_EQ(ok->user.role, UserRole::supervisor);
  // The nested user gets the same fallbacks as a profile read alone, since the text holds no
  // preferences.
  EXPECT_EQ(ok->user.preferences, default_user_preferences());
}

const Members kChannel = {{"id", R"("C1")"},
                          {"name", R"("Général")"},
                          {"member_ids", R"(["U1","U2"])"},
                          {"created_by", R"("U1")"},
                          {"created_at", R"("2026-03-01T10:00:00Z")"}};

std::string channel(const std::string& skip = "", const std::string& extra = "") {
  return object_of(kChannel, skip, extra);
}

TEST(ChatChannelRead, Refusals) {
  // An empty member list is valid, but a missing one or a null is not: there is no fallback to an
  // empty list.
  const std::vector<Case> cases = {
      {"full", channel(), nullptr},
      {"empty member list", channel("member_ids", R"("member_ids":[])"), nullptr},
      {"no member list", channel("member_ids"), "missing field `member_ids`"},
      {"no created_by", channel("created_by"), "missing field `created_by`"},
      {"member list null", channel("member_ids", R"("member_ids":null)"),
       "invalid type: null, expected a sequence"},
      {"array of five", array_of(kChannel, 5), nullptr},
      {"array of four", array_of(kChannel, 4),
       "invalid length 4, expected struct ChatChannel with 5 elements"},
      {"string", R"("C1")", "invalid type: string \"C1\", expected struct ChatChannel"},
  };
  check_cases(cases, [](const std::string& s) { return read_chat_channel(s); });

  // One bad channel refuses the whole list with that channel's own message; the good ones before
  // it are not returned. Object and array forms may be mixed within one list.
  const std::vector<Case> lists = {
      {"empty list", "[]", nullptr},
      {"two channels, both forms", "[" + channel() + "," + array_of(kChannel, 5) + "]", nullptr},
      {"one bad channel", "[" + channel() + "," + channel("created_by") + "]",
       "missing field `created_by`"},
      {"object for a list", channel(), "invalid type: map, expected a sequence"},
  };
  check_cases(lists, [](const std::string& s) { return read_chat_channels(s); });
}

TEST(ChatChannelWrite, KeysAndRoundTrip) {
  auto c = read_chat_channel(channel("member_ids", R"("member_ids":[])"));
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  std::string out;
  write_chat_channel(*c, out);
  EXPECT_EQ(
      out,
      R"({"id":"C1","name":"Général","member_ids":[],"created_by":"U1","created_at":"2026-03-01T10:00:00Z"})");

  // The second time, 10:00:00.5 at -01:00, becomes 11:00:00.500Z. Since writing normalises the
  // times, the round trip below compares two written texts rather than the input. Both channels
  // have the id C1, which the list reader accepts.
  auto list = read_chat_channels(
      "[" + channel() + "," +
      channel("created_at", R"("created_at":"2026-03-01T10:00:00.5-01:00")") + "]");
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  std::string first;
  write_chat_channels(*list, first);
  EXPECT_EQ(
      first,
      R"([{"id":"C1","name":"Général","member_ids":["U1","U2"],"created_by":"U1","created_at":"2026-03-01T10:00:00Z"},{"id":"C1","name":"Général","member_ids":["U1","U2"],"created_by":"U1","created_at":"2026-03-01T11:00:00.500Z"}])");
  auto back = read_chat_channels(first);
  ASSERT_TRUE(back.ok());
  std::string second;
  write_chat_channels(*back, second);
  EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace kestrav
