/*
 * Checks how read_server_message turns the JSON text of a frame into a ServerMessage or into an
 * exact refusal. Constant JSON fragments are spliced into payloads, and typed() and
 * payload_first() wrap a payload in an envelope with the tag before or after it. That order
 * matters because a payload met before its tag has to be held until the tag says how to read it,
 * so many tests run both orders and compare the outcomes. kinds() supplies one accepted payload
 * per tag and payload_refusals() the refused ones; the later tests cover the envelope itself,
 * error positions, deep nesting, the size limit and the escaping of quoted input.
 */
#include "records/server_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/record_cases.h"

namespace kestrav {
namespace {

using SM = ServerMessage;
using testing::Case;
using testing::check_cases;

// The quotes belong to the value, so this splices into a fragment directly after a colon or comma.
// The constants below are built from one another at start-up in the order they are written, so a
// fragment must stay above those that use it.
const std::string kTime = R"("2025-03-01T12:00:00Z")";
const std::string kPosition = R"({"latitude":48.38,"longitude":-4.49,"timestamp":)" + kTime + "}";
// Leaves out the optional keys, which kTrackArray has to fill in with null or [] because an array
// element is known by its place alone.
const std::string kTrack = R"({"id":"MAN-1","track_type":"manual","classification":"suspect",)"
                           R"("label":"Vedette","mmsi":227006140,"position":)" +
                           kPosition + R"(,"source_id":"CLI-ABC123","updated_at":)" + kTime + "}";
// The same track as kTrack written by position, 17 elements in all, with the nested position still
// an object. The two must keep equal values, since PayloadsCarryTheirValues compares the messages
// read from them.
const std::string kTrackArray = R"(["MAN-1","manual","suspect","Vedette",null,227006140,null,)" +
                                kPosition + R"(,[],null,null,null,"CLI-ABC123",null,null,[],)" +
                                kTime + "]";
const std::string kChat =
    R"({"id":"MSG-1","sender_id":"CLI-1","sender_callsign":"VIGIE",)"
    R"("channel":"general","text":"Bonjour","priority":"high","created_at":)" +
    kTime + "}";
const std::string kZone =
    R"({"id":"Z1","name":"Rade","shape":"circle","created_at":)" + kTime + "}";
const std::string kStationJson = R"({"id":"CLI-2","callsign":"ALPHA","status":"online","gps_fix":true,)"
                             R"("ais_active":false,"last_seen":)" +
                             kTime + "}";
// Gives six keys although the array form of a bubble has seven elements, so it also shows that one
// of them may be left out.
const std::string kBubbleJson = R"({"id":"B1","name":"Iroise","geometry":{"shape":"circle"},)"
                            R"("osc_id":"OSC","created_by":"OSC","created_at":)" +
                            kTime + "}";
// Has no position, which PayloadsCarryTheirValues relies on to see the optional left empty. The
// accented title puts non-ASCII text through the reader.
const std::string kAlertJson = R"({"id":"AL-1","level":"critical","title":"Homme à la mer",)"
                           R"("message":"Position jointe","timestamp":)" +
                           kTime + "}";
const std::string kWelcome =
    R"({"server_version":"2.4.1","session_id":"S1","assigned_callsign":"VIGIE"})";
// Leaves out "zones" on purpose: the key may be absent and then reads as an empty list, whereas an
// explicit null is refused in payload_refusals().
const std::string kSyncState = R"({"tracks":[)" + kTrack + R"(],"clients":[)" + kStationJson +
                               R"(],"recent_messages":[)" + kChat + R"(],"server_time":)" + kTime +
                               "}";
// Omits both "zones" and "removed_zone_ids", which then read as empty. "removed_track_ids" has no
// such default and must be present.
const std::string kSyncDelta = R"({"tracks":[],"removed_track_ids":["T1","T2"],)"
                               R"("recent_messages":[],"server_time":)" +
                               kTime + "}";

// The payload is pasted in unchecked, so a caller can pass malformed JSON or an array as easily as
// an object. typed("error", "{}") gives {"type":"error","payload":{}}.
std::string typed(const std::string& tag, const std::string& payload) {
  return R"({"type":")" + tag + R"(","payload":)" + payload + "}";
}
// Puts the tag last, which makes the reader hold the payload before it knows the kind.
// payload_first("error", "{}") gives {"payload":{},"type":"error"}.
std::string payload_first(const std::string& tag, const std::string& payload) {
  return R"({"payload":)" + payload + R"(,"type":")" + tag + R"("})";
}

// One example payload per kind, in declaration order.
const std::vector<std::pair<std::string, std::string>>& kinds() {
  // The position of a row is compared with the numeric value of its kind, so a new kind must be
  // inserted at the same place here as in the enumeration, not simply appended.
  static const std::vector<std::pair<std::string, std::string>> all = {
      {"welcome", kWelcome},
      {"sync_state", kSyncState},
      {"track_update", kTrack},
      {"track_removed", R"({"track_id":"T1"})"},
      {"zone_update", kZone},
      {"zone_removed", R"({"zone_id":"Z1"})"},
      {"mission_update", R"({"title":"Ronde","scheduled_at":)" + kTime + R"(,"created_at":)" +
                             kTime + R"(,"updated_at":)" + kTime + "}"},
      {"mission_removed", R"({"mission_id":"M1"})"},
      {"bubble_update", kBubbleJson},
      {"bubble_removed", R"({"bubble_id":"B1"})"},
      {"broadcast_chat", kChat},
      {"alert_broadcast", kAlertJson},
      {"client_list_update", "[" + kStationJson + "]"},
      {"unit_connected", R"({"client_id":"CLI-2","callsign":"ALPHA"})"},
      {"sync_delta", kSyncDelta},
      {"error", R"({"code":"E42","message":"Refusé"})"},
  };
  return all;
}

// Uses EXPECT because a gtest ASSERT can't be used in a function that returns a value. After a
// refusal the test goes on with a default message, so later mismatches in the same test may only
// be consequences of this failure.
SM read_ok(const std::string& text) {
  auto r = read_server_message(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << r.error().to_string();
  return r.ok() ? std::move(r).value() : SM{};
}

TEST(ServerMessageTest, EveryKindReadsInEachEnvelopeFormToTheSameMessage) {
  // Counts by index because i is also the expected numeric value of the kind: "welcome" must be 0,
  // "sync_state" 1, and so on.
  for (std::size_t i = 0; i < kinds().size(); ++i) {
    const auto& [tag, payload] = kinds()[i];
    SCOPED_TRACE(tag);
    const SM usual = read_ok(typed(tag, payload));
    EXPECT_EQ(static_cast<std::size_t>(usual.kind()), i);
    EXPECT_STREQ(to_string(usual.kind()), tag.c_str());
    EXPECT_EQ(read_ok(payload_first(tag, payload)), usual);
    // Array form of the envelope: exactly two elements, the tag and then the payload.
    EXPECT_EQ(read_ok("[\"" + tag + "\"," + payload + "]"), usual);
    // The tag may also be written as an object with a single key holding null, as in
    // {"welcome":null}. This holds for the "type" key only; the array form refuses an object as
    // its tag.
    EXPECT_EQ(read_ok(R"({"type":{")" + tag + R"(":null},"payload":)" + payload + "}"), usual);
    // Unknown keys before, between and after the two known ones are skipped whatever their values,
    // and blanks around the envelope are ignored.
    EXPECT_EQ(read_ok(R"( {"id":[1,{"a":null}],"type":")" + tag + R"(","x":"y","payload":)" +
                      payload + ",\"z\":{}}\r\n\t "),
              usual);
  }
}

TEST(ServerMessageTest, PayloadsCarryTheirValues) {
  const SM welcome = read_ok(typed("welcome", kWelcome));
  // std::get throws if the content holds another alternative, so this line checks the chosen type
  // as well as the three strings and their order in the struct.
  EXPECT_EQ(std::get<SM::Welcome>(welcome.content), (SM::Welcome{"2.4.1", "S1", "VIGIE"}));

  const SM state = read_ok(typed("sync_state", kSyncState));
  const auto& s = std::get<SM::SyncState>(state.content);
  // ASSERT rather than EXPECT on the sizes, since indexing an empty vector on the next lines would
  // be undefined behaviour.
  ASSERT_EQ(s.tracks.size(), 1u);
  EXPECT_EQ(s.tracks[0].id, "MAN-1");
  EXPECT_EQ(s.tracks[0].mmsi, 227006140u);
  ASSERT_EQ(s.clients.size(), 1u);
  EXPECT_EQ(s.clients[0].id, "CLI-2");
  ASSERT_EQ(s.recent_messages.size(), 1u);
  EXPECT_EQ(s.recent_messages[0].priority, ChatPriority::high);
  EXPECT_TRUE(s.zones.empty());
  // 1740830400 is 2025-03-01T12:00:00Z in Unix seconds, the instant written in kTime; the two must
  // change together.
  EXPECT_EQ(s.server_time, UtcTime::from_unix(1740830400));

  const SM delta = read_ok(typed("sync_delta", kSyncDelta));
  const auto& d = std::get<SM::SyncDelta>(delta.content);
  EXPECT_EQ(d.removed_track_ids, (std::vector<std::string>{"T1", "T2"}));
  EXPECT_TRUE(d.zones.empty());
  EXPECT_TRUE(d.removed_zone_ids.empty());

  // A record payload in its array form reads like its object form.
  EXPECT_EQ(read_ok(typed("track_update", kTrackArray)), read_ok(typed("track_update", kTrack)));
  const SM alert = read_ok(typed("alert_broadcast", kAlertJson));
  EXPECT_FALSE(std::get<Alert>(alert.content).position.has_value());
  // Keys come in the reverse of the usual order with an unknown one added: fields are matched by
  // name and "extra" is dropped.
  const SM error = read_ok(typed("error", R"({"message":"Refusé","code":"E42","extra":[1]})"));
  EXPECT_EQ(std::get<SM::Error>(error.content), (SM::Error{"E42", "Refusé"}));
  const SM none = read_ok(typed("client_list_update", "[]"));
  EXPECT_TRUE(std::get<std::vector<ClientDevice>>(none.content).empty());
}

TEST(ServerMessageTest, EveryKindNeedsItsPayload) {
  for (const auto& [tag, payload] : kinds()) {
    SCOPED_TRACE(tag);
    // The frame is a complete object such as {"type":"welcome"}, so the refusal comes from the
    // absent key and not from cut-off text. No kind treats a missing payload as an empty one.
    auto r = read_server_message(R"({"type":")" + tag + R"("})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "missing field `payload`");
  }
}

// Lists the accepted tags in the same order as kinds(). The text is compared whole, so adding,
// renaming or moving a kind means editing this string too.
const char* const kUnknownWelcome =
    "unknown variant `Welcome`, expected one of `welcome`, `sync_state`, `track_update`, "
    "`track_removed`, `zone_update`, `zone_removed`, `mission_update`, `mission_removed`, "
    "`bubble_update`, `bubble_removed`, `broadcast_chat`, `alert_broadcast`, "
    "`client_list_update`, `unit_connected`, `sync_delta`, `error`";

// The same refusal whichever of "type" and "payload" comes first.
const std::vector<std::pair<std::string, std::pair<std::string, const char*>>>& payload_refusals() {
  // Each row is a tag, a payload and the refusal text without its position, as the position
  // depends on the key order. Kinds with fields of their own refuse an array payload outright,
  // while record payloads accept one and complain about its length. That length isn't always the
  // number of elements received: bubble arrays of four and of five elements both report 5. When
  // several fields are missing, only one is named, as "{}" for "welcome" shows with
  // `server_version`.
  static const std::vector<std::pair<std::string, std::pair<std::string, const char*>>> all = {
      {"error",
       {R"({"code":500,"message":"x"})", "invalid type: integer `500`, expected a string"}},
      {"sync_state",
       {R"({"tracks":[],"clients":[],"recent_messages":[]})", "missing field `server_time`"}},
      {"sync_state",
       {R"({"tracks":[],"clients":[],"recent_messages":[],"zones":null,"server_time":)" + kTime +
            "}",
        "invalid type: null, expected a sequence"}},
      {"sync_delta",
       {R"({"tracks":[],"recent_messages":[],"server_time":)" + kTime + "}",
        "missing field `removed_track_ids`"}},
      {"welcome", {"{}", "missing field `server_version`"}},
      {"welcome",
       {R"({"session_id":"S","assigned_callsign":"C"})", "missing field `server_version`"}},
      {"welcome", {"null", "invalid type: null, expected struct variant ServerMessage::Welcome"}},
      {"sync_delta",
       {"[]", "invalid type: sequence, expected struct variant ServerMessage::SyncDelta"}},
      {"sync_state",
       {"[]", "invalid type: sequence, expected struct variant ServerMessage::SyncState"}},
      {"track_removed",
       {R"(["T1"])",
        "invalid type: sequence, expected struct variant ServerMessage::TrackRemoved"}},
      {"error",
       {R"("E")", "invalid type: string \"E\", expected struct variant ServerMessage::Error"}},
      {"unit_connected", {R"({"client_id":"C"})", "missing field `callsign`"}},
      {"client_list_update", {"{}", "invalid type: map, expected a sequence"}},
      {"welcome",
       {R"({"server_version":"1","server_version":"2","session_id":"S","assigned_callsign":"C"})",
        "duplicate field `server_version`"}},
      {"mission_update", {R"({"scheduled_at":)" + kTime + "}", "missing field `title`"}},
      {"track_update", {R"({"id":"T"})", "missing field `track_type`"}},
      {"sync_state",
       {R"({"tracks":[)" + kTrack +
            R"(,{"id":"T2"}],"clients":[],"recent_messages":[],"server_time":)" + kTime + "}",
        "missing field `track_type`"}},
      {"sync_delta",
       {R"({"tracks":[],"removed_track_ids":[null],"recent_messages":[],"server_time":)" + kTime +
            "}",
        "invalid type: null, expected a string"}},
      {"sync_delta",
       {R"({"tracks":[],"removed_track_ids":[],"recent_messages":[],"server_time":"hier"})",
        "input contains invalid characters"}},
      {"sync_delta",
       {R"({"tracks":[],"removed_track_ids":[],"recent_messages":[],"server_time":1})",
        "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"}},
      {"bubble_update",
       {R"(["B1","Iroise",{"shape":"circle"},"OSC"])",
        "invalid length 5, expected struct TacticalBubble with 7 elements"}},
      {"bubble_update",
       {R"(["B1","Iroise",{"shape":"circle"},"OSC",[]])",
        "invalid length 5, expected struct TacticalBubble with 7 elements"}},
      {"bubble_update", {R"({"id":"B1"})", "missing field `name`"}},
      {"bubble_update", {"true", "invalid type: boolean `true`, expected struct TacticalBubble"}},
      {"alert_broadcast",
       {R"(["AL-1","info","T","M"])", "invalid length 4, expected struct Alert with 6 elements"}},
      {"alert_broadcast",
       {R"({"id":"A","level":"info","title":"T","message":"M"})", "missing field `timestamp`"}},
      {"alert_broadcast", {"1.5", "invalid type: floating point `1.5`, expected struct Alert"}},
      {"alert_broadcast",
       {R"({"id":"A","level":"grave","title":"T","message":"M","timestamp":)" + kTime + "}",
        "unknown variant `grave`, expected one of `info`, `warning`, `critical`"}},
  };
  return all;
}

TEST(ServerMessageTest, RefusedPayloadsGiveTheSameTextInEitherKeyOrder) {
  for (const auto& [tag, refusal] : payload_refusals()) {
    const auto& [payload, text] = refusal;
    SCOPED_TRACE(tag + " " + payload);
    // Both frames hold the same bytes of payload, so a difference in text can only come from
    // reading it directly or from the held value.
    for (const std::string& frame : {typed(tag, payload), payload_first(tag, payload)}) {
      auto r = read_server_message(frame);
      // Leaves the whole test at the first frame wrongly accepted, because error() is read next;
      // the remaining rows then go unchecked.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, text);
    }
  }
}

TEST(ServerMessageTest, RefusedEnvelopesGiveTheirTexts) {
  // A complete valid frame. Rows that need an extra key at the end cut its last character, the
  // closing brace, and append the key with a new brace.
  const std::string welcome = typed("welcome", kWelcome);
  // Every row here expects a refusal, and check_cases returns at the first input accepted by
  // mistake, so later rows may not have run after a failure. The rows fix which complaint wins: an
  // unknown tag is reported even when a payload was read before it, a repeated key is refused even
  // after both keys have been read, and a bad tag is worded differently in object form ("expected
  // value") and array form ("expected variant identifier").
  check_cases(
      {
          {"empty text", "", "EOF while parsing a value"},
          {"blanks only", " \n", "EOF while parsing a value"},
          {"number", "5",
           "invalid type: integer `5`, expected adjacently tagged enum ServerMessage"},
          {"null", "null", "invalid type: null, expected adjacently tagged enum ServerMessage"},
          {"string", R"("welcome")",
           "invalid type: string \"welcome\", expected adjacently tagged enum ServerMessage"},
          {"empty object", "{}", "missing field `type`"},
          {"payload alone", R"({"payload":{}})", "missing field `type`"},
          {"other keys only", R"({"kind":"welcome"})", "missing field `type`"},
          {"tag in another case", typed("Welcome", kWelcome), kUnknownWelcome},
          {"unknown tag in array form", R"(["Welcome",{}])", kUnknownWelcome},
          {"unknown tag after the payload", payload_first("Welcome", kWelcome), kUnknownWelcome},
          {"type a number", R"({"type":5,"payload":{}})", "expected value"},
          {"type null", R"({"type":null,"payload":{}})", "expected value"},
          {"empty array", "[]", "invalid length 0, expected adjacently tagged enum ServerMessage"},
          {"array with the tag only", R"(["welcome"])",
           "invalid length 1, expected adjacently tagged enum ServerMessage"},
          {"array tag not a string", R"([5,{}])",
           "invalid type: integer `5`, expected variant identifier"},
          {"array tag an object", R"([{"welcome":null},{}])",
           "invalid type: map, expected variant identifier"},
          {"third element", R"(["welcome",)" + kWelcome + ",1]", "trailing characters"},
          {"comma after the payload", R"(["welcome",)" + kWelcome + ",]", "trailing comma"},
          {"type twice", R"({"type":"welcome","type":"welcome","payload":{}})",
           "duplicate field `type`"},
          {"type again after the payload",
           welcome.substr(0, welcome.size() - 1) + R"(,"type":"error"})", "duplicate field `type`"},
          {"payload twice before type", R"({"payload":{},"payload":{},"type":"welcome"})",
           "duplicate field `payload`"},
          {"payload again after both", welcome.substr(0, welcome.size() - 1) + R"(,"payload":1})",
           "duplicate field `payload`"},
          {"text after the envelope", welcome + " x", "trailing characters"},
          {"second envelope", welcome + welcome, "trailing characters"},
          {"unknown value not JSON", R"({"type":"welcome","x":tru,"payload":)" + kWelcome + "}",
           "expected ident"},
          {"unterminated", R"({"type":"welcome","payload":{"server_version":"2)",
           "EOF while parsing a string"},
      },
      read_server_message);
}

// Refusals point where reading stopped; a payload read after its tag is refused where the
// envelope reader stands, just past the "type" value.
TEST(ServerMessageTest, RefusalsCarryTheirPosition) {
  auto usual =
      read_server_message("{\"type\":\"error\",\n\"payload\":{\"code\":500,\"message\":\"x\"}}");
  ASSERT_FALSE(usual.ok());
  EXPECT_EQ(usual.error().to_string(),
            "invalid type: integer `500`, expected a string at line 2 column 21");
  auto held =
      read_server_message("{\"payload\":{\"code\":500,\"message\":\"x\"},\n\"type\":\"error\"}");
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().to_string(),
            "invalid type: integer `500`, expected a string at line 2 column 14");
}

// The five ways in which a payload read before its tag is worded or accepted differently.
TEST(ServerMessageTest, HeldPayloadsDifferOnlyWhereTheHeldReaderDoes) {
  // Replaces the closing bracket with ",1]", turning the 17 elements of kTrackArray into 18.
  const std::string long_track = kTrackArray.substr(0, kTrackArray.size() - 1) + ",1]";
  // One payload with its two outcomes: `usual` when the tag comes first and `held` when the
  // payload does.
  struct Differs {
    const char* name;
    std::string tag;
    std::string payload;
    const char* usual;  // nullptr: accepted
    const char* held;   // nullptr: accepted
  };
  // Reading directly, the array reader stops after 17 elements and finds something left over; the
  // held array is already complete, so its full length of 18 can be reported. In the last row the
  // two orders differ in outcome and not just in wording: {"info":{}} is refused after the tag but
  // accepted when held.
  const std::vector<Differs> cases = {
      {"record array too long", "track_update", long_track, "trailing characters",
       "invalid length 18, expected 17 elements in sequence"},
      {"value set neither string nor object", "alert_broadcast",
       R"({"id":"A","level":5,"title":"T","message":"M","timestamp":)" + kTime + "}",
       "expected value", "invalid type: integer `5`, expected string or map"},
      {"value set object with two keys", "alert_broadcast",
       R"({"id":"A","level":{"info":null,"warning":null},"title":"T","message":"M","timestamp":)" +
           kTime + "}",
       "expected value", "invalid value: map, expected map with a single key"},
      {"value set object holding an empty object", "alert_broadcast",
       R"({"id":"A","level":{"info":{}},"title":"T","message":"M","timestamp":)" + kTime + "}",
       "invalid type: map, expected unit", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pairs each frame with its own expectation so that one loop body serves both orders.
    for (const auto& [frame, expected] : {std::pair{typed(c.tag, c.payload), c.usual},
                                          std::pair{payload_first(c.tag, c.payload), c.held}}) {
      auto r = read_server_message(frame);
      if (expected == nullptr) {
        EXPECT_TRUE(r.ok()) << r.error().to_string();
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text, expected);
      }
    }
  }
}

// nested(2, "1") gives [[1]], and an empty inner text leaves an empty array at the centre, which
// is still valid JSON. Levels must not be negative, as the count is converted to an unsigned size.
std::string nested(int levels, const std::string& inner) {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Values skipped (unknown keys) may nest to any depth, and a payload held before its tag is
// accepted or refused as in the usual order however deep it goes.
TEST(ServerMessageTest, DeepNestingReadsTheSameInBothKeyOrders) {
  // The envelope adds one level of its own, so the frames reach depths of 127, 128 and 5001. The
  // expected text is about the payload being a sequence, so a refusal for depth in either order
  // would fail the test.
  for (int levels : {126, 127, 5000}) {
    SCOPED_TRACE(levels);
    for (const std::string& frame :
         {typed("welcome", nested(levels, "")), payload_first("welcome", nested(levels, ""))}) {
      auto r = read_server_message(frame);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text,
                "invalid type: sequence, expected struct variant ServerMessage::Welcome");
    }
  }
  // The deep value sits under an unknown key inside an otherwise valid payload, so the reader must
  // pass over all 5000 levels and still accept the message.
  const std::string deep_unknown =
      R"({"server_version":"2","session_id":"S","assigned_callsign":"C","x":)" + nested(5000, "1") +
      "}";
  EXPECT_TRUE(read_server_message(typed("welcome", deep_unknown)).ok());
  EXPECT_TRUE(read_server_message(payload_first("welcome", deep_unknown)).ok());
  // Here the deep value belongs to the envelope. substr(1) drops the opening brace of the typed
  // frame so that its keys continue the object begun by {"x":.
  EXPECT_TRUE(read_server_message(R"({"x":)" + nested(5000, "") + "," +
                                  typed("welcome", kWelcome).substr(1))
                  .ok());
  // The brackets are never closed, so this is malformed as well as deep. Only the refusal is
  // checked, not its text.
  EXPECT_FALSE(read_server_message(payload_first("welcome", std::string(5000, '['))).ok());
}

TEST(ServerMessageTest, AnOversizedFrameIsRefusedUnread) {
  std::string frame = typed("welcome", kWelcome);
  // Pads with trailing blanks, which the reader ignores, to reach exactly the limit. The
  // subtraction is unsigned, so the frame must start out shorter than the limit.
  frame.append(kMaxServerMessageBytes - frame.size(), ' ');
  EXPECT_TRUE(read_server_message(frame).ok());
  // One byte more, and still valid JSON, so only the size can cause the refusal: the limit itself
  // is accepted and limit plus one is not.
  frame.push_back(' ');
  auto r = read_server_message(frame);
  ASSERT_FALSE(r.ok());
  // Compares the full to_string(), which shows that this refusal carries no line or column. The
  // figures are written out, so changing the limit means changing both numbers.
  EXPECT_EQ(r.error().to_string(), "message of 16777217 bytes exceeds the limit of 16777216 bytes");
}

// Texts taken from the frame into a refusal keep their control characters escaped.
TEST(ServerMessageTest, RefusalsQuoteReceivedTextEscaped) {
  auto r = read_server_message(R"({"type":"wel\ncome\u001b[31m","payload":{}})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.find('\n'), std::string::npos);
  EXPECT_EQ(r.error().text.find('\x1b'), std::string::npos);
  // Stops just before the decoded newline, so the test requires the tag to be quoted without
  // fixing which escape notation is used.
  EXPECT_TRUE(r.error().text.starts_with("unknown variant `wel")) << r.error().text;
}

}  // namespace
}  // namespace kestrav
