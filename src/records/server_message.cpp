#include "records/server_message.h"

#include <type_traits>
#include <utility>

#include "base/json.h"
#include "records/chat_json.h"
#include "records/mission_json.h"
#include "records/station_json.h"
#include "records/track_json.h"
#include "records/zone_json.h"

namespace kestrav::json {

template <>
struct ValueSet<ServerMessageKind> {
  static constexpr std::array<std::string_view, 16> names = {
      "welcome",        "sync_state",      "track_update",       "track_removed",  "zone_update",
      "zone_removed",   "mission_update",  "mission_removed",    "bubble_update",  "bubble_removed",
      "broadcast_chat", "alert_broadcast", "client_list_update", "unit_connected", "sync_delta",
      "error"};
};

// The kinds with named fields. Each name is the one refusals use ("expected struct variant
// ServerMessage::Welcome"). No field takes null; the lists marked defaulted are empty when absent.

template <>
struct Record<ServerMessage::Welcome> {
  using R = ServerMessage::Welcome;
  static constexpr std::string_view name = "variant ServerMessage::Welcome";
  static constexpr auto fields = std::make_tuple(field("server_version", &R::server_version),
                                                 field("session_id", &R::session_id),
                                                 field("assigned_callsign", &R::assigned_callsign));
};

template <>
struct Record<ServerMessage::SyncState> {
  using R = ServerMessage::SyncState;
  static constexpr std::string_view name = "variant ServerMessage::SyncState";
  static constexpr auto fields =
      std::make_tuple(field("tracks", &R::tracks), field("clients", &R::clients),
                      field("recent_messages", &R::recent_messages),
                      field("zones", &R::zones, defaulted), field("server_time", &R::server_time));
};

template <>
struct Record<ServerMessage::TrackRemoved> {
  using R = ServerMessage::TrackRemoved;
  static constexpr std::string_view name = "variant ServerMessage::TrackRemoved";
  static constexpr auto fields = std::make_tuple(field("track_id", &R::track_id));
};

template <>
struct Record<ServerMessage::ZoneRemoved> {
  using R = ServerMessage::ZoneRemoved;
  static constexpr std::string_view name = "variant ServerMessage::ZoneRemoved";
  static constexpr auto fields = std::make_tuple(field("zone_id", &R::zone_id));
};

template <>
struct Record<ServerMessage::MissionRemoved> {
  using R = ServerMessage::MissionRemoved;
  static constexpr std::string_view name = "variant ServerMessage::MissionRemoved";
  static constexpr auto fields = std::make_tuple(field("mission_id", &R::mission_id));
};

template <>
struct Record<ServerMessage::BubbleRemoved> {
  using R = ServerMessage::BubbleRemoved;
  static constexpr std::string_view name = "variant ServerMessage::BubbleRemoved";
  static constexpr auto fields = std::make_tuple(field("bubble_id", &R::bubble_id));
};

template <>
struct Record<ServerMessage::UnitConnected> {
  using R = ServerMessage::UnitConnected;
  static constexpr std::string_view name = "variant ServerMessage::UnitConnected";
  static constexpr auto fields =
      std::make_tuple(field("client_id", &R::client_id), field("callsign", &R::callsign));
};

template <>
struct Record<ServerMessage::SyncDelta> {
  using R = ServerMessage::SyncDelta;
  static constexpr std::string_view name = "variant ServerMessage::SyncDelta";
  static constexpr auto fields = std::make_tuple(
      field("tracks", &R::tracks), field("removed_track_ids", &R::removed_track_ids),
      field("recent_messages", &R::recent_messages), field("zones", &R::zones, defaulted),
      field("removed_zone_ids", &R::removed_zone_ids, defaulted),
      field("server_time", &R::server_time));
};

template <>
struct Record<ServerMessage::Error> {
  using R = ServerMessage::Error;
  static constexpr std::string_view name = "variant ServerMessage::Error";
  static constexpr auto fields =
      std::make_tuple(field("code", &R::code), field("message", &R::message));
};

namespace {

using Content = ServerMessage::Content;
constexpr std::string_view kEnvelopeExpected = "adjacently tagged enum ServerMessage";

template <class T, class... Kinds>
constexpr bool kOneOf = (std::is_same_v<T, Kinds> || ...);

// The nine kinds with named fields: objects only, their array form being ambiguous to a server.
template <class T>
constexpr bool kNamedKind =
    kOneOf<T, ServerMessage::Welcome, ServerMessage::SyncState, ServerMessage::TrackRemoved,
           ServerMessage::ZoneRemoved, ServerMessage::MissionRemoved, ServerMessage::BubbleRemoved,
           ServerMessage::UnitConnected, ServerMessage::SyncDelta, ServerMessage::Error>;

// A kind with named fields takes only an object; the records (track, zone, mission, bubble, chat
// message, alert) and the station list take their own forms, object or array.
template <class T, class Src>
void read_kind(Src& src, T& out) {
  if constexpr (kNamedKind<T>) {
    if (src.peek() != Token::object) src.fail_invalid_type(record_expected<T>());
    constexpr std::size_t n = std::tuple_size_v<std::remove_cv_t<decltype(Record<T>::fields)>>;
    detail::read_object(src, out, std::make_index_sequence<n>{});
  } else {
    Codec<T>::read(src, out);
  }
}

template <std::size_t I, class Src>
void read_alternative(Src& src, Content& out) {
  std::variant_alternative_t<I, Content> v{};
  read_kind(src, v);
  out.template emplace<I>(std::move(v));
}

template <class Src, std::size_t... I>
void read_content_of(Src& src, std::size_t kind, Content& out, std::index_sequence<I...>) {
  static_cast<void>(((kind == I ? (read_alternative<I>(src, out), true) : false) || ...));
}

// The payload of a kind already known, read where the source stands.
template <class Src>
void read_content(Src& src, ServerMessageKind kind, Content& out) {
  read_content_of(src, static_cast<std::size_t>(kind), out,
                  std::make_index_sequence<std::variant_size_v<Content>>{});
}

// The text of a payload that came before its "type", inside one more array: read from there, its
// levels count from the second, as they do within the envelope.
std::string as_second_level(std::string_view payload_text) {
  std::string wrapped;
  wrapped.reserve(payload_text.size() + 2);
  wrapped += '[';
  wrapped += payload_text;
  wrapped += ']';
  return wrapped;
}

// Reads a payload that came before its "type". It is parsed whole into a held value and read from
// there, as the kind was not known when it went by. Parsing it whole also counts the levels of its
// unknown keys, which the usual order skips without counting: when the parse hits the nesting
// limit, the payload is read from its text as in the usual order instead, so that both orders
// accept the same frames. Either way a refusal takes the position at which the envelope reader
// stands.
void read_held_content(TextSource& src, ServerMessageKind kind, std::string_view payload_text,
                       Content& out) {
  const std::string wrapped = as_second_level(payload_text);
  JsonError error;
  try {
    Value held;
    {
      TextSource parse(wrapped, false);
      parse.begin_array();
      parse.next_element();
      Codec<Value>::read(parse, held);
    }
    HeldSource source(held);
    read_content(source, kind, out);
    return;
  } catch (ReadFailure& f) {
    error = std::move(f.error);
  }
  if (error.text == "recursion limit exceeded") {
    try {
      TextSource text(wrapped, false);
      text.begin_array();
      text.next_element();
      read_content(text, kind, out);
      return;
    } catch (ReadFailure& f) {
      error = std::move(f.error);
    }
  }
  if (error.kind == ErrorKind::syntax) src.fail_syntax(std::move(error.text));
  src.fail_data(std::move(error.text));
}

void read_envelope_object(TextSource& src, std::string_view text, ServerMessage& out) {
  std::optional<ServerMessageKind> kind;
  std::string_view held;  // the text of a payload seen before the tag
  bool holding = false;
  bool payload_seen = false;
  std::string scratch;
  std::string_view key;
  src.begin_object();
  while (src.next_key(scratch, key)) {
    if (key == "type") {
      if (kind) src.fail_data("duplicate field `type`");
      ServerMessageKind k{};
      Codec<ServerMessageKind>::read(src, k);
      kind = k;
      if (holding) {
        read_held_content(src, k, held, out.content);
        holding = false;
      }
    } else if (key == "payload") {
      if (payload_seen) src.fail_data("duplicate field `payload`");
      payload_seen = true;
      if (kind) {
        read_content(src, *kind, out.content);
      } else {
        src.peek();  // past the blanks before the value
        const std::size_t start = src.offset();
        src.skip_value();
        held = text.substr(start, src.offset() - start);
        holding = true;
      }
    } else {
      src.skip_value();
    }
  }
  if (!kind) src.fail_data("missing field `type`");
  if (!payload_seen) src.fail_data("missing field `payload`");
  src.end_container();
}

void read_envelope_array(TextSource& src, ServerMessage& out) {
  const std::string expected(kEnvelopeExpected);
  src.begin_array();
  if (!src.next_element()) src.fail_data("invalid length 0, expected " + expected);
  if (src.peek() != Token::string) src.fail_invalid_type("variant identifier");
  std::string scratch;
  ServerMessageKind kind = Codec<ServerMessageKind>::match(src, src.read_string(scratch));
  if (!src.next_element()) src.fail_data("invalid length 1, expected " + expected);
  read_content(src, kind, out.content);
  src.end_record_array(2);
  src.end_container();
}

void read_envelope(TextSource& src, std::string_view text, ServerMessage& out) {
  switch (src.peek()) {
    case Token::object:
      read_envelope_object(src, text, out);
      return;
    case Token::array:
      read_envelope_array(src, out);
      return;
    default:
      src.fail_invalid_type(kEnvelopeExpected);
  }
}

}  // namespace
}  // namespace kestrav::json

namespace kestrav {

const char* to_string(ServerMessageKind kind) { return json::value_name(kind).data(); }

Result<ServerMessage, json::JsonError> read_server_message(std::string_view text) {
  if (text.size() > kMaxServerMessageBytes) {
    json::JsonError too_large;
    too_large.kind = json::ErrorKind::data;
    too_large.text = "message of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                     std::to_string(kMaxServerMessageBytes) + " bytes";
    return too_large;
  }
  try {
    json::TextSource src(text, false);
    ServerMessage out;
    json::read_envelope(src, text, out);
    src.expect_end();
    return out;
  } catch (json::ReadFailure& f) {
    return std::move(f.error);
  }
}

}  // namespace kestrav
