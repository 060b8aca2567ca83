/*
 * Checks how station records and their lists pass between JSON text and memory, and the exact
 * message each refused input gives. Most tests build their input from one table of raw member
 * values, as an object with members left out or added or as an array. Readers of plain text, of
 * parsed values and of bodies are tried on related input, since they do not agree on every error.
 * The writing tests compare whole output strings, which fixes member order, number form and the
 * handling of absent members.
 */
#include "records/station_json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "records/record_cases.h"
#include "records/station.h"

namespace kestrav {
namespace {

using testing::array_of;
using testing::Case;
using testing::check_cases;
using testing::Members;
using testing::object_of;
using testing::read_held_text;

// Values are raw JSON, so a text value carries its own quotes. The order matters: the array form
// is read by position, and the writer puts out its members in this same order.
const Members kStation = {{"id", R"("CLI-ABC123")"},
                          {"callsign", R"("VEDETTE 1")"},
                          {"status", R"("degraded")"},
                          {"battery_percent", "80"},
                          {"gps_fix", "true"},
                          {"ais_active", "false"},
                          {"last_position", "null"},
                          {"last_seen", R"("2026-03-01T10:00:00Z")"},
                          {"ip_address", R"("10.0.0.7")"}};

// Skip takes member names separated by blanks. A member is changed by skipping it and giving its
// new text in extra; with extra alone it stands twice, which is how the callsign duplicate is
// made.
std::string station(const std::string& skip = "", const std::string& extra = "") {
  return object_of(kStation, skip, extra);
}

// For battery_percent 80.0 and 8e1 are both refused as floating point 80.0, although the value is
// whole and within 0 to 255. The three nullable members may be null or absent, yet a null still
// counts as an occurrence, so a second ip_address after it is a duplicate.
TEST(ClientDeviceRead, MemberRules) {
  // The third value is the expected error, or nullptr for input that must be accepted. With
  // callsign and last_seen both missing, the earlier in member order is named. The text reader
  // wants the closing bracket after nine elements, so a tenth counts as trailing characters.
  const std::vector<Case> cases = {
      {"battery 255", station("battery_percent", R"("battery_percent":255)"), nullptr},
      {"battery 0", station("battery_percent", R"("battery_percent":0)"), nullptr},
      {"battery null", station("battery_percent", R"("battery_percent":null)"), nullptr},
      {"battery absent", station("battery_percent"), nullptr},
      {"battery 256", station("battery_percent", R"("battery_percent":256)"),
       "invalid value: integer `256`, expected u8"},
      {"battery -1", station("battery_percent", R"("battery_percent":-1)"),
       "invalid value: integer `-1`, expected u8"},
      {"battery 80.0", station("battery_percent", R"("battery_percent":80.0)"),
       "invalid type: floating point `80.0`, expected u8"},
      {"battery 8e1", station("battery_percent", R"("battery_percent":8e1)"),
       "invalid type: floating point `80.0`, expected u8"},
      {"battery as string", station("battery_percent", R"("battery_percent":"80")"),
       "invalid type: string \"80\", expected u8"},
      {"status Online", station("status", R"("status":"Online")"),
       "unknown variant `Online`, expected one of `online`, `degraded`, `offline`"},
      {"status busy", station("status", R"("status":"busy")"),
       "unknown variant `busy`, expected one of `online`, `degraded`, `offline`"},
      {"status one-key object", station("status", R"("status":{"offline":null})"), nullptr},
      {"status as number", station("status", R"("status":0)"), "expected value"},
      {"only the six required keys", station("battery_percent last_position ip_address"), nullptr},
      {"unknown keys", station("", R"("firmware":{"v":[1,2]},"firmware":null,"notes":"x")"),
       nullptr},
      {"callsign twice", station("", R"("callsign":"AUTRE")"), "duplicate field `callsign`"},
      {"ip_address null then text", station("ip_address", R"("ip_address":null,"ip_address":"x")"),
       "duplicate field `ip_address`"},
      {"no callsign nor last_seen", station("callsign last_seen"), "missing field `callsign`"},
      {"no id", station("id"), "missing field `id`"},
      {"no ais_active", station("ais_active"), "missing field `ais_active`"},
      {"no last_seen", station("last_seen"), "missing field `last_seen`"},
      {"gps_fix as number", station("gps_fix", R"("gps_fix":1)"),
       "invalid type: integer `1`, expected a boolean"},
      {"gps_fix null", station("gps_fix", R"("gps_fix":null)"),
       "invalid type: null, expected a boolean"},
      {"ip_address as number", station("ip_address", R"("ip_address":10)"),
       "invalid type: integer `10`, expected a string"},
      {"last_position incomplete", station("last_position", R"("last_position":{"latitude":1})"),
       "missing field `longitude`"},
      {"last_seen without zone", station("last_seen", R"("last_seen":"2026-03-01T10:00:00")"),
       "premature end of input"},
      {"empty id and callsign", station("id callsign", R"("id":"","callsign":"")"), nullptr},
      {"string for a station", R"("CLI")",
       "invalid type: string \"CLI\", expected struct ClientDevice"},
      {"array of nine", array_of(kStation, 9), nullptr},
      {"array of eight", array_of(kStation, 8),
       "invalid length 8, expected struct ClientDevice with 9 elements"},
      {"array of three", array_of(kStation, 3),
       "invalid length 3, expected struct ClientDevice with 9 elements"},
      {"array of ten", array_of(kStation, 9).insert(array_of(kStation, 9).size() - 1, ",null"),
       "trailing characters"},
  };
  check_cases(cases, [](const std::string& s) { return read_client_device(s); });
}

// A value parsed beforehand has a known kind and length, so two refusals read differently here: a
// numeric status is named as an integer, and ten elements give a length error instead of trailing
// characters.
TEST(ClientDeviceRead, HeldValueRefusals) {
  const std::vector<Case> cases = {
      {"object form", station(), nullptr},
      {"status as number", station("status", R"("status":0)"),
       "invalid type: integer `0`, expected string or map"},
      {"status with empty-object value", station("status", R"("status":{"online":{}})"), nullptr},
      {"array of ten", array_of(kStation, 9).insert(array_of(kStation, 9).size() - 1, ",null"),
       "invalid length 10, expected 9 elements in sequence"},
      {"array of eight", array_of(kStation, 8),
       "invalid length 8, expected struct ClientDevice with 9 elements"},
      {"battery 256", station("battery_percent", R"("battery_percent":256)"),
       "invalid value: integer `256`, expected u8"},
  };
  check_cases(cases, [](const std::string& s) { return read_held_text<ClientDevice>(s); });
}

TEST(ClientDeviceRead, ValuesAndNullPlaces) {
  // Array elements go by position, so null holds the place of an absent member: here the fourth,
  // seventh and ninth.
  auto d = read_client_device(
      R"(["CLI-1","C","offline",null,false,true,null,"2026-03-01T12:00:00+02:00",null])");
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(d->id, "CLI-1");
  EXPECT_EQ(d->status, ClientStatus::offline);
  EXPECT_FALSE(d->battery_percent || d->last_position || d->ip_address);
  EXPECT_FALSE(d->gps_fix);
  EXPECT_TRUE(d->ais_active);
  // Noon at two hours ahead of UTC is 10:00 UTC: 20513 days of 86400 seconds plus 36000 gives
  // 1772359200.
  EXPECT_EQ(d->last_seen, (UtcTime{1772359200, 0}));

  auto full = read_client_device(station("battery_percent", R"("battery_percent":255)"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->battery_percent, 255);
  EXPECT_EQ(full->status, ClientStatus::degraded);
  EXPECT_EQ(full->ip_address, "10.0.0.7");

  // The body reader also tells where a value was refused; the path stays out of the message text.
  auto body =
      read_client_device_body(station("last_position", R"("last_position":{"latitude":true})"));
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().path, "last_position.latitude");
  EXPECT_EQ(body.error().text, "invalid type: boolean `true`, expected f64");
}

// Absent members are written as null rather than left out, so nine keys come out of the six read.
// The time zone offset is gone too: 12:00 at +02:00 becomes 10:00Z.
TEST(ClientDeviceWrite, AbsentMembersAreNull) {
  // The six required keys only, the time two hours ahead of UTC.
  auto d = read_client_device(station("battery_percent last_position ip_address last_seen",
                                      R"("last_seen":"2026-03-01T12:00:00+02:00")"));
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  std::string out;
  write_client_device(*d, out);
  EXPECT_EQ(
      out,
      R"({"id":"CLI-ABC123","callsign":"VEDETTE 1","status":"degraded","battery_percent":null,"gps_fix":true,"ais_active":false,"last_position":null,"last_seen":"2026-03-01T10:00:00Z","ip_address":null})");
}

TEST(ClientDeviceWrite, FullRecordAndList) {
  ClientDevice d;
  d.id = "CLI-1";
  d.callsign = "Côte \"1\"";
  d.status = ClientStatus::offline;
  d.battery_percent = 255;
  d.gps_fix = true;
  d.ais_active = true;
  // Inside the position an absent member is left out of the text, unlike one of the station
  // itself, which becomes null. A speed of 0.0 is present and is written.
  d.last_position = Position{
      48.38, -4.49, std::nullopt, 0.0, std::nullopt, std::nullopt, {1772359200, 250'000'000}};
  // Fractions of a second are written in groups of three digits, as many as needed: 250,000,000 ns
  // gives .250 and 1,000 ns gives .000001.
  d.last_seen = {1772359200, 1'000};
  // An empty text is present, so it must come out as two quotes and not as null.
  d.ip_address = "";
  std::string out;
  write_client_device(d, out);
  const std::string text =
      R"({"id":"CLI-1","callsign":"Côte \"1\"","status":"offline","battery_percent":255,"gps_fix":true,"ais_active":true,"last_position":{"latitude":48.38,"longitude":-4.49,"speed_knots":0.0,"timestamp":"2026-03-01T10:00:00.250Z"},"last_seen":"2026-03-01T10:00:00.000001Z","ip_address":""})";
  EXPECT_EQ(out, text);

  // A list is the single records joined by commas without blanks, so the text above can be reused.
  // The clone must write the same bytes as its source.
  std::string list;
  write_client_devices({d, clone_client_device(d)}, list);
  EXPECT_EQ(list, "[" + text + "," + text + "]");
  std::string empty;
  write_client_devices({}, empty);
  EXPECT_EQ(empty, "[]");
}

// The first writing is not compared with the source text, which may differ from it: the second
// source lacks three keys that are written as null. What must hold is that the output reads back
// to an equal record, which then writes the same bytes.
TEST(ClientDeviceWrite, RoundTripGivesIdenticalBytes) {
  const std::vector<std::string> texts = {
      station(),
      station("battery_percent last_position ip_address"),
      station(
          "last_position",
          R"("last_position":{"latitude":-0.0,"longitude":179.99999999,"altitude_m":1e-7,"timestamp":"2026-03-01T10:00:00.123456789Z"})"),
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto d = read_client_device(t);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    std::string first;
    write_client_device(*d, first);
    auto back = read_client_device(first);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, *d);
    std::string second;
    write_client_device(*back, second);
    EXPECT_EQ(second, first);
  }
}

TEST(ClientDeviceList, Readers) {
  // One list may mix the object and array forms, and here both elements must give the same record.
  const std::string mixed = "[" + station() + "," + array_of(kStation, 9) + "]";
  auto text = read_client_devices(mixed);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  ASSERT_EQ(text->size(), 2u);
  EXPECT_EQ((*text)[0], (*text)[1]);
  auto held = read_client_devices_buffered(*json::parse_value(mixed));
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(*held, *text);

  const std::vector<Case> cases = {
      {"empty list", "[]", nullptr},
      {"third lacks id", "[" + station() + "," + station() + "," + station("id") + "]",
       "missing field `id`"},
      {"object for a list", station(), "invalid type: map, expected a sequence"},
      {"null for a list", "null", "invalid type: null, expected a sequence"},
      {"bad second element", "[" + station() + ",5]",
       "invalid type: integer `5`, expected struct ClientDevice"},
  };
  // Both list readers share this table, so they have to agree on the messages as well. An error
  // inside one element, such as the missing id of the third, refuses the whole list.
  check_cases(cases, [](const std::string& s) { return read_client_devices(s); });
  check_cases(cases, [](const std::string& s) {
    auto v = json::parse_value(s);
    return read_client_devices_buffered(*v);
  });
}

TEST(ClientStatusRead, NamesAndForms) {
  const std::vector<std::pair<std::string, ClientStatus>> accepted = {
      {R"("online")", ClientStatus::online},
      {R"("degraded")", ClientStatus::degraded},
      {R"("offline")", ClientStatus::offline},
      {R"({"degraded":null})", ClientStatus::degraded}};
  for (const auto& [text, status] : accepted) {
    SCOPED_TRACE(text);
    auto s = read_client_status(text);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(*s, status);
  }
  EXPECT_STREQ(to_string(ClientStatus::offline), "offline");
  // Names are matched exactly: capitals are not folded and a trailing blank is not trimmed, and
  // the message quotes the text as received.
  const std::vector<Case> refused = {
      {"capitals", R"("OFFLINE")",
       "unknown variant `OFFLINE`, expected one of `online`, `degraded`, `offline`"},
      {"trailing blank", R"("online ")",
       "unknown variant `online `, expected one of `online`, `degraded`, `offline`"},
      {"empty", R"("")", "unknown variant ``, expected one of `online`, `degraded`, `offline`"},
  };
  check_cases(refused, [](const std::string& s) { return read_client_status(s); });
}

}  // namespace
}  // namespace kestrav
