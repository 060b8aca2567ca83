#include "records/client_message.h"

#include <type_traits>
#include <utility>

#include "base/json.h"
#include "records/chat_json.h"
#include "records/track_json.h"
#include "records/zone_json.h"

namespace kestrav::json {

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

using Content = ClientMessage::Content;

// A kind with named fields takes only an object: its array form would be ambiguous to the server.
template <class T, class Src>
void read_named(Src& src, T& out) {
  if (src.peek() != Token::object) src.fail_invalid_type(record_expected<T>());
  constexpr std::size_t n = std::tuple_size_v<std::remove_cv_t<decltype(Record<T>::fields)>>;
  detail::read_object(src, out, std::make_index_sequence<n>{});
}

template <class T>
constexpr bool kWholeRecord = std::is_same_v<T, Track> || std::is_same_v<T, TacticalZone> ||
                              std::is_same_v<T, ChatMessage>;

template <class T, class Src>
void read_kind(Src& src, T& out) {
  if constexpr (std::is_same_v<T, ClientMessage::RequestSync>) {
    if (src.peek() != Token::null) src.fail_invalid_type("unit variant ClientMessage::RequestSync");
    src.read_null();
  } else if constexpr (kWholeRecord<T>) {
    Codec<T>::read(src, out);  // the record's own rules: object or array form
  } else {
    read_named(src, out);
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

// The content of a kind already known, read where the source stands.
template <class Src>
void read_content(Src& src, ClientMessageKind kind, Content& out) {
  read_content_of(src, static_cast<std::size_t>(kind), out,
                  std::make_index_sequence<std::variant_size_v<Content>>{});
}

// A payload that came before its "type": read from the held value at the nesting level where it
// stood, a refusal taking the position at which the envelope reader stands.
template <class Src>
void read_held_content(Src& src, ClientMessageKind kind, const Value& held, int depth,
                       Content& out) {
  JsonError error;
  try {
    HeldSource source(held, depth);
    read_content(source, kind, out);
    return;
  } catch (ReadFailure& f) {
    error = std::move(f.error);
  }
  if (error.kind == ErrorKind::syntax) src.fail_syntax(std::move(error.text));
  src.fail_data(std::move(error.text));
}

template <class Src>
void read_envelope_object(Src& src, ClientMessage& out) {
  std::optional<ClientMessageKind> kind;
  std::optional<Value> held;  // a payload seen before the tag
  int held_depth = 0;
  bool payload_seen = false;
  std::string scratch;
  std::string_view key;
  src.begin_object();
  while (src.next_key(scratch, key)) {
    if (key == "type") {
      if (kind) src.fail_data("duplicate field `type`");
      ClientMessageKind k{};
      Codec<ClientMessageKind>::read(src, k);
      kind = k;
      if (held) {
        read_held_content(src, k, *held, held_depth, out.content);
        held.reset();
      }
    } else if (key == "payload") {
      if (payload_seen) src.fail_data("duplicate field `payload`");
      payload_seen = true;
      if (kind) {
        read_content(src, *kind, out.content);
      } else {
        // Held as it stands: the parts the kind's reader ignores are checked only for syntax.
        held.emplace(Value::null());
        held_depth = src.depth();
        src.hold_value(*held);
      }
    } else {
      src.skip_value();
    }
  }
  if (!kind) src.fail_data("missing field `type`");
  if (!payload_seen) {
    if (*kind != ClientMessageKind::RequestSync) src.fail_data("missing field `payload`");
    out.content.emplace<ClientMessage::RequestSync>();
  }
  src.end_container();
}

template <class Src>
void read_envelope_array(Src& src, ClientMessage& out) {
  const std::string expected(Codec<ClientMessage>::expected);
  src.begin_array();
  if (!src.next_element()) src.fail_data("invalid length 0, expected " + expected);
  if (src.peek() != Token::string) src.fail_invalid_type("variant identifier");
  std::string scratch;
  ClientMessageKind kind = Codec<ClientMessageKind>::match(src, src.read_string(scratch));
  // The content is always the second element, null for "request_sync".
  if (!src.next_element()) src.fail_data("invalid length 1, expected " + expected);
  read_content(src, kind, out.content);
  src.end_record_array(2);
  src.end_container();
}

}  // namespace

template <class Src>
void Codec<ClientMessage>::read(Src& src, ClientMessage& out) {
  switch (src.peek()) {
    case Token::object:
      read_envelope_object(src, out);
      return;
    case Token::array:
      read_envelope_array(src, out);
      return;
    default:
      src.fail_invalid_type(expected);
  }
}

void Codec<ClientMessage>::write(Writer& w, const ClientMessage& m) {
  w.begin_object();
  w.key("type");
  w.string(value_name(m.kind()));
  std::visit(
      [&w](const auto& content) {
        using T = std::decay_t<decltype(content)>;
        if constexpr (!std::is_same_v<T, ClientMessage::RequestSync>) {
          w.key("payload");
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

Result<ClientMessage, json::JsonError> read_client_payload(ClientMessageKind kind,
                                                           std::string_view text) {
  try {
    json::TextSource src(text, false);
    ClientMessage out;
    json::read_content(src, kind, out.content);
    src.expect_end();
    return out;
  } catch (json::ReadFailure& f) {
    return std::move(f.error);
  }
}

}  // namespace kestrav
