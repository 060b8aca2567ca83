/*
 * Checks that chat messages and alerts go to JSON text and back by fixed rules, down to the
 * wording of refusals. Two tables of key and value pairs hold one good message and one good alert;
 * tests derive inputs from them by dropping keys, adding entries, reversing the order or using the
 * array form. Many inputs go both through the reader for text and through the one for an already
 * parsed value, since the two must give equal records for the accepted forms but word some
 * refusals differently.
 */
#include "records/chat_json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "records/chat.h"
#include "records/record_cases.h"

namespace kestrav {
namespace {

using testing::array_of;
using testing::Case;
using testing::check_cases;
using testing::Members;
using testing::object_of;
using testing::read_held_text;

const std::string kPos =
    R"({"latitude":48.38,"longitude":-4.49,"timestamp":"2026-03-01T09:59:00Z"})";

// The order matters, because the array form is read by position: array_of(kMessage, 8) must list
// the fields as the reader expects them. Values are raw JSON, so strings carry their own quotes
// and position_ref is the bare word null.
const Members kMessage = {{"id", R"("M1")"},
                          {"sender_id", R"("CLI-1")"},
                          {"sender_callsign", R"("ALPHA")"},
                          {"channel", R"("general")"},
                          {"text", R"("Bonjour")"},
                          {"position_ref", "null"},
                          {"priority", R"("high")"},
                          {"created_at", R"("2026-03-01T10:00:00Z")"}};

// The message object without position_ref, a few keys left out and entries added.
std::string message(const std::string& skip = "", const std::string& extra = "") {
  // Names to skip are separated by blanks, so "sender_id created_at" drops three keys in all.
  // Leaving position_ref out by default lets a test add its own through extra without making it a
  // duplicate.
  return object_of(kMessage, "position_ref " + skip, extra);
}

// The record that kMessage stands for, with position_ref unset. 1772359200 is 2026-03-01T10:00:00Z
// in seconds since 1970, followed by zero nanoseconds.
ChatMessage expected_message() {
  ChatMessage m;
  m.id = "M1";
  m.sender_id = "CLI-1";
  m.sender_callsign = "ALPHA";
  m.channel = "general";
  m.text = "Bonjour";
  m.priority = ChatPriority::high;
  m.created_at = {1772359200, 0};
  return m;
}

// Key order, surrounding blanks, a null position_ref and unknown keys, even repeated ones, must
// not change the record. Only a known key given twice is refused, as Refusals shows.
TEST(ChatMessageRead, AcceptedFormsGiveTheSameRecord) {
  Members reversed(kMessage.rbegin(), kMessage.rend());
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"declaration order, no position_ref", message()},
      {"reverse order with position_ref null", object_of(reversed)},
      {"unknown keys of any kind, repeated",
       message("", R"("x":{"a":[1,{"b":null}],"c":"d"},"x":[[]],"y":-1.5e3,"z":true)")},
      {"priority as a one-key object", message("priority", R"("priority":{"high":null})")},
      {"array form with null position", array_of(kMessage, 8)},
      {"blanks around", " \n\t" + message() + "\r\n "},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto m = read_chat_message(text);
    // A refusal ends the whole test here, so *m below is reached only when there is a record.
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    EXPECT_EQ(*m, expected_message());
    // The second record is compared with the first, so a difference between the readers shows even
    // where both succeed.
    auto held = read_chat_message_buffered(*json::parse_value(text));
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    EXPECT_EQ(*held, *m);
  }
}

TEST(ChatMessageRead, EmptyTextsPositionAndOffset) {
  // Empty strings are values and not missing fields, so all five texts may be empty. Noon at
  // +02:00 must come out as 10:00 UTC.
  auto m = read_chat_message(
      R"({"id":"","sender_id":"","sender_callsign":"","channel":"","text":"","position_ref":)" +
      kPos + R"(,"priority":"flash","created_at":"2026-03-01T12:00:00+02:00"})");
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m->id, "");
  EXPECT_EQ(m->text, "");
  ASSERT_TRUE(m->position_ref);
  EXPECT_EQ(m->position_ref->latitude, 48.38);
  EXPECT_EQ(m->position_ref->longitude, -4.49);
  EXPECT_EQ(m->priority, ChatPriority::flash);
  EXPECT_EQ(m->created_at, (UtcTime{1772359200, 0}));
}

// Accepted spellings of one instant. The offset is subtracted to reach UTC, so 05:00 at -05:00 and
// 12:00 at +02:00 both give 10:00. The fraction .1 is a tenth of a second, hence 100,000,000
// nanoseconds and not 1.
TEST(ChatMessageRead, TimeForms) {
  const std::vector<std::pair<const char*, UtcTime>> cases = {
      {R"("2026-03-01T10:00:00Z")", {1772359200, 0}},
      {R"("2026-03-01t10:00:00z")", {1772359200, 0}},
      {R"("2026-03-01 10:00:00 UTC")", {1772359200, 0}},
      {R"("2026-03-01T10:00:00utc")", {1772359200, 0}},
      {R"("2026-03-01T05:00:00−05:00")", {1772359200, 0}},  // U+2212 minus sign
      {R"("2026-03-01T12:00:00.1+02:00")", {1772359200, 100'000'000}},
  };
  for (const auto& [text, t] : cases) {
    SCOPED_TRACE(text);
    auto m = read_chat_message(message("created_at", std::string(R"("created_at":)") + text));
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    EXPECT_EQ(m->created_at, t);
  }
}

// With several required fields absent, the first in declaration order is named: without sender_id
// and created_at it is sender_id. A position_ref given twice is a duplicate even when both are
// null, so what counts is that the key was seen and not that a value was set. A priority that is a
// number or null gives only "expected value", while a wrong text field names the type found.
TEST(ChatMessageRead, Refusals) {
  std::string nine = array_of(kMessage, 8);
  // Inserting before the closing bracket makes the array end in ",1]". The text reader takes its
  // eight elements and reports the rest as trailing characters.
  nine.insert(nine.size() - 1, ",1");
  std::string comma = array_of(kMessage, 8);
  comma.insert(comma.size() - 1, ",");
  const std::vector<Case> cases = {
      {"no priority", message("priority"), "missing field `priority`"},
      {"priority in capitals", message("priority", R"("priority":"HIGH")"),
       "unknown variant `HIGH`, expected one of `normal`, `high`, `flash`"},
      {"priority outside the set", message("priority", R"("priority":"critical")"),
       "unknown variant `critical`, expected one of `normal`, `high`, `flash`"},
      {"priority as number", message("priority", R"("priority":2)"), "expected value"},
      {"priority null", message("priority", R"("priority":null)"), "expected value"},
      {"priority object with value", message("priority", R"("priority":{"high":1})"),
       "invalid type: integer `1`, expected unit"},
      {"priority object with {}", message("priority", R"("priority":{"high":{}})"),
       "invalid type: map, expected unit"},
      {"text twice", message("", R"("text":"again")"), "duplicate field `text`"},
      {"position_ref null twice", message("", R"("position_ref":null,"position_ref":null)"),
       "duplicate field `position_ref`"},
      {"no sender_id nor created_at", message("sender_id created_at"), "missing field `sender_id`"},
      {"no created_at", message("created_at"), "missing field `created_at`"},
      {"text null", message("text", R"("text":null)"), "invalid type: null, expected a string"},
      {"text as number", message("text", R"("text":5)"),
       "invalid type: integer `5`, expected a string"},
      {"position_ref incomplete", message("", R"("position_ref":{"latitude":1.0})"),
       "missing field `longitude`"},
      {"position_ref as string", message("", R"("position_ref":"here")"),
       "invalid type: string \"here\", expected struct Position"},
      {"created_at without zone", message("created_at", R"("created_at":"2026-03-01T10:00:00")"),
       "premature end of input"},
      {"created_at as number", message("created_at", R"("created_at":5)"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"string for a message", R"("hello")",
       "invalid type: string \"hello\", expected struct ChatMessage"},
      {"null for a message", "null", "invalid type: null, expected struct ChatMessage"},
      {"array of seven", array_of(kMessage, 7),
       "invalid length 7, expected struct ChatMessage with 8 elements"},
      {"array of five", array_of(kMessage, 5),
       "invalid length 5, expected struct ChatMessage with 8 elements"},
      {"empty array", "[]", "invalid length 0, expected struct ChatMessage with 8 elements"},
      {"array of nine", nine, "trailing characters"},
      {"array with trailing comma", comma, "trailing comma"},
      {"two values", message() + "{}", "trailing characters"},
  };
  check_cases(cases, [](const std::string& s) { return read_chat_message(s); });
}

// In a parsed value the full shape is known, so the wording changes: priority 2 is reported as an
// integer where a string or map was expected, and nine elements are reported by their count. The
// priority {"high":{}} has no refusal text in its row, although the text reader turns the same
// input down.
TEST(ChatMessageRead, HeldValueRefusals) {
  std::string nine = array_of(kMessage, 8);
  nine.insert(nine.size() - 1, ",1");
  const std::vector<Case> cases = {
      {"priority as number", message("priority", R"("priority":2)"),
       "invalid type: integer `2`, expected string or map"},
      {"priority as a list", message("priority", R"("priority":["high"])"),
       "invalid type: sequence, expected string or map"},
      {"priority with empty-object value", message("priority", R"("priority":{"high":{}})"),
       nullptr},
      {"priority map of two keys", message("priority", R"("priority":{"high":null,"flash":null})"),
       "invalid value: map, expected map with a single key"},
      {"priority empty map", message("priority", R"("priority":{})"),
       "invalid value: map, expected map with a single key"},
      {"array of nine", nine, "invalid length 9, expected 8 elements in sequence"},
      {"array of seven", array_of(kMessage, 7),
       "invalid length 7, expected struct ChatMessage with 8 elements"},
      {"missing priority", message("priority"), "missing field `priority`"},
      {"string for a message", R"("hello")",
       "invalid type: string \"hello\", expected struct ChatMessage"},
  };
  check_cases(cases, [](const std::string& s) { return read_held_text<ChatMessage>(s); });
}

TEST(ChatMessageRead, BodyReaderGivesPathAndChecksText) {
  // The error names the dotted path to the nested member. Its kind separates a value of the wrong
  // type, data, from malformed text, syntax.
  auto bad = read_chat_message_body(message("", R"("position_ref":{"latitude":"x"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, json::ErrorKind::data);
  EXPECT_EQ(bad.error().path, "position_ref.latitude");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one, so the string is not valid
  // UTF-8.
  auto utf8 = read_chat_message_body(message("text", "\"text\":\"\xC3\x28\""));
  ASSERT_FALSE(utf8.ok());
  EXPECT_EQ(utf8.error().kind, json::ErrorKind::syntax);
  auto ok = read_chat_message_body(message());
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(*ok, expected_message());
}

// Whole strings are compared, which fixes the key order too. An unset position_ref is left out
// rather than written as null; once set it stands between text and priority. The same holds inside
// the position, where speed_knots is the only one of four options to appear.
TEST(ChatMessageWrite, KeysOrderAndForms) {
  ChatMessage m = expected_message();
  EXPECT_EQ(
      chat_message_to_json(m),
      R"({"id":"M1","sender_id":"CLI-1","sender_callsign":"ALPHA","channel":"general","text":"Bonjour","priority":"high","created_at":"2026-03-01T10:00:00Z"})");
  m.position_ref =
      Position{48.0, -4.5, std::nullopt, 12.0, std::nullopt, std::nullopt, {1772359200, 0}};
  m.priority = ChatPriority::normal;
  // A tenth of a second is written as .100, with three digits, while the full second above has no
  // fraction at all.
  m.created_at = {1772359200, 100'000'000};
  m.text = "Ligne 1\nLigne \"2\" \t é";
  EXPECT_EQ(
      chat_message_to_json(m),
      R"({"id":"M1","sender_id":"CLI-1","sender_callsign":"ALPHA","channel":"general","text":"Ligne 1\nLigne \"2\" \t é","position_ref":{"latitude":48.0,"longitude":-4.5,"speed_knots":12.0,"timestamp":"2026-03-01T10:00:00Z"},"priority":"normal","created_at":"2026-03-01T10:00:00.100Z"})");
}

TEST(ChatMessageWrite, OffsetTimeIsWrittenInUtc) {
  auto m =
      read_chat_message(message("created_at", R"("created_at":"2026-03-01T12:00:00.5+02:00")"));
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  std::string out;
  write_chat_message(*m, out);
  EXPECT_NE(out.find(R"("created_at":"2026-03-01T10:00:00.500Z")"), std::string::npos) << out;
}

// Comparing bytes is stricter than comparing records: -0.0 equals 0.0 as a double, so only the
// text shows a lost sign.
TEST(ChatMessageWrite, RoundTripGivesIdenticalBytes) {
  ChatMessage m = expected_message();
  // The sum 0.1 + 0.2 is 0.30000000000000004 as a double, so writing fewer digits would read back
  // as another number.
  m.position_ref = Position{-0.0, 1e-7, 3.25, std::nullopt, 359.9, 0.1 + 0.2, {1772359200, 1}};
  // The visible text is 20 bytes, counting three for the euro sign. Length 21 also takes in the
  // literal's closing zero byte, so a NUL has to survive the round trip as well.
  m.text = std::string("ctrl \x01 \x1f fin \\ / \xE2\x82\xAC", 21);
  m.priority = ChatPriority::flash;
  m.created_at = {1772359200, 123'456'000};
  for (const auto& msg : {m, expected_message()}) {
    std::string first = chat_message_to_json(msg);
    auto back = read_chat_message(first);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, msg);
    EXPECT_EQ(chat_message_to_json(*back), first);
    auto held = read_chat_message_buffered(*json::parse_value(first));
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(chat_message_to_json(*held), first);
    EXPECT_EQ(chat_message_to_json(clone_chat_message(*back)), first);
  }
}

// write_chat_priority writes the key as well as the value, so it needs an open object and no key
// call before it.
TEST(ChatMessageWrite, PriorityEntry) {
  for (auto [p, name] :
       {std::pair{ChatPriority::normal, "normal"}, std::pair{ChatPriority::high, "high"},
        std::pair{ChatPriority::flash, "flash"}}) {
    SCOPED_TRACE(name);
    std::string first;
    json::Writer w1(first);
    w1.begin_object();
    write_chat_priority(w1, p);
    w1.end_object();
    EXPECT_EQ(first, std::string(R"({"priority":")") + name + "\"}");
    // After an earlier entry the same call must put a comma before its key, which it must not do
    // as the first entry.
    std::string later;
    json::Writer w2(later);
    w2.begin_object();
    w2.key("id");
    w2.string("M1");
    write_chat_priority(w2, p);
    w2.end_object();
    EXPECT_EQ(later, std::string(R"({"id":"M1","priority":")") + name + "\"}");
    EXPECT_STREQ(to_string(p), name);
  }
}

// ---------------------------------------------------------------------------------------------
// Alert

const Members kAlert = {{"id", R"("A1")"},
                        {"level", R"("warning")"},
                        {"title", R"("Coup de vent")"},
                        {"message", R"("Vent 8 Bft")"},
                        {"position", "null"},
                        {"timestamp", R"("2026-03-01T10:00:00Z")"}};

std::string alert(const std::string& skip = "", const std::string& extra = "") {
  return object_of(kAlert, "position " + skip, extra);
}

// The unknown key extra comes twice with different kinds of value and is still ignored. A level
// may be a one-key object holding null, and 11:00 at +01:00 is the same instant as 10:00Z.
TEST(AlertRead, AcceptedFormsGiveTheSameRecord) {
  Members reordered(kAlert.rbegin(), kAlert.rend());
  const std::vector<std::string> texts = {
      alert(),
      object_of(reordered, "", R"("extra":[1,{"x":null}],"extra":"again")"),
      alert("level timestamp",
            R"("level":{"warning":null},"timestamp":"2026-03-01T11:00:00+01:00")"),
      array_of(kAlert, 6),
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto a = read_alert(t);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(a->id, "A1");
    EXPECT_EQ(a->level, AlertLevel::warning);
    EXPECT_EQ(a->title, "Coup de vent");
    EXPECT_EQ(a->message, "Vent 8 Bft");
    EXPECT_FALSE(a->position);
    EXPECT_EQ(a->timestamp, (UtcTime{1772359200, 0}));
    auto held = read_alert_buffered(*json::parse_value(t));
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    EXPECT_EQ(*held, *a);
  }
  auto with_pos = read_alert(alert("", R"("position":)" + kPos));
  ASSERT_TRUE(with_pos.ok()) << with_pos.error().to_string();
  ASSERT_TRUE(with_pos->position);
  EXPECT_EQ(with_pos->position->latitude, 48.38);
}

// Level names are case-sensitive and separate from chat priorities: high is a priority but no
// level, and critical is a level but no priority.
TEST(AlertRead, Refusals) {
  std::string seven = array_of(kAlert, 6);
  seven.insert(seven.size() - 1, ",1");
  const std::vector<Case> cases = {
      {"no level", alert("level"), "missing field `level`"},
      {"level with a capital", alert("level", R"("level":"Warning")"),
       "unknown variant `Warning`, expected one of `info`, `warning`, `critical`"},
      {"level high", alert("level", R"("level":"high")"),
       "unknown variant `high`, expected one of `info`, `warning`, `critical`"},
      {"level as number", alert("level", R"("level":1)"), "expected value"},
      {"position null twice", alert("", R"("position":null,"position":null)"),
       "duplicate field `position`"},
      {"no title nor timestamp", alert("title timestamp"), "missing field `title`"},
      {"no timestamp", alert("timestamp"), "missing field `timestamp`"},
      {"array of five", array_of(kAlert, 5),
       "invalid length 5, expected struct Alert with 6 elements"},
      {"array of seven", seven, "trailing characters"},
      {"string for an alert", R"("alerte")",
       "invalid type: string \"alerte\", expected struct Alert"},
      {"timestamp without zone", alert("timestamp", R"("timestamp":"2026-03-01T10:00:00")"),
       "premature end of input"},
  };
  check_cases(cases, [](const std::string& s) { return read_alert(s); });
}

// Five elements get the same words from both readers, but seven do not: the text reader reports
// trailing characters and this one the count.
TEST(AlertRead, HeldValueRefusals) {
  std::string seven = array_of(kAlert, 6);
  seven.insert(seven.size() - 1, ",1");
  const std::vector<Case> cases = {
      {"level as number", alert("level", R"("level":1)"),
       "invalid type: integer `1`, expected string or map"},
      {"level with empty-object value", alert("level", R"("level":{"critical":{}})"), nullptr},
      {"array of seven", seven, "invalid length 7, expected 6 elements in sequence"},
      {"array of five", array_of(kAlert, 5),
       "invalid length 5, expected struct Alert with 6 elements"},
  };
  check_cases(cases, [](const std::string& s) { return read_held_text<Alert>(s); });
}

TEST(AlertRead, LevelReadersAndFieldIds) {
  struct LevelCase {
    const char* text;
    AlertLevel level;
  };
  for (auto c :
       {LevelCase{R"("info")", AlertLevel::info}, LevelCase{R"("warning")", AlertLevel::warning},
        LevelCase{R"({"critical":null})", AlertLevel::critical}}) {
    SCOPED_TRACE(c.text);
    auto l = read_alert_level(c.text);
    ASSERT_TRUE(l.ok()) << l.error().to_string();
    EXPECT_EQ(*l, c.level);
    auto h = read_alert_level_buffered(*json::parse_value(c.text));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(*h, c.level);
  }
  auto bad = read_alert_level(R"("CRITICAL")");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text,
            "unknown variant `CRITICAL`, expected one of `info`, `warning`, `critical`");
  EXPECT_EQ(bad.error().line, 1u);

  struct IdCase {
    const char* key;
    std::size_t id;
  };
  // Ids 0 to 5 follow the order of the array form, and 6, one past the last, stands for a key that
  // is not a field. The match is exact, so a capital, an added letter, a leading blank or an empty
  // key gives 6.
  for (auto c : {IdCase{"id", 0}, IdCase{"level", 1}, IdCase{"title", 2}, IdCase{"message", 3},
                 IdCase{"position", 4}, IdCase{"timestamp", 5}, IdCase{"Level", 6}, IdCase{"", 6},
                 IdCase{"timestamps", 6}, IdCase{" id", 6}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(alert_field_id(c.key), c.id);
  }
}

}  // namespace
}  // namespace kestrav
