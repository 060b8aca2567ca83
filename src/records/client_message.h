// The messages the station sends to the COP server (one per WebSocket text frame, and one per row of
// the outbox table): their kinds, the writer of their JSON envelope and its readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_error.h"
#include "base/time.h"
#include "records/chat.h"
#include "records/track.h"
#include "records/zone.h"

namespace kestrav {

namespace json {
struct Value;
}  // namespace json

// The kinds in declaration order; the order is that of ClientMessage::Content's alternatives and of
// the tags listed when an unknown tag is refused.
enum class ClientMessageKind : uint8_t {
  Register,
  Heartbeat,
  TrackUpsert,
  TrackDelete,
  ZoneUpsert,
  ZoneDelete,
  SendChat,
  RequestSync,
  SetViewport,
  SyncSince,
  OfflineBatch,
};

// The tag written as "type": "register", "heartbeat", "track_upsert", ... "offline_batch".
const char* to_string(ClientMessageKind kind);

// One message: the kind is the index of the content's alternative. Fields that are none are written
// as null, never left out.
struct ClientMessage {
  struct Register {
    std::string client_id;
    std::string callsign;
    std::optional<std::string> token;

    bool operator==(const Register&) const = default;
  };

  struct Heartbeat {
    std::string client_id;
    std::optional<uint8_t> battery_percent;
    bool gps_fix = false;
    bool ais_active = false;
    std::optional<Position> position;

    bool operator==(const Heartbeat&) const = default;
  };

  struct TrackDelete {
    std::string track_id;

    bool operator==(const TrackDelete&) const = default;
  };

  struct ZoneDelete {
    std::string zone_id;

    bool operator==(const ZoneDelete&) const = default;
  };

  // Asks the server for its whole picture; carries nothing and is written without "payload".
  struct RequestSync {
    bool operator==(const RequestSync&) const = default;
  };

  struct SetViewport {
    double min_lat = 0.0;
    double min_lon = 0.0;
    double max_lat = 0.0;
    double max_lon = 0.0;

    bool operator==(const SetViewport&) const = default;
  };

  struct SyncSince {
    std::optional<UtcTime> since;  // none: everything the server holds

    bool operator==(const SyncSince&) const = default;
  };

  // Queued operations sent in one frame, in queue order; each op is a whole message.
  struct OfflineBatch {
    std::vector<ClientMessage> ops;

    bool operator==(const OfflineBatch& o) const { return ops == o.ops; }
  };

  using Content = std::variant<Register, Heartbeat, Track, TrackDelete, TacticalZone, ZoneDelete,
                               ChatMessage, RequestSync, SetViewport, SyncSince, OfflineBatch>;

  Content content;

  ClientMessageKind kind() const { return static_cast<ClientMessageKind>(content.index()); }
  bool operator==(const ClientMessage&) const = default;
};

// Compact JSON text of the message: {"type":"<tag>","payload":<content>}, "payload" left out for
// "request_sync". Every value of ClientMessage has a text form, so writing cannot fail; numbers that
// are not finite are written as null.
std::string write_client_message(const ClientMessage& message);
// The same text appended to out.
void write_client_message(const ClientMessage& message, std::string& out);

// Reads one message from a whole text; nothing but blanks may follow ("trailing characters").
Result<ClientMessage, json::JsonError> read_client_message(std::string_view text);
// Reads one message from the start of text and sets end_offset just behind it; what may follow is the
// caller's rule.
Result<ClientMessage, json::JsonError> read_client_message_prefix(std::string_view text,
                                                                  std::size_t& end_offset);
// Reads one message from a value already parsed and held.
Result<ClientMessage, json::JsonError> read_client_message_buffered(const json::Value& value);
// Reads the content of a message whose kind is already known from a whole text (the "payload"
// value alone).
Result<ClientMessage, json::JsonError> read_client_payload(ClientMessageKind kind,
                                                           std::string_view text);

}  // namespace kestrav
