/*
 * Checks track and position records against their JSON form in both directions, along with the
 * number and string routines they rest on. The reading tests fix what is accepted and the message,
 * and often the place or path, of a refusal, for plain text, parsed values and bodies. The writing
 * tests fix member order and number form, then check by reading back that the output survives
 * unchanged. Where numbers or strings take a faster road, its results are compared over many
 * inputs with a plain rule, with strtod or with known results.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "records/track.h"
#include "records/track_json.h"

namespace kestrav {
namespace {

const std::string kTrackPosition = R"({"latitude":48.38,"longitude":-4.49,"timestamp":"2025-03-01T12:00:00Z"})";

// A minimal track object with one member replaced or added (key and raw JSON value).
std::string track_with(const std::string& extra) {
  // The extra text goes in just before the closing brace, so it must bring its own leading comma.
  // Naming a member that is already in the object makes a duplicate, which the label case uses.
  return R"({"id":"T1","track_type":"manual","classification":"unknown","label":"VEDETTE","position":)" +
         kTrackPosition + R"(,"source_id":"CLI-ABC123","updated_at":"2025-03-01T12:00:00Z")" + extra + "}";
}

TEST(TrackRead, MinimalObjectLeavesOptionalsAbsent) {
  auto t = read_track(track_with(""));
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->id, "T1");
  EXPECT_EQ(t->track_type, TrackType::manual);
  EXPECT_FALSE(t->callsign || t->mmsi || t->vessel_type || t->remarks || t->stanag1166 ||
               t->nationality || t->modified_by || t->created_by);
  // Trail and photos have no absent state: a missing key gives an empty list. A null trail is
  // still refused, as the member cases show.
  EXPECT_TRUE(t->trail.empty());
  EXPECT_TRUE(t->photos.empty());
  EXPECT_EQ(t->position.latitude, 48.38);
  EXPECT_FALSE(t->position.speed_knots);
}

TEST(TrackRead, KeyOrderAndUnknownKeysDoNotMatter) {
  std::string reversed =
      R"({"updated_at":"2025-03-01T12:00:00Z","source_id":"CLI-ABC123","position":)" + kTrackPosition +
      R"(,"label":"VEDETTE","classification":"unknown","track_type":"manual","id":"T1"})";
  // Two hundred levels exceed the 127 that parse_value allows, so acceptance shows that the value
  // of an unknown key is skipped without that limit. The key extra also stands twice, which is an
  // error only for known keys.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto a = read_track(reversed);
  auto b = read_track(track_with(R"(,"extra":)" + deep + R"(,"extra":{"x":[1,"\u0041",null]})"));
  auto c = read_track(track_with(""));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(*b, *c);
}

TEST(TrackRead, AnUnknownKeyNeedsOnlyValidSyntax) {
  const auto plain = read_track(track_with(""));
  ASSERT_TRUE(plain.ok());
  // Numbers outside the range of a double are valid JSON: skipping checks their syntax only.
  for (const char* value : {"1e400", "-1e400", "[1E+999,{\"x\":-2.5e-99999}]",
                            "123456789012345678901234567890e300"}) {
    SCOPED_TRACE(value);
    auto t = read_track(track_with(std::string(R"(,"note":)") + value));
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    EXPECT_EQ(*t, *plain);
  }
  // Their syntax is still checked.
  for (const char* value : {"1e", "01", "-", "1.e5", "+1"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(read_track(track_with(std::string(R"(,"note":)") + value)).ok());
  }
}

TEST(TrackRead, EscapedKeyMatches) {
  std::string text = track_with("");
  text.replace(text.find("\"id\""), 4, "\"\\u0069d\"");
  auto t = read_track(text);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->id, "T1");
}

// A bad value stops the read at once, while a missing member is reported only when the object has
// ended. A null label is therefore named although id is missing too, and an object with only
// track_type names id, the first in member order. A minus zero counts as floating point, so mmsi
// refuses it although 0 is accepted.
TEST(TrackRead, MemberRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  // Each replace builds the text twice, once to edit and once to find the offset; both are equal,
  // so the offset fits. The lengths count the quotes: 8 for manual, 9 for unknown. The time cases
  // search from the end, because the position holds the same time earlier and updated_at is the
  // one meant.
  const std::vector<Case> cases = {
      {"mmsi null is absent", track_with(R"(,"mmsi":null)"), nullptr},
      {"mmsi 0", track_with(R"(,"mmsi":0)"), nullptr},
      {"mmsi max", track_with(R"(,"mmsi":4294967295)"), nullptr},
      {"mmsi too large", track_with(R"(,"mmsi":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"mmsi negative", track_with(R"(,"mmsi":-1)"), "invalid value: integer `-1`, expected u32"},
      {"mmsi fraction", track_with(R"(,"mmsi":227006140.0)"),
       "invalid type: floating point `227006140.0`, expected u32"},
      {"mmsi exponent", track_with(R"(,"mmsi":1e3)"), "invalid type: floating point `1000.0`, expected u32"},
      {"mmsi minus zero", track_with(R"(,"mmsi":-0)"), "invalid type: floating point `-0.0`, expected u32"},
      {"trail null", track_with(R"(,"trail":null)"), "invalid type: null, expected a sequence"},
      {"label null", R"({"label":null})", "invalid type: null, expected a string"},
      {"label twice", track_with(R"(,"label":"VEDETTE")"), "duplicate field `label`"},
      {"callsign null then text", track_with(R"(,"callsign":null,"callsign":"X")"),
       "duplicate field `callsign`"},
      {"no id no label", R"({"track_type":"ais"})", "missing field `id`"},
      {"track_type object form", track_with("").replace(track_with("").find("\"manual\""), 8, R"({"ais":null})"),
       nullptr},
      {"track_type upper case", track_with("").replace(track_with("").find("\"manual\""), 8, "\"AIS\""),
       "unknown variant `AIS`, expected one of `ownship`, `ais`, `manual`, `point_of_interest`, "
       "`emergency`"},
      {"track_type empty", track_with("").replace(track_with("").find("\"manual\""), 8, "\"\""),
       "unknown variant ``, expected one of `ownship`, `ais`, `manual`, `point_of_interest`, `emergency`"},
      {"track_type number", track_with("").replace(track_with("").find("\"manual\""), 8, "1"),
       "expected value"},
      {"track_type object with value", track_with("").replace(track_with("").find("\"manual\""), 8, R"({"ais":1})"),
       "invalid type: integer `1`, expected unit"},
      {"classification list", track_with("").replace(track_with("").find("\"unknown\""), 9, "\"ally\""),
       "unknown variant `ally`, expected one of `unknown`, `friendly`, `neutral`, `suspect`, `hostile`"},
      {"variant with control char", track_with("").replace(track_with("").find("\"manual\""), 8, "\"a\\nb\""),
       "unknown variant `a\\nb`, expected one of `ownship`, `ais`, `manual`, `point_of_interest`, `emergency`"},
      {"latitude as string", R"({"id":"x","position":{"latitude":"48.3"}})",
       "invalid type: string \"48.3\", expected f64"},
      {"latitude too large", R"({"id":"x","position":{"latitude":1e400}})", "number out of range"},
      {"bad time", track_with("").replace(track_with("").rfind("2025-03-01T12:00:00Z"), 20, "2025-02-30T00:00:00Z"),
       "input is out of range"},
      {"time as number", track_with("").replace(track_with("").rfind("\"2025-03-01T12:00:00Z\""), 22, "5"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"string for track", R"("track")", "invalid type: string \"track\", expected struct Track"},
      {"trailing characters", track_with("") + "x", "trailing characters"},
      {"syntax", R"({"id" "x"})", "expected `:`"},
      {"eof", R"({"id":"x")", "EOF while parsing an object"},
      {"control char in string", "{\"id\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"empty", "", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = read_track(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(t.ok()) << t.error().to_string();
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().text, c.error);
    }
  }
}

TEST(TrackRead, ArrayForm) {
  const std::string pos = R"([48.0,-4.0,null,null,null,null,"2025-03-01T12:00:00Z"])";
  std::vector<std::string> elems = {R"("T1")", R"("ais")", R"("neutral")", R"("L")", "null", "227006140",
                                    "null", pos, "[]", "null", "null", "null", R"("CLI-1")", "null",
                                    "null", "[]", R"("2025-03-01T12:00:00Z")"};
  auto join = [&](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + elems[i];
    return s + "]";
  };
  auto full = read_track(join(17));
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(full->mmsi, 227006140u);
  EXPECT_EQ(full->position.latitude, 48.0);

  struct Case {
    std::size_t n;
    const char* error;
  };
  // The length in the message is the index of the first missing element that has no default, not
  // the number given. With 13 elements, 13 to 15 take defaults and 16, updated_at, is refused.
  // With 8, the trail at 8 takes its default and 9 is refused, even though an explicit null is
  // accepted there.
  for (Case c : {Case{16, "invalid length 16, expected struct Track with 17 elements"},
                 Case{13, "invalid length 16, expected struct Track with 17 elements"},
                 Case{8, "invalid length 9, expected struct Track with 17 elements"},
                 Case{0, "invalid length 0, expected struct Track with 17 elements"}}) {
    SCOPED_TRACE(c.n);
    auto t = read_track(join(c.n));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text, c.error);
  }
  auto longer = read_track(join(17).substr(0, join(17).size() - 1) + ",1]");
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().text, "trailing characters");

  auto short_pos = read_position(R"([48.0,-4.0,null,null,null,null])");
  ASSERT_FALSE(short_pos.ok());
  EXPECT_EQ(short_pos.error().text, "invalid length 6, expected struct Position with 7 elements");
}

TEST(TrackRead, NestingLimit) {
  // 127 open containers are allowed (the track object counts as the first).
  auto nest = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  auto ok = json::parse_value(nest(127));
  EXPECT_TRUE(ok.ok());
  auto deep = json::parse_value(nest(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text, "recursion limit exceeded");
  // A skipped value may be far deeper and is read without exhausting the stack.
  std::string huge(1 << 20, '[');
  // The 1,048,576 brackets are never closed, so the end-of-text error shows that the skip went
  // through all of them instead of stopping at a limit.
  auto t = read_track_body(R"({"x":)" + huge);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text, "EOF while parsing a value");
}

TEST(TrackRead, PositionsAndPaths) {
  auto e = read_track(R"({"id":1})");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "invalid type: integer `1`, expected a string at line 1 column 7");

  auto multi = read_track("{\n  \"id\": \"x\",\n  \"id\": \"y\"}");
  ASSERT_FALSE(multi.ok());
  EXPECT_EQ(multi.error().line, 3u);

  std::string bad_trail = track_with(R"(,"trail":[)" + kTrackPosition + "," + kTrackPosition + R"(,{"latitude":1,"longitude":2,"timestamp":"x"}])");
  auto b = read_track_body(bad_trail);
  ASSERT_FALSE(b.ok());
  // Well-formed JSON with an unusable value is a data error; broken JSON or broken UTF-8, further
  // down, is a syntax error.
  EXPECT_EQ(b.error().kind, json::ErrorKind::data);
  EXPECT_EQ(b.error().path, "trail[2].timestamp");
  // Searching backwards from offset 0 can match only at the start, so this tests for a prefix and
  // leaves the column open.
  EXPECT_EQ(b.error().with_path().rfind("trail[2].timestamp: input contains invalid characters at line 1", 0), 0u);

  auto top = read_track_body(R"({"id":"x"})");
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().path, "");
  EXPECT_EQ(top.error().text, "missing field `track_type`");

  auto pos = read_track_body(R"({"id":"x","position":{"latitude":"1"}})");
  ASSERT_FALSE(pos.ok());
  EXPECT_EQ(pos.error().path, "position.latitude");

  // C3 opens a two-byte UTF-8 sequence, but 28 is a parenthesis and not a continuation byte.
  auto utf8 = read_track_body("{\"id\":\"\xC3\x28\"}");
  ASSERT_FALSE(utf8.ok());
  EXPECT_EQ(utf8.error().kind, json::ErrorKind::syntax);
  EXPECT_EQ(utf8.error().text, "invalid unicode code point");

  auto syntax = read_merge_request_body(R"({"source_id":"a",})");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().kind, json::ErrorKind::syntax);
  EXPECT_EQ(syntax.error().text, "trailing comma");
}

TEST(TrackRead, HeldValueDifferences) {
  auto held = [](const std::string& text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v.ok());
    return json::read_held<Track>(*v);
  };
  EXPECT_TRUE(held(track_with("")).ok());
  // The elements are read before the length is judged: the integer in the id place is refused
  // first, and the eighteen elements go unreported.
  auto many = held(R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18])");
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().text, "invalid type: integer `1`, expected a string");

  std::string base = track_with("");
  auto replace_type = [&](const std::string& v) {
    std::string s = base;
    return s.replace(s.find("\"manual\""), 8, v);
  };
  auto num = held(replace_type("1"));
  ASSERT_FALSE(num.ok());
  EXPECT_EQ(num.error().text, "invalid type: integer `1`, expected string or map");
  // An object naming a variant must hold exactly one key. Both names are valid here and both
  // values are null, so only the count is refused.
  auto two = held(replace_type(R"({"ais":null,"manual":null})"));
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().text, "invalid value: map, expected map with a single key");
  auto unit_map = held(replace_type(R"({"ais":{}})"));
  ASSERT_TRUE(unit_map.ok());
  EXPECT_EQ(unit_map->track_type, TrackType::ais);

  // The first seven elements are valid, so the length check is reached and reports the eighth.
  auto pos = json::parse_value(R"([1.0,2.0,null,null,null,null,"2025-03-01T12:00:00Z",9])");
  auto p = json::read_held<Position>(*pos);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text, "invalid length 8, expected 7 elements in sequence");
  // A parsed value carries no line or column, so the full message is the bare text.
  EXPECT_EQ(p.error().to_string(), p.error().text);
}

// One record with the awkward values together: characters that need escapes, an empty but present
// callsign, NaN, a negative zero, the largest double and the smallest one above zero, and times
// down to one nanosecond. The round-trip tests take it as their input.
Track varied_track() {
  Track t;
  t.id = "AIS-227006140";
  t.track_type = TrackType::ais;
  t.classification = Classification::hostile;
  // The blank after \x01 ends the hex escape; without it the C that follows would be taken as a
  // further hex digit.
  t.label = "Tab\there \"quoted\" back\\slash \x01 Côte d'Émeraude";
  t.callsign = "";
  t.mmsi = 227006140;
  t.remarks = "[DÉSIGNÉE] line\nbreak / solidus \x7f";
  t.position = {48.0, -4.5, std::nullopt, 12.5, std::numeric_limits<double>::quiet_NaN(), 1e-7,
                {1740830400, 500'000'000}};
  t.trail = {{0.00001, 1e16, -0.0, 0.1 + 0.2, 359.9, std::nullopt, {1740830400, 250'000}},
             {-90.0, 180.0, 1.7976931348623157e308, 5e-324, 0.0, 123.456, {1740830400, 1}}};
  t.source_id = "CLI-ABC123";
  t.created_by = "Opérateur";
  t.photos = {{"p1", "ALPHA", {1740830400, 0}}};
  t.updated_at = {1740830400, 123'456'789};
  return t;
}

TEST(TrackWrite, MinimalTrackMembersAndOrder) {
  Track t;
  t.id = "T1";
  t.label = "L";
  t.position = {48.0, -4.0, {}, {}, {}, {}, {1740830400, 0}};
  t.source_id = "S";
  t.updated_at = {1740830400, 0};
  // Trail is written even when empty, while empty photos and absent optionals are left out. The
  // type and classification come from the record's defaults.
  EXPECT_EQ(track_to_json(t),
            R"({"id":"T1","track_type":"manual","classification":"unknown","label":"L","position":{"latitude":48.0,"longitude":-4.0,"timestamp":"2025-03-01T12:00:00Z"},"trail":[],"source_id":"S","updated_at":"2025-03-01T12:00:00Z"})");
  t.mmsi = 0;
  t.modified_by = "M";
  t.photos = {{"p", "B", {1740830400, 500'000'000}}};
  EXPECT_EQ(track_to_json(t),
            R"({"id":"T1","track_type":"manual","classification":"unknown","label":"L","mmsi":0,"position":{"latitude":48.0,"longitude":-4.0,"timestamp":"2025-03-01T12:00:00Z"},"trail":[],"source_id":"S","modified_by":"M","photos":[{"id":"p","taken_by":"B","taken_at":"2025-03-01T12:00:00.500Z"}],"updated_at":"2025-03-01T12:00:00Z"})");
}

TEST(TrackWrite, NumbersAndStrings) {
  struct Case {
    double v;
    const char* text;
  };
  // The positional form covers magnitudes from 1e-5 up to but not including 1e16 and always has a
  // point, so 12 becomes 12.0. Outside it the exponent carries an explicit sign and no leading
  // zeros.
  const std::vector<Case> cases = {
      {12, "12.0"},          {0.5, "0.5"},         {0.00001, "0.00001"},   {0.000001, "1e-6"},
      {1e16, "1e+16"},       {1.5e-7, "1.5e-7"},   {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"},        {0.0, "0.0"},         {12.34, "12.34"},       {100, "100.0"},
      {0.1 + 0.2, "0.30000000000000004"},          {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},    {-48.123456, "-48.123456"},
      // Both sides of the bounds of the positional form.
      {std::nextafter(0.00001, 0.0), "9.999999999999999e-6"},
      {std::nextafter(0.00001, 1.0), "0.000010000000000000003"},
      {std::nextafter(1e15, 0.0), "999999999999999.9"},
      {-230.0, "-230.0"},
      {-0.00001, "-0.00001"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    json::append_f64(out, c.v);
    EXPECT_EQ(out, c.text);
  }
  std::string s;
  // Tab, line feed and the like use their short escapes, other control characters the four-digit
  // form. Slash, DEL (7f) and UTF-8 bytes pass unchanged.
  json::append_escaped(s, "a\tb\"c\\d\x01\x1f/\x7f\xC3\xA9\b\f\n\r");
  EXPECT_EQ(s, "\"a\\tb\\\"c\\\\d\\u0001\\u001f/\x7f\xC3\xA9\\b\\f\\n\\r\"");
}

// The number rule written plainly with std::to_chars: positional from 1e-5 to 1e15 (".0" on whole
// values), the shortest digits with an exponent outside.
std::string number_by_to_chars(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  const double magnitude = std::fabs(v);
  if (magnitude >= 1e-5 && magnitude < 1e15) {
    // Without a precision to_chars gives the fewest digits that read back to the same double. It
    // writes no terminating zero, so the string ends at the returned pointer. Whole values come
    // without a point and get .0 added: 100 becomes 100.0.
    std::string text(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
    return text.find('.') == std::string::npos ? text + ".0" : text;
  }
  // The sign is set aside here and the rest works on the magnitude; signbit is used because -0.0 <
  // 0 is false.
  std::string out = std::signbit(v) ? "-" : "";
  if (magnitude == 0.0) return out + "0.0";
  const std::string sci(
      buf, std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific).ptr);
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // stoi accepts a plus sign and drops the padding zero of a two-digit exponent: 1.5e-07 leaves
  // the digits 15 and the exponent -7, and is put together again below as 1.5e-7.
  const int e = std::stoi(sci.substr(e_at + 1));
  if (e >= -5 && e <= 15) {
    if (e < 0) return out + "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + digits;
    // Exponent e puts e + 1 digits before the point. For 1e15 that is 16 with one digit at hand,
    // so fifteen zeros follow; 1234567890123456.5 has 17 digits and the point goes after the
    // sixteenth.
    const auto whole = static_cast<std::size_t>(e + 1);
    if (whole < digits.size()) return out + digits.substr(0, whole) + "." + digits.substr(whole);
    return out + digits + std::string(whole - digits.size(), '0') + ".0";
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + (e < 0 ? "e-" : "e+") + std::to_string(e < 0 ? -e : e);
}

// Every road of the writer's number formatting against the plain rule: random bit patterns over
// the whole range, coordinates as receivers and sums make them, and decimals of a few places
// (their short road) up to and beyond 2^31.
TEST(TrackWrite, NumbersMatchTheShortestRoundTripEverywhere) {
  std::mt19937_64 random(20261216);
  std::vector<double> values;
  for (int i = 0; i < 300'000; ++i) {
    // The 64 random bits are taken as a double as they are, so infinities and NaN can turn up too;
    // both sides must write null for them.
    const uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 300'000; ++i) {
    values.push_back(unit(random) * 180.0 - 90.0);
    // The cast to a signed type comes before the subtraction, since unsigned values below
    // 54,000,000 would wrap. The result runs from -90 to just under 90 degrees in steps of
    // 1/600,000.
    values.push_back(
        static_cast<double>(static_cast<int64_t>(random() % 108'000'000) - 54'000'000) /
        600'000.0);  // AIS: ten-thousandths of a minute
    values.push_back(48.0 + static_cast<double>(i % 120) * 0.0013 -
                     static_cast<double>(i) * 0.00007);
    const double places[] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
    // Even rounds keep the whole part below 1,000 and odd ones let it reach 2^32 - 1. The divisor
    // changes in a cycle of five, so each divisor meets both ranges.
    const auto whole = static_cast<double>(random() % (i % 2 == 0 ? 1'000 : 4'294'967'296ULL));
    values.push_back(whole + static_cast<double>(random() % 10'000) / places[i % 5]);
    // Steps of 1e-9 from 0 to 0.000999999 lie on both sides of 1e-5, where the written form
    // changes.
    values.push_back(static_cast<double>(random() % 1'000'000) * 1e-9);
  }
  for (double edge : {2147483648.0, 2147483647.999, 1e15, 1e-5, 0.001, 0.0005}) {
    values.push_back(edge);
    values.push_back(std::nextafter(edge, 0.0));
    values.push_back(std::nextafter(edge, 1e300));
  }
  int mismatches = 0;
  for (double v : values) {
    for (double signed_v : {v, -v}) {
      std::string out;
      json::append_f64(out, signed_v);
      const std::string expected = number_by_to_chars(signed_v);
      // Counting goes on past the tenth mismatch but printing stops, which keeps a broad failure
      // readable among some 3.6 million checks. The hexfloat form shows the exact value.
      if (out != expected && ++mismatches <= 10) {
        ADD_FAILURE() << std::hexfloat << signed_v << ": " << out << " instead of " << expected;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(TrackRead, NumbersAtTheEdgesOfTheRange) {
  struct Case {
    const char* text;
    double latitude;
  };
  // Too small is not an error, but too large is: 1e-400 becomes zero with its sign kept, while
  // 1.8e308, past the largest double, is refused below. 4.9e-324 rounds to the smallest double
  // above zero.
  const std::vector<Case> cases = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"4.9e-324", 5e-324},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"48.123456789012345678901234567890", 48.123456789012345},
      {"0.1E+1", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_position(std::string(R"({"latitude":)") + c.text +
                              R"(,"longitude":0,"timestamp":"2025-03-01T12:00:00Z"})");
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(read->latitude, c.latitude);
    // -0.0 and 0.0 compare equal, so the sign needs its own check.
    EXPECT_EQ(std::signbit(read->latitude), std::signbit(c.latitude));
  }
  auto too_large = read_position(R"({"latitude":1.8e308,"longitude":0,"timestamp":"x"})");
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().text, "number out of range");
}

// Numbers of up to 19 digits without exponent take a shorter road than the others: each must read
// as the general reader (and strtod, for floating point) reads it, kind included.
TEST(TrackRead, ShortNumbersReadAsAnyOther) {
  using Kind = json::Value::Kind;
  struct Case {
    const char* text;
    Kind kind;
  };
  // The kind follows from the text. Unsigned integers reach 18446744073709551615 and negative ones
  // -9223372036854775808; one step beyond either gives a double. -0 is a double as well, since an
  // integer cannot hold its sign, and so are the texts with a point or an exponent, 1.5e3
  // included.
  const std::vector<Case> cases = {
      {"0", Kind::u64},
      {"7", Kind::u64},
      {"9999999999999999999", Kind::u64},
      {"18446744073709551615", Kind::u64},
      {"18446744073709551616", Kind::f64},
      {"-1", Kind::i64},
      {"-9223372036854775808", Kind::i64},
      {"-9223372036854775809", Kind::f64},
      {"-0", Kind::f64},
      {"0.0", Kind::f64},
      {"-0.0", Kind::f64},
      {"48.0013", Kind::f64},
      {"-4.50007", Kind::f64},
      {"0.1", Kind::f64},
      {"2.675", Kind::f64},
      {"900719925474099.2", Kind::f64},  // digits 2^53
      {"900719925474099.3", Kind::f64},  // 2^53 + 1
      {"0.000000000000000001", Kind::f64},
      {"1.000000000000000001", Kind::f64},
      {"0.1234567890123456789", Kind::f64},
      {"1.5e3", Kind::f64},
  };
  auto check = [](const std::string& text, Kind kind) {
    SCOPED_TRACE(text);
    // Inside an array the number is followed by a bracket, so it ends at a character and not at
    // the end of the text. The refused texts below are parsed bare to cover that other ending.
    auto v = json::parse_value("[" + text + "]");
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    const json::Value& n = v->items.at(0);
    ASSERT_EQ(n.kind, kind);
    if (kind == Kind::u64) {
      EXPECT_EQ(n.u, std::strtoull(text.c_str(), nullptr, 10));
    } else if (kind == Kind::i64) {
      EXPECT_EQ(n.i, std::strtoll(text.c_str(), nullptr, 10));
    } else {
      const double expected = std::strtod(text.c_str(), nullptr);
      EXPECT_EQ(n.f, expected);
      EXPECT_EQ(std::signbit(n.f), std::signbit(expected));
    }
  };
  for (const auto& c : cases) check(c.text, c.kind);
  // Decimal fractions of every length up to 19 digits.
  std::mt19937_64 random(20250301);
  for (int i = 0; i < 20'000; ++i) {
    // The remainder is taken before the shift, and a shift of 0 to 29 bits spreads the length of
    // the whole part from nine digits down to a single one.
    const auto whole = std::to_string(random() % 1'000'000'000u >> (random() % 30));
    std::string fraction = std::to_string(random());
    fraction.resize(1 + random() % 12, '0');
    check((random() % 2 ? "-" : "") + whole + "." + fraction, Kind::f64);
  }

  // Refusals are the general reader's.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"01", "invalid number"},
      {"-01", "invalid number"},
      {"1.", "EOF while parsing a value"},
      {"1.x", "invalid number"},
      {"-", "EOF while parsing a value"},
      {"-x", "invalid number"},
      {"1.5.5", "trailing characters"},
      {"1e", "EOF while parsing a value"},
  };
  // A text that stops where a digit is due gives an end-of-text error, while a wrong character
  // there is an invalid number: compare 1. with 1.x. In 1.5.5 the number ends validly at 1.5 and
  // the rest is trailing.
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    auto v = json::parse_value(text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().text, error);
  }
}

// Strings are scanned a word at a time: a byte that needs a look (quote, backslash, control
// character, non-ASCII) is found wherever it falls, near the end of the text too.
TEST(TrackRead, StringBytesAtEveryPlace) {
  struct Case {
    std::string raw;
    std::string read;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"\\n", "\n", nullptr},
      {"\\\"", "\"", nullptr},
      {"\\u00e9", "\xC3\xA9", nullptr},
      {"\xC3\xA9", "\xC3\xA9", nullptr},
      {"\xE2\x82\xAC", "\xE2\x82\xAC", nullptr},
      {"\x7F~ ", "\x7F~ ", nullptr},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\x1F", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xFF", "", "invalid unicode code point"},
      {"\xC3(", "", "invalid unicode code point"},
  };
  for (std::size_t at = 0; at < 18; ++at) {
    const std::string head(at, 'a');
    for (const auto& c : cases) {
      // The empty tail puts the closing quote right behind the tested bytes; the ten letters leave
      // more text to scan.
      for (const std::string tail : {"", "bcdefghijk"}) {
        SCOPED_TRACE(::testing::Message() << at << " " << c.raw << " " << tail.size());
        auto s = json::read<std::string>("\"" + head + c.raw + tail + "\"");
        if (c.error == nullptr) {
          ASSERT_TRUE(s.ok()) << s.error().to_string();
          EXPECT_EQ(*s, head + c.read + tail);
        } else {
          ASSERT_FALSE(s.ok());
          EXPECT_EQ(s.error().text, c.error);
          // The opening quote is column 1 and the letters fill the next columns, so the byte
          // stands at + 2: after three letters, column 5. For a broken UTF-8 sequence this is its
          // first byte.
          EXPECT_EQ(s.error().column, at + 2);
        }
      }
    }
    auto open = json::read<std::string>("\"" + head);
    ASSERT_FALSE(open.ok());
    // Without a closing quote the error names the last column read: the quote and three letters
    // give 4.
    EXPECT_EQ(open.error().to_string(),
              "EOF while parsing a string at line 1 column " + std::to_string(at + 1));
  }
}

TEST(TrackWrite, RoundTripGivesIdenticalBytes) {
  Track t = varied_track();
  // The NaN course is written as null and reads back absent; everything else is equal.
  auto from_nan = read_track(track_to_json(t));
  ASSERT_TRUE(from_nan.ok()) << from_nan.error().to_string();
  EXPECT_FALSE(from_nan->position.course_deg);
  // A NaN never equals itself, so the course is removed before the entire record is compared.
  t.position.course_deg.reset();
  EXPECT_EQ(*from_nan, t);

  std::string first = track_to_json(t);
  auto back = read_track(first);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(track_to_json(*back), first);
  // The same text through the stored-row and body readers.
  auto stored = read_track_text(first);
  auto body = read_track_body(first);
  ASSERT_TRUE(stored.ok() && body.ok());
  EXPECT_EQ(*stored, *back);
  EXPECT_EQ(*body, *back);
}

// Writing does not refuse a NaN in a required member, but such a record cannot be read back: it
// becomes null, which latitude does not accept.
TEST(TrackWrite, NanLatitudeIsWrittenNullAndRefusedOnReading) {
  Track t = varied_track();
  t.position.latitude = std::nan("");
  std::string text = track_to_json(t);
  EXPECT_NE(text.find(R"("latitude":null)"), std::string::npos);
  auto back = read_track(text);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().text, "invalid type: null, expected f64");
}

}  // namespace
}  // namespace kestrav
