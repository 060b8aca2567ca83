#include "records/server_message.h"

#include <type_traits>
#include <utility>

#include "base/json.h"
#include "records/chat_json.h"
#include "records/frame_reader.h"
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

template <class T, class... Kinds>
constexpr bool kOneOf = (std::is_same_v<T, Kinds> || ...);

// The nine kinds with named fields: objects only, their array form being ambiguous to a server.
template <class T>
constexpr bool kNamedKind =
    kOneOf<T, ServerMessage::Welcome, ServerMessage::SyncState, ServerMessage::TrackRemoved,
           ServerMessage::ZoneRemoved, ServerMessage::MissionRemoved, ServerMessage::BubbleRemoved,
           ServerMessage::UnitConnected, ServerMessage::SyncDelta, ServerMessage::Error>;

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

// The COP server's frames, for the frame reader, over the frame's whole text.
struct ServerFrames {
  using Kind = ServerMessageKind;
  using Content = ServerMessage::Content;
  static constexpr std::string_view kExpected = "adjacently tagged enum ServerMessage";
  using Held = std::string_view;  // the text of a payload seen before the tag

  std::string_view text;

  // A kind with named fields takes only an object; the records (track, zone, mission, bubble,
  // chat message, alert) and the station list take their own forms, object or array.
  template <class T, class Src>
  void read_kind(Src& src, T& out) {
    if constexpr (kNamedKind<T>) {
      read_named_kind(src, out);
    } else {
      Codec<T>::read(src, out);
    }
  }

  Held hold(TextSource& src) {
    src.peek();  // past the blanks before the value
    const std::size_t start = src.offset();
    src.skip_value();
    return text.substr(start, src.offset() - start);
  }

  // Reads a payload that came before its "type". It is parsed whole into a held value and read
  // from there, as the kind was not known when it went by. Parsing it whole also counts the levels
  // of its unknown keys, which the usual order skips without counting: when the parse hits the
  // nesting limit, the payload is read from its text as in the usual order instead, so that both
  // orders accept the same frames. Either way a refusal takes the position at which the envelope
  // reader stands.
  void read_held(TextSource& src, Kind kind, Held payload_text, Content& out) {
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
      read_frame_content(source, *this, kind, out);
      return;
    } catch (ReadFailure& f) {
      error = std::move(f.error);
    }
    if (error.text == "recursion limit exceeded") {
      try {
        TextSource again(wrapped, false);
        again.begin_array();
        again.next_element();
        read_frame_content(again, *this, kind, out);
        return;
      } catch (ReadFailure& f) {
        error = std::move(f.error);
      }
    }
    refuse_at(src, std::move(error));
  }

  // Every kind comes with a payload.
  bool without_payload(Kind, Content&) { return false; }
};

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
    json::ServerFrames frames{text};
    json::read_frame(src, frames, out.content);
    src.expect_end();
    return out;
  } catch (json::ReadFailure& f) {
    return std::move(f.error);
  }
}

}  // namespace kestrav
