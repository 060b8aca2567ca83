/*
 * Reads and writes the station's messages, each a type tag with a payload. On reading, the shared
 * frame reader walks the envelope and calls on ClientFrames for what is particular to these
 * messages: reading the payload of a known kind, holding one that comes before its tag, and
 * accepting a missing one. On writing, the tag comes from the active content and the payload from
 * that content's own descriptor. The functions at the end wrap this for text, held values and a
 * payload without its envelope.
 */
#include "records/client_message.h"

#include <type_traits>
#include <utility>

#include "base/json.h"
#include "records/chat_json.h"
#include "records/frame_reader.h"
#include "records/track_json.h"
#include "records/zone_json.h"

namespace kestrav::json {

// These are the values of "type" in the JSON; the writer and to_string both take them from here,
// so changing one changes the protocol.
template <>
struct ValueSet<ClientMessageKind> {
  static constexpr std::array<std::string_view, 11> names = {
      "register",     "heartbeat",   "track_upsert", "track_delete", "zone_upsert", "zone_delete",
      "send_chat",    "request_sync", "set_viewport", "sync_since",  "offline_batch"};
};

// The kinds with named fields. Each name is the one refusals use ("expected struct variant
// ClientMessage::Register"). A none is written as null: the server expects every key.

template <>
struct Record<ClientMessage::Register> {
  using R = ClientMessage::Register;
  static constexpr std::string_view name = "variant ClientMessage::Register";
  static constexpr auto fields =
      std::make_tuple(field("client_id", &R::client_id), field("callsign", &R::callsign),
                      field("token", &R::token, optional, null_absent));
};

// Battery level and position may be unknown and are then sent as null, while the two flags always
// carry a value.
template <>
struct Record<ClientMessage::Heartbeat> {
  using R = ClientMessage::Heartbeat;
  static constexpr std::string_view name = "variant ClientMessage::Heartbeat";
  static constexpr auto fields = std::make_tuple(
      field("client_id", &R::client_id),
      field("battery_percent", &R::battery_percent, optional, null_absent),
      field("gps_fix", &R::gps_fix),
      field("ais_active", &R::ais_active),
      field("position", &R::position, optional, null_absent));
};

// Even a single field keeps its key: the payload is {"track_id": ...}, not the bare id.
template <>
struct Record<ClientMessage::TrackDelete> {
  using R = ClientMessage::TrackDelete;
  static constexpr std::string_view name = "variant ClientMessage::TrackDelete";
  static constexpr auto fields = std::make_tuple(field("track_id", &R::track_id));
};

template <>
struct Record<ClientMessage::ZoneDelete> {
  using R = ClientMessage::ZoneDelete;
  static constexpr std::string_view name = "variant ClientMessage::ZoneDelete";
  static constexpr auto fields = std::make_tuple(field("zone_id", &R::zone_id));
};

template <>
struct Record<ClientMessage::SetViewport> {
  using R = ClientMessage::SetViewport;
  static constexpr std::string_view name = "variant ClientMessage::SetViewport";
  static constexpr auto fields =
      std::make_tuple(field("min_lat", &R::min_lat), field("min_lon", &R::min_lon),
                      field("max_lat", &R::max_lat), field("max_lon", &R::max_lon));
};

// Without a starting point the message is {"type":"sync_since","payload":{"since":null}}.
template <>
struct Record<ClientMessage::SyncSince> {
  using R = ClientMessage::SyncSince;
  static constexpr std::string_view name = "variant ClientMessage::SyncSince";
  static constexpr auto fields = std::make_tuple(field("since", &R::since, optional, null_absent));
};

template <>
struct Record<ClientMessage::OfflineBatch> {
  using R = ClientMessage::OfflineBatch;
  static constexpr std::string_view name = "variant ClientMessage::OfflineBatch";
  static constexpr auto fields = std::make_tuple(field("ops", &R::ops));
};

// The envelope: {"type": tag, "payload": content}, the two keys in either order, or [tag, content].
template <>
struct Codec<ClientMessage> {
  static constexpr std::string_view expected = "adjacently tagged enum ClientMessage";
  template <class Src>
  static void read(Src& src, ClientMessage& out);
  static void write(Writer& w, const ClientMessage& m);
};

namespace {

// Contents that are records in their own right. Their payload is the record itself, read by its
// own codec instead of as a named variant.
template <class T>
constexpr bool kWholeRecord = std::is_same_v<T, Track> || std::is_same_v<T, TacticalZone> ||
                              std::is_same_v<T, ChatMessage>;

// The station's frames, for the frame reader.
struct ClientFrames {
  using Kind = ClientMessageKind;
  using Content = ClientMessage::Content;
  static constexpr std::string_view kExpected = Codec<ClientMessage>::expected;

  // A payload before its "type", held as it stands at the nesting level where it stood: the parts
  // the kind's reader ignores are checked only for syntax.
  struct Held {
    Value value;
    // Handed to HeldSource later, so that nesting is counted from where the payload stood and not
    // from zero.
    int depth = 0;
  };

  // Chooses among three payload forms at compile time: null for a sync request, a whole record, or
  // an object with the kind's named fields.
  template <class T, class Src>
  void read_kind(Src& src, T& out) {
    if constexpr (std::is_same_v<T, ClientMessage::RequestSync>) {
      // Peeking first lets the refusal name the variant that was expected; read_null then only
      // consumes the null.
      if (src.peek() != Token::null) src.fail_invalid_type("unit variant ClientMessage::RequestSync");
      src.read_null();
    } else if constexpr (kWholeRecord<T>) {
      Codec<T>::read(src, out);  // the record's own rules: object or array form
    } else {
      read_named_kind(src, out);
    }
  }

  template <class Src>
  Held hold(Src& src) {
    // The depth is taken before hold_value consumes the payload, while the source still stands
    // where the payload begins.
    Held held{Value::null(), src.depth()};
    src.hold_value(held.value);
    return held;
  }

  // Read from the held value, a refusal taking the position at which the envelope reader stands.
  template <class Src>
  void read_held(Src& src, Kind kind, const Held& held, Content& out) {
    // The error is moved out of the handler so that the refusal is made after the held source is
    // gone, by the envelope's source, which knows the position in the real input.
    JsonError error;
    try {
      HeldSource source(held.value, held.depth);
      read_frame_content(source, *this, kind, out);
      return;
    } catch (ReadFailure& f) {
      error = std::move(f.error);
    }
    refuse_at(src, std::move(error));
  }

  // "request_sync" alone may come without a payload.
  bool without_payload(Kind kind, Content& out) {
    // False leaves the content untouched and tells the caller that the payload is required:
    // {"type":"request_sync"} is complete, {"type":"heartbeat"} is not.
    if (kind != ClientMessageKind::RequestSync) return false;
    out.emplace<ClientMessage::RequestSync>();
    return true;
  }
};

}  // namespace

// Defined after ClientFrames because each needs the other: the frames take their expected text
// from the codec's declaration, and this body needs the complete frames type.
template <class Src>
void Codec<ClientMessage>::read(Src& src, ClientMessage& out) {
  ClientFrames frames;
  read_frame(src, frames, out.content);
}

// Writing "type" before "payload" lets a reader know the kind when it reaches the payload, so it
// has nothing to hold.
void Codec<ClientMessage>::write(Writer& w, const ClientMessage& m) {
  w.begin_object();
  w.key("type");
  w.string(value_name(m.kind()));
  std::visit(
      [&w](const auto& content) {
        using T = std::decay_t<decltype(content)>;
        // A sync request is written as its tag alone, the form that without_payload accepts when
        // reading.
        if constexpr (!std::is_same_v<T, ClientMessage::RequestSync>) {
          w.key("payload");
          // The qualification is needed: inside this member function a plain write would find the
          // codec's own write, which takes a whole ClientMessage.
          json::write(w, content);
        }
      },
      m.content);
  w.end_object();
}

}  // namespace kestrav::json

namespace kestrav {

const char* to_string(ClientMessageKind kind) { return json::value_name(kind).data(); }

std::string write_client_message(const ClientMessage& message) {
  std::string out;
  // Spares short messages repeated growth; longer ones still grow the string as needed.
  out.reserve(128);
  json::write(out, message);
  return out;
}

void write_client_message(const ClientMessage& message, std::string& out) {
  json::write(out, message);
}

Result<ClientMessage, json::JsonError> read_client_message(std::string_view text) {
  return json::read<ClientMessage>(text);
}

Result<ClientMessage, json::JsonError> read_client_message_prefix(std::string_view text,
                                                                  std::size_t& end_offset) {
  return json::read_prefix<ClientMessage>(text, end_offset);
}

Result<ClientMessage, json::JsonError> read_client_message_buffered(const json::Value& value) {
  return json::read_held<ClientMessage>(value);
}

// Reads a payload whose kind the caller already knows, under the same rules as inside an envelope;
// for a sync request the text must therefore be null. The readers report refusals by throwing
// ReadFailure, which is turned into the error result here so that it does not reach the caller as
// an exception.
Result<ClientMessage, json::JsonError> read_client_payload(ClientMessageKind kind,
                                                           std::string_view text) {
  try {
    json::TextSource src(text, false);
    ClientMessage out;
    json::ClientFrames frames;
    json::read_frame_content(src, frames, kind, out.content);
    // Refuses anything left after the payload; without it, a valid object followed by stray text
    // would be accepted.
    src.expect_end();
    return out;
  } catch (json::ReadFailure& f) {
    return std::move(f.error);
  }
}

}  // namespace kestrav
