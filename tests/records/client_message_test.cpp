/*
 * Fixes the JSON form of client messages in both directions: an envelope with a type tag and, for
 * every kind but request_sync, a payload. One table of messages with their exact text feeds the
 * write test, and the read test takes the same texts apart and rebuilds them with the keys
 * swapped, as an array, with an extra key and as a parsed value. Key order matters to the reader,
 * since a payload that comes before its tag has to be held until the tag tells how to read it.
 * Further tests cover refusals, nesting depth and reading one message from a longer text.
 */
#include "records/client_message.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/json.h"

namespace kestrav {
namespace {

using CM = ClientMessage;

// 2025-03-01T12:00:00Z
constexpr int64_t kNoon = 1740830400;

// The samples differ only in nanoseconds, which decides how many digits the fraction gets: 0 gives
// none, 120,000,000 gives .120, 1,000 gives .000001 and 1 gives .000000001.
UtcTime at(uint32_t nanos = 0) { return UtcTime::from_unix(kNoon, nanos); }

// Sets two of the optional numbers and leaves the others unset, so the expected text holds
// speed_knots and heading_deg and no further option. A value changed here must be changed in
// write_cases too.
Position sample_position() {
  Position p;
  p.latitude = 48.38;
  p.longitude = -4.49;
  p.speed_knots = 12.5;
  p.heading_deg = 47.0;
  p.timestamp = at(120'000'000);
  return p;
}

// The quotes in the label must be escaped in the text, and the accented letters in the remarks
// must not be. Trail and photos have one element each, so both arrays are seen with content; the
// bare track further down covers them empty.
Track sample_track() {
  Track t;
  t.id = "MAN-1";
  t.track_type = TrackType::manual;
  t.classification = Classification::suspect;
  t.label = "Vedette \"Iroise\"";
  t.mmsi = 227006140;
  t.position = sample_position();
  t.trail = {sample_position()};
  t.remarks = "[DÉSIGNÉE] à suivre";
  t.source_id = "CLI-ABC123";
  t.photos = {{"P1", "CLI-ABC123", at()}};
  t.updated_at = at(1'000);
  return t;
}

// Each point is written as a bare array of two numbers in the order given here, so {-4.5, 48.3}
// becomes [-4.5,48.3].
TacticalZone sample_zone() {
  TacticalZone z;
  z.id = "Z1";
  z.name = "Rade";
  z.zone_type = "exclusion";
  z.shape = ZoneShape::polygon;
  z.color = "#EF4444";
  z.points = {{-4.5, 48.3}, {-4.4, 48.35}, {-4.45, 48.4}};
  z.created_at = at();
  return z;
}

// position_ref is unset, so the send_chat text has no such key, whereas a heartbeat writes its
// absent position as null.
ChatMessage sample_chat() {
  ChatMessage m;
  m.id = "MSG-1";
  m.sender_id = "CLI-ABC123";
  m.sender_callsign = "VIGIE";
  m.channel = "general";
  m.text = "Contact\tà 2 nq\n";
  m.priority = ChatPriority::high;
  m.created_at = at(1);
  return m;
}

// Takes the list by value, so that a call can pass a braced list, and moves it into the message. A
// batch is itself a message and can therefore be an op of another batch.
CM batch(std::vector<CM> ops) { return CM{CM::OfflineBatch{std::move(ops)}}; }

// The pair must hold both ways: writing message gives exactly text, and reading text gives message
// back.
struct WriteCase {
  const char* name;
  CM message;
  std::string text;
};

// Absent options take two forms. Token, battery_percent, since and the position of a heartbeat are
// written as null, while options inside a position, track or chat message are left out. Each text
// must begin with the type and have no blanks between its parts, because split() relies on that
// layout.
std::vector<WriteCase> write_cases() {
  const std::string pos =
      R"({"latitude":48.38,"longitude":-4.49,"speed_knots":12.5,"heading_deg":47.0,)"
      R"("timestamp":"2025-03-01T12:00:00.120Z"})";
  // Doubles keep a decimal or take an exponent: 45.0, 1e+16, and 1e-6 for 0.000001. Battery 255 is
  // the largest value that fits, as 256 is refused on reading. Ops stay in the order given, B
  // before A, with the request_sync between them.
  return {
      {"register without token", CM{CM::Register{"CLI-ABC123", "VIGIE", std::nullopt}},
       R"({"type":"register","payload":{"client_id":"CLI-ABC123","callsign":"VIGIE","token":null}})"},
      {"register with token", CM{CM::Register{"CLI-ABC123", "VIGIE", "t\\k/1"}},
       R"({"type":"register","payload":{"client_id":"CLI-ABC123","callsign":"VIGIE","token":"t\\k/1"}})"},
      {"heartbeat without battery or position",
       CM{CM::Heartbeat{"CLI-ABC123", std::nullopt, true, false, std::nullopt}},
       R"({"type":"heartbeat","payload":{"client_id":"CLI-ABC123","battery_percent":null,)"
       R"("gps_fix":true,"ais_active":false,"position":null}})"},
      {"heartbeat with battery and position",
       CM{CM::Heartbeat{"CLI-ABC123", 255, false, true, sample_position()}},
       R"({"type":"heartbeat","payload":{"client_id":"CLI-ABC123","battery_percent":255,)"
       R"("gps_fix":false,"ais_active":true,"position":)" +
           pos + "}}"},
      {"track_upsert", CM{sample_track()},
       R"({"type":"track_upsert","payload":{"id":"MAN-1","track_type":"manual",)"
       R"("classification":"suspect","label":"Vedette \"Iroise\"","mmsi":227006140,"position":)" +
           pos + R"(,"trail":[)" + pos +
           R"(],"remarks":"[DÉSIGNÉE] à suivre","source_id":"CLI-ABC123",)"
           R"("photos":[{"id":"P1","taken_by":"CLI-ABC123","taken_at":"2025-03-01T12:00:00Z"}],)"
           R"("updated_at":"2025-03-01T12:00:00.000001Z"}})"},
      {"track_delete", CM{CM::TrackDelete{"AIS-227006140"}},
       R"({"type":"track_delete","payload":{"track_id":"AIS-227006140"}})"},
      {"zone_upsert", CM{sample_zone()},
       R"({"type":"zone_upsert","payload":{"id":"Z1","name":"Rade","zone_type":"exclusion",)"
       R"("shape":"polygon","color":"#EF4444","points":[[-4.5,48.3],[-4.4,48.35],[-4.45,48.4]],)"
       R"("created_at":"2025-03-01T12:00:00Z"}})"},
      {"zone_delete", CM{CM::ZoneDelete{"Z1"}}, R"({"type":"zone_delete","payload":{"zone_id":"Z1"}})"},
      {"send_chat", CM{sample_chat()},
       R"({"type":"send_chat","payload":{"id":"MSG-1","sender_id":"CLI-ABC123",)"
       R"("sender_callsign":"VIGIE","channel":"general","text":"Contact\tà 2 nq\n",)"
       R"("priority":"high","created_at":"2025-03-01T12:00:00.000000001Z"}})"},
      {"request_sync", CM{CM::RequestSync{}}, R"({"type":"request_sync"})"},
      {"set_viewport", CM{CM::SetViewport{45.0, -4.5, 1e16, 0.000001}},
       R"({"type":"set_viewport","payload":{"min_lat":45.0,"min_lon":-4.5,"max_lat":1e+16,"max_lon":1e-6}})"},
      {"sync_since without time", CM{CM::SyncSince{std::nullopt}},
       R"({"type":"sync_since","payload":{"since":null}})"},
      {"sync_since with time", CM{CM::SyncSince{at(120'000'000)}},
       R"({"type":"sync_since","payload":{"since":"2025-03-01T12:00:00.120Z"}})"},
      {"offline_batch empty", batch({}), R"({"type":"offline_batch","payload":{"ops":[]}})"},
      {"offline_batch in order",
       batch({CM{CM::TrackDelete{"B"}}, CM{CM::RequestSync{}}, CM{CM::TrackDelete{"A"}}}),
       R"({"type":"offline_batch","payload":{"ops":[{"type":"track_delete","payload":{"track_id":"B"}},)"
       R"({"type":"request_sync"},{"type":"track_delete","payload":{"track_id":"A"}}]}})"},
  };
}

// The content and tag of a message written with "type" first, to rebuild it in the other forms.
struct Parts {
  std::string tag;
  std::string payload;  // empty for request_sync
};

// Works by character position and not as a JSON parser, so it fits only the writer's own layout:
// type first, no blanks, no escapes in the tag.
Parts split(const std::string& text) {
  const std::string head = R"({"type":")";
  // The head is 9 characters long. In {"type":"zone_delete","payload":{"zone_id":"Z1"}} the tag
  // therefore starts at 9 and its closing quote is found at 20.
  std::size_t tag_end = text.find('"', head.size());
  Parts p{text.substr(head.size(), tag_end - head.size()), ""};
  const std::string payload_key = R"(,"payload":)";
  // After the tag of request_sync only the closing brace is left, so the comparison fails and
  // payload stays empty. The tests take an empty payload as the sign that the key is absent.
  if (text.compare(tag_end + 1, payload_key.size(), payload_key) == 0) {
    std::size_t start = tag_end + 1 + payload_key.size();
    // The last 1 taken off is the envelope's own closing brace. In the zone_delete example the
    // payload starts at 32 of 49 characters, and 49 - 32 - 1 gives the 16 characters of
    // {"zone_id":"Z1"}.
    p.payload = text.substr(start, text.size() - start - 1);
  }
  return p;
}

TEST(ClientMessageWrite, EachKindHasItsExactText) {
  for (const auto& c : write_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_client_message(c.message), c.text);
    // Holds in both directions: request_sync has no payload key, and no other kind may lack one.
    EXPECT_EQ(c.message.kind() == ClientMessageKind::RequestSync, split(c.text).payload.empty());
  }
}

TEST(ClientMessageWrite, TrackUpsertPayloadIsTheTrackText) {
  Track t = sample_track();
  std::string track_text;
  write_track(t, track_text);
  // The payload must match the output of write_track byte for byte, so the envelope may neither
  // reformat the track nor add keys to it.
  EXPECT_EQ(write_client_message(CM{t}), R"({"type":"track_upsert","payload":)" + track_text + "}");

  // A bare track: options left out, the empty trail written, the empty photo list left out.
  Track bare;
  // Fields not set here show their defaults in the expected text: manual, unknown, and 0.0 for
  // both coordinates.
  bare.id = "T";
  bare.label = "";
  bare.source_id = "S";
  bare.position.timestamp = at();
  bare.updated_at = at();
  std::string bare_text = write_client_message(CM{bare});
  EXPECT_EQ(bare_text,
            R"({"type":"track_upsert","payload":{"id":"T","track_type":"manual","classification":)"
            R"("unknown","label":"","position":{"latitude":0.0,"longitude":0.0,"timestamp":)"
            R"("2025-03-01T12:00:00Z"},"trail":[],"source_id":"S","updated_at":"2025-03-01T12:00:00Z"}})");
}

TEST(ClientMessageWrite, NonFiniteNumbersAreNull) {
  // JSON has no form for NaN or the infinities, so each becomes null. Negative zero is an ordinary
  // finite number and keeps its sign.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(write_client_message((CM{CM::SetViewport{nan, inf, -inf, -0.0}})),
            R"({"type":"set_viewport","payload":{"min_lat":null,"min_lon":null,"max_lat":null,"max_lon":-0.0}})");

  // Written as null, a required bound no longer reads: the outbox skips such a row.
  auto back = read_client_message(write_client_message(CM{CM::SetViewport{nan, 0, 0, 0}}));
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().text, "invalid type: null, expected f64");

  // An optional number written as null reads back as none.
  Position p = sample_position();
  // NaN is not equal even to itself, so the test looks at this one field after the round trip
  // instead of comparing whole messages.
  p.altitude_m = nan;
  auto hb = read_client_message(write_client_message(CM{CM::Heartbeat{"C", 1, true, true, p}}));
  ASSERT_TRUE(hb.ok()) << hb.error().to_string();
  EXPECT_FALSE(std::get<CM::Heartbeat>(hb->content).position->altitude_m.has_value());
}

TEST(ClientMessageRead, EveryKindReadsBackInEachForm) {
  for (const auto& c : write_cases()) {
    SCOPED_TRACE(c.name);
    Parts p = split(c.text);
    // The rebuilt forms need something in the payload's place. For request_sync that is null,
    // which the reader takes as no content.
    std::string payload = p.payload.empty() ? "null" : p.payload;
    // The forms with the payload first make the reader hold it until the tag is known. The array
    // form goes by place, tag and then content. The form with blanks gives the tag as a one-key
    // object and puts a nested "type" inside the unknown key x, which must not be taken for the
    // envelope's own.
    const std::vector<std::pair<const char*, std::string>> forms = {
        {"type first", c.text},
        {"payload first", R"({"payload":)" + payload + R"(,"type":")" + p.tag + R"("})"},
        {"array", R"([")" + p.tag + R"(",)" + payload + "]"},
        {"blanks and an extra key",
         " \n{ \"x\" : [1,{\"type\":0}] , \"type\" : {\"" + p.tag + "\":null} , \"payload\" : " +
             payload + " , \"y\":null }\n"},
        {"payload first in a buffered value", ""},
    };
    for (const auto& [form, text] : forms) {
      SCOPED_TRACE(form);
      // Starts as a default message only so that both branches below can assign to it.
      Result<CM, json::JsonError> r = CM{};
      // An empty text marks the last form, which is parsed into a value first and then read by the
      // buffered reader.
      if (text.empty()) {
        auto held = json::parse_value(R"({"payload":)" + payload + R"(,"type":")" + p.tag + R"("})");
        ASSERT_TRUE(held.ok()) << held.error().to_string();
        r = read_client_message_buffered(*held);
      } else {
        r = read_client_message(text);
      }
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, c.message);
    }
  }
}

TEST(ClientMessageRead, OptionalFieldsAndValues) {
  struct Case {
    const char* name;
    std::string text;
    CM expected;
  };
  const std::vector<Case> cases = {
      {"register without token key", R"({"type":"register","payload":{"client_id":"C","callsign":"V"}})",
       CM{CM::Register{"C", "V", std::nullopt}}},
      {"heartbeat with neither battery nor position",
       R"({"type":"heartbeat","payload":{"ais_active":true,"gps_fix":false,"client_id":"C"}})",
       CM{CM::Heartbeat{"C", std::nullopt, false, true, std::nullopt}}},
      {"battery 0", R"({"type":"heartbeat","payload":{"client_id":"C","battery_percent":0,"gps_fix":true,"ais_active":true}})",
       CM{CM::Heartbeat{"C", 0, true, true, std::nullopt}}},
      {"sync_since without since", R"({"type":"sync_since","payload":{}})", CM{CM::SyncSince{}}},
      {"sync_since with offset", R"({"type":"sync_since","payload":{"since":"2025-03-01T14:00:00.12+02:00"}})",
       CM{CM::SyncSince{at(120'000'000)}}},
      {"viewport integers widened", R"({"type":"set_viewport","payload":{"min_lat":45,"min_lon":-4,"max_lat":46,"max_lon":-3}})",
       CM{CM::SetViewport{45.0, -4.0, 46.0, -3.0}}},
      {"request_sync with null payload", R"({"type":"request_sync","payload":null})", CM{CM::RequestSync{}}},
      {"request_sync payload first", R"({"payload":null,"type":"request_sync"})", CM{CM::RequestSync{}}},
      {"escaped keys and tag", R"({"\u0074ype":"track_\u0064elete","p\u0061yload":{"track_i\u0064":"A"}})",
       CM{CM::TrackDelete{"A"}}},
      {"ops in every form",
       R"({"type":"offline_batch","payload":{"ops":[["track_delete",{"track_id":"1"}],)"
       R"({"payload":{"track_id":"2"},"type":"track_delete"},{"type":"request_sync","payload":null}]}})",
       batch({CM{CM::TrackDelete{"1"}}, CM{CM::TrackDelete{"2"}}, CM{CM::RequestSync{}}})},
      {"batch within a held batch",
       R"({"payload":{"ops":[{"payload":{"ops":[{"payload":{"zone_id":"Z"},"type":"zone_delete"}]},"type":"offline_batch"}]},"type":"offline_batch"})",
       batch({batch({CM{CM::ZoneDelete{"Z"}}})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_client_message(c.text);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, c.expected);
  }
}

// A whole record such as a track may be an array even inside an envelope, while payloads with
// named fields refuse one, as the register and set_viewport rows in Refusals show.
TEST(ClientMessageRead, TrackUpsertTakesTheTrackArrayForm) {
  // In the array form an absent option needs its own null to keep later elements in place: two
  // coordinates, four nulls and the time make seven elements here.
  const std::string pos = R"([48.0,-4.0,null,null,null,null,"2025-03-01T12:00:00Z"])";
  const std::string track = R"(["T1","ais","neutral","L",null,227006140,null,)" + pos +
                            R"(,[],null,null,null,"CLI-1",null,null,[],"2025-03-01T12:00:00Z"])";
  // Three envelopes around the same track: type first, payload first and array. The second one
  // makes the reader take the track array from a held value.
  for (const std::string& text :
       {R"({"type":"track_upsert","payload":)" + track + "}",
        R"({"payload":)" + track + R"(,"type":"track_upsert"})", R"(["track_upsert",)" + track + "]"}) {
    SCOPED_TRACE(text);
    auto r = read_client_message(text);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const Track& t = std::get<Track>(r->content);
    EXPECT_EQ(t.id, "T1");
    EXPECT_EQ(t.mmsi, 227006140u);
    EXPECT_EQ(t.track_type, TrackType::ais);
  }
}

// The error is compared in full but without line and column, which the test checks on their own.
struct RefusalCase {
  const char* name;
  std::string text;
  const char* error;
};

// The refused tag is quoted as given, followed by the eleven kinds. A new kind changes this text
// and also the row for a bad op in a held batch, which spells the same list out again for nope.
constexpr const char* kUnknownKind =
    "unknown variant `Register`, expected one of `register`, `heartbeat`, `track_upsert`, "
    "`track_delete`, `zone_upsert`, `zone_delete`, `send_chat`, `request_sync`, `set_viewport`, "
    "`sync_since`, `offline_batch`";

// Many mistakes appear with the type first and again with the payload first, because a held
// payload is read by another path and must still be refused. A second payload is a duplicate even
// before any tag is known.
TEST(ClientMessageRead, Refusals) {
  // Stops after a comma with the payload still open, so that a row can add one more entry. The
  // required fields are already in place, and none of them can be reported missing instead of the
  // mistake under test.
  const std::string hb_head = R"({"type":"heartbeat","payload":{"client_id":"C","gps_fix":true,"ais_active":true,)";
  // For the battery, 256 and -1 are integers out of range, hence "invalid value", while 50.5 and
  // 5e1 have the wrong type: an exponent makes a number floating point even when it is whole, and
  // 5e1 is shown as 50.0. A tag of the wrong type gives "expected value" in an object but
  // "expected variant identifier" as the first element of an array. With several fields absent,
  // the first declared is named, so client_id comes before callsign.
  const std::vector<RefusalCase> cases = {
      // Envelope
      {"null", "null", "invalid type: null, expected adjacently tagged enum ClientMessage"},
      {"string", R"("register")", "invalid type: string \"register\", expected adjacently tagged enum ClientMessage"},
      {"integer", "5", "invalid type: integer `5`, expected adjacently tagged enum ClientMessage"},
      {"boolean", "true", "invalid type: boolean `true`, expected adjacently tagged enum ClientMessage"},
      {"empty object", "{}", "missing field `type`"},
      {"only other keys", R"({"kind":"register"})", "missing field `type`"},
      {"payload without type", R"({"payload":{"track_id":"a"}})", "missing field `type`"},
      {"no payload", R"({"type":"track_delete"})", "missing field `payload`"},
      {"tag case differs", R"({"type":"Register","payload":{}})", kUnknownKind},
      {"tag case differs in array", R"(["Register",{}])", kUnknownKind},
      {"type twice", R"({"type":"request_sync","type":"request_sync"})", "duplicate field `type`"},
      {"type twice around payload",
       R"({"type":"track_delete","payload":{"track_id":"a"},"type":"track_delete"})", "duplicate field `type`"},
      {"type again after held payload", R"({"payload":null,"type":"request_sync","type":"request_sync"})",
       "duplicate field `type`"},
      {"payload twice before type", R"({"payload":null,"payload":null})", "duplicate field `payload`"},
      {"payload twice around type", R"({"payload":null,"type":"request_sync","payload":null})",
       "duplicate field `payload`"},
      {"payload twice after type", R"({"type":"request_sync","payload":null,"payload":null})",
       "duplicate field `payload`"},
      {"tag object with a value", R"({"type":{"register":1},"payload":{}})", "invalid type: integer `1`, expected unit"},
      {"tag empty object", R"({"type":{},"payload":{}})", "expected value"},
      {"tag object with two keys", R"({"type":{"request_sync":null,"x":null}})", "expected value"},
      {"tag number", R"({"type":5})", "expected value"},
      {"array empty", "[]", "invalid length 0, expected adjacently tagged enum ClientMessage"},
      {"array without content", R"(["request_sync"])", "invalid length 1, expected adjacently tagged enum ClientMessage"},
      {"array tag not a string", R"([5,null])", "invalid type: integer `5`, expected variant identifier"},
      {"array tag object", R"([{"request_sync":null},null])", "invalid type: map, expected variant identifier"},
      {"array third element", R"(["request_sync",null,1])", "trailing characters"},
      {"text after the envelope", R"({"type":"request_sync"} {})", "trailing characters"},
      {"not JSON", R"({"type":"request_sync")", "EOF while parsing an object"},
      // request_sync content
      {"request_sync empty object", R"({"type":"request_sync","payload":{}})",
       "invalid type: map, expected unit variant ClientMessage::RequestSync"},
      {"request_sync empty object held", R"({"payload":{},"type":"request_sync"})",
       "invalid type: map, expected unit variant ClientMessage::RequestSync"},
      {"request_sync false in array", R"(["request_sync",false])",
       "invalid type: boolean `false`, expected unit variant ClientMessage::RequestSync"},
      // Named fields
      {"register as array", R"({"type":"register","payload":["C","V",null]})",
       "invalid type: sequence, expected struct variant ClientMessage::Register"},
      {"register as array held", R"({"payload":["C","V",null],"type":"register"})",
       "invalid type: sequence, expected struct variant ClientMessage::Register"},
      {"heartbeat null", R"({"type":"heartbeat","payload":null})",
       "invalid type: null, expected struct variant ClientMessage::Heartbeat"},
      {"track_delete string", R"(["track_delete","T1"])",
       "invalid type: string \"T1\", expected struct variant ClientMessage::TrackDelete"},
      {"zone_delete number", R"({"type":"zone_delete","payload":1})",
       "invalid type: integer `1`, expected struct variant ClientMessage::ZoneDelete"},
      {"set_viewport array", R"({"type":"set_viewport","payload":[1,2,3,4]})",
       "invalid type: sequence, expected struct variant ClientMessage::SetViewport"},
      {"sync_since null", R"({"type":"sync_since","payload":null})",
       "invalid type: null, expected struct variant ClientMessage::SyncSince"},
      {"offline_batch array", R"({"type":"offline_batch","payload":[]})",
       "invalid type: sequence, expected struct variant ClientMessage::OfflineBatch"},
      {"register without callsign", R"({"type":"register","payload":{"client_id":"C"}})", "missing field `callsign`"},
      {"register without client_id and callsign", R"({"type":"register","payload":{"token":"t"}})",
       "missing field `client_id`"},
      {"register key twice", R"({"type":"register","payload":{"client_id":"C","client_id":"D","callsign":"V"}})",
       "duplicate field `client_id`"},
      {"register key twice held", R"({"payload":{"client_id":"C","client_id":"D","callsign":"V"},"type":"register"})",
       "duplicate field `client_id`"},
      {"token not a string", R"({"type":"register","payload":{"client_id":"C","callsign":"V","token":5}})",
       "invalid type: integer `5`, expected a string"},
      {"heartbeat without gps_fix", R"({"type":"heartbeat","payload":{"client_id":"C","ais_active":true}})",
       "missing field `gps_fix`"},
      {"gps_fix text", R"({"type":"heartbeat","payload":{"client_id":"C","gps_fix":"yes","ais_active":true}})",
       "invalid type: string \"yes\", expected a boolean"},
      {"battery 256", hb_head + R"("battery_percent":256}})", "invalid value: integer `256`, expected u8"},
      {"battery -1", hb_head + R"("battery_percent":-1}})", "invalid value: integer `-1`, expected u8"},
      {"battery fraction", hb_head + R"("battery_percent":50.5}})", "invalid type: floating point `50.5`, expected u8"},
      {"battery exponent", hb_head + R"("battery_percent":5e1}})", "invalid type: floating point `50.0`, expected u8"},
      {"position without timestamp", hb_head + R"("position":{"latitude":1,"longitude":2}})",
       "missing field `timestamp`"},
      {"viewport bound null", R"({"type":"set_viewport","payload":{"min_lat":null,"min_lon":0,"max_lat":0,"max_lon":0}})",
       "invalid type: null, expected f64"},
      {"viewport bound text", R"({"type":"set_viewport","payload":{"min_lat":"1","min_lon":0,"max_lat":0,"max_lon":0}})",
       "invalid type: string \"1\", expected f64"},
      {"viewport bound missing", R"({"type":"set_viewport","payload":{"min_lat":1,"min_lon":0,"max_lat":0}})",
       "missing field `max_lon`"},
      {"since a number", R"({"type":"sync_since","payload":{"since":5}})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"since not a date", R"({"type":"sync_since","payload":{"since":"hier"}})", "input contains invalid characters"},
      {"since cut short", R"({"type":"sync_since","payload":{"since":"2025-03-01T12:00"}})", "premature end of input"},
      {"ops missing", R"({"type":"offline_batch","payload":{}})", "missing field `ops`"},
      {"ops an object", R"({"type":"offline_batch","payload":{"ops":{}}})", "invalid type: map, expected a sequence"},
      {"one bad op fails the batch",
       R"({"type":"offline_batch","payload":{"ops":[{"type":"request_sync"},{"type":"track_delete","payload":{}}]}})",
       "missing field `track_id`"},
      {"one bad op in a held batch",
       R"({"payload":{"ops":[{"type":"request_sync"},["nope",null]]},"type":"offline_batch"})",
       "unknown variant `nope`, expected one of `register`, `heartbeat`, `track_upsert`, `track_delete`, "
       "`zone_upsert`, `zone_delete`, `send_chat`, `request_sync`, `set_viewport`, `sync_since`, "
       "`offline_batch`"},
      // Whole records: their own readers' refusals
      {"track without label",
       R"({"type":"track_upsert","payload":{"id":"T","track_type":"ais","classification":"unknown",)"
       R"("position":{"latitude":1,"longitude":2,"timestamp":"2025-03-01T12:00:00Z"},"source_id":"S",)"
       R"("updated_at":"2025-03-01T12:00:00Z"}})",
       "missing field `label`"},
      {"track string", R"({"type":"track_upsert","payload":"T"})", "invalid type: string \"T\", expected struct Track"},
      {"chat without priority",
       R"({"type":"send_chat","payload":{"id":"M","sender_id":"C","sender_callsign":"V","channel":"g",)"
       R"("text":"t","created_at":"2025-03-01T12:00:00Z"}})",
       "missing field `priority`"},
      {"zone bad shape",
       R"({"type":"zone_upsert","payload":{"id":"Z","name":"N","shape":"square","created_at":"2025-03-01T12:00:00Z"}})",
       "unknown variant `square`, expected one of `circle`, `rectangle`, `polygon`"},
      {"zone bad shape held",
       R"({"payload":{"id":"Z","name":"N","shape":7,"created_at":"2025-03-01T12:00:00Z"},"type":"zone_upsert"})",
       "invalid type: integer `7`, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_client_message(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_GE(r.error().line, 1u) << "every refusal carries a position";
  }
}

TEST(ClientMessageRead, RefusalsCarryThePositionReached) {
  auto direct = read_client_message("{\"type\":\"register\",\n\"payload\":{\"client_id\":\"C\"}}");
  ASSERT_FALSE(direct.ok());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix test
  // and leaves the column number open.
  EXPECT_EQ(direct.error().to_string().rfind("missing field `callsign` at line 2 column ", 0), 0u);

  // A held payload is read once the tag is known: the refusal stands at the tag, on line 3.
  auto held = read_client_message("{\"payload\":{\"client_id\":\"C\"},\n\n\"type\":\"register\",\"x\":1}");
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().line, 3u);
  EXPECT_EQ(held.error().text, "missing field `callsign`");
}

// The prefix reader stops after one complete message and accepts whatever follows, where
// read_client_message would report trailing characters. This lets a caller walk through a list of
// messages by itself.
TEST(ClientMessageRead, PrefixLeavesTheRestToTheCaller) {
  const std::string text = R"({"type":"track_delete","payload":{"track_id":"A"}},{"type":"request_sync"})";
  std::size_t end = 0;
  // On success end is the offset just past the message, here 50, which is the comma between the
  // two.
  auto first = read_client_message_prefix(text, end);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(*first, CM{CM::TrackDelete{"A"}});
  ASSERT_LT(end, text.size());
  EXPECT_EQ(text[end], ',');
  // Skipping the comma is left to the caller. The argument using the old end is worked out before
  // the reader sets the new one, and the new value counts from the start of the shortened view,
  // not of text.
  auto second = read_client_message_prefix(std::string_view(text).substr(end + 1), end);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, CM{CM::RequestSync{}});
}

TEST(ClientMessageRead, PayloadByKnownKind) {
  // The kind is given by the caller, so the text is the bare payload without an envelope. The
  // shape rules stay the same: request_sync takes null, and set_viewport refuses an array with the
  // same words as inside an envelope.
  auto r = read_client_payload(ClientMessageKind::Register, R"({"callsign":"V","client_id":"C"})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, (CM{CM::Register{"C", "V", std::nullopt}}));
  auto sync = read_client_payload(ClientMessageKind::RequestSync, "null");
  ASSERT_TRUE(sync.ok());
  EXPECT_EQ(sync->kind(), ClientMessageKind::RequestSync);
  auto bad = read_client_payload(ClientMessageKind::SetViewport, "[1,2,3,4]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "invalid type: sequence, expected struct variant ClientMessage::SetViewport");
  // Kinds have two spellings: the tag form with underscores given here, and the form used in
  // refusals, such as ClientMessage::SetViewport.
  EXPECT_STREQ(to_string(ClientMessageKind::OfflineBatch), "offline_batch");
  EXPECT_STREQ(to_string(ClientMessageKind::Register), "register");
}

// Nested batches: each adds an envelope, its payload object and the ops array.
std::string nested_batches(int batches, const std::string& innermost, bool payload_first) {
  // All openings come first, then the innermost message, then as many closings, so two batches
  // around a message of one level are 3 + 3 + 1 = 7 levels deep.
  std::string text;
  for (int i = 0; i < batches; ++i) {
    text += payload_first ? R"({"payload":{"ops":[)" : R"({"type":"offline_batch","payload":{"ops":[)";
  }
  text += innermost;
  // With the payload first, each tag appears only after its ops array has closed. The outermost
  // type is thus the last thing in the text, and everything before it has to be held.
  for (int i = 0; i < batches; ++i) text += payload_first ? R"(]},"type":"offline_batch"})" : "]}}";
  return text;
}

// The depth must carry over into each op and each held payload. If it started again at every
// batch, no number of batches would reach the limit.
TEST(ClientMessageRead, NestingLimitCountsAcrossBatches) {
  const std::string flat = R"({"type":"request_sync"})";                                  // 1 level
  const std::string two = R"({"type":"track_delete","payload":{"track_id":"a"}})";       // 2 levels
  for (bool payload_first : {false, true}) {
    SCOPED_TRACE(payload_first ? "payload first" : "type first");
    // 42 batches of 3 levels and a message of 1: 127 levels.
    auto deepest = read_client_message(nested_batches(42, flat, payload_first));
    ASSERT_TRUE(deepest.ok()) << deepest.error().to_string();
    // 42 batches of 3 levels and a message of 2 make 128 levels, one more than the deepest
    // accepted text.
    auto too_deep = read_client_message(nested_batches(42, two, payload_first));
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error().text, "recursion limit exceeded");
  }
  // The value of an unknown key is only checked for form and never counted.
  std::string deep_unknown = R"({"type":"request_sync","x":)" + std::string(500, '[') +
                             std::string(500, ']') + "}";
  EXPECT_TRUE(read_client_message(deep_unknown).ok());
}

TEST(ClientMessageRead, APayloadBeforeItsTypeReadsAsOneAfterIt) {
  // Unknown keys inside the payload, nested deep or holding numbers beyond a double, are only
  // checked for form, whichever of "type" and "payload" comes first.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // A complete op with its tag first. In the batch row it lies within a payload that can itself be
  // held, so the unknown key is met one message further in.
  const std::string inner =
      R"({"type":"track_delete","payload":{"track_id":"a","x":)" + deep + "}}";
  struct Case {
    const char* name;
    std::string payload;
    std::string tag;
  };
  // The largest double is about 1.8e308, so neither 1e400 nor -2E+999 could be converted. Under
  // the unknown key x they never need to be, just as the 200 brackets do not count towards the
  // nesting limit.
  const std::vector<Case> cases{
      {"deep unknown key", R"({"track_id":"a","x":)" + deep + "}", "track_delete"},
      {"deep unknown key in an op", R"({"ops":[)" + inner + "]}", "offline_batch"},
      {"number beyond a double", R"({"track_id":"a","x":[1e400,-2E+999]})", "track_delete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto type_first =
        read_client_message(R"({"type":")" + c.tag + R"(","payload":)" + c.payload + "}");
    auto payload_first =
        read_client_message(R"({"payload":)" + c.payload + R"(,"type":")" + c.tag + R"("})");
    ASSERT_TRUE(type_first.ok()) << type_first.error().to_string();
    ASSERT_TRUE(payload_first.ok()) << payload_first.error().to_string();
    // Beyond both being accepted, the two orders must give equal messages.
    EXPECT_EQ(*payload_first, *type_first);
  }
  // Read, such a number is refused in either order.
  for (const char* text : {R"({"type":"set_viewport","payload":{"min_lat":1e400}})",
                           R"({"payload":{"min_lat":1e400},"type":"set_viewport"})"}) {
    SCOPED_TRACE(text);
    auto refused = read_client_message(text);
    ASSERT_FALSE(refused.ok());
    // min_lat is a known key, so its number has to be converted. The other three bounds are absent
    // as well, but the number is what gets reported.
    EXPECT_EQ(refused.error().text, "number out of range");
  }
  // A payload whose syntax is broken is refused before any tag is known.
  auto broken = read_client_message(R"({"payload":{"track_id":},"type":"track_delete"})");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text, "expected value");
}

}  // namespace
}  // namespace kestrav
