// The messages the COP server sends to the station, one per WebSocket text frame: their sixteen
// kinds and the reader of their JSON envelope. The station only reads them; nothing writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_error.h"
#include "base/time.h"
#include "records/chat.h"
#include "records/mission.h"
#include "records/station.h"
#include "records/track.h"
#include "records/zone.h"

namespace kestrav {

// The kinds in declaration order; the order is that of ServerMessage::Content's alternatives and of
// the tags listed when an unknown tag is refused.
enum class ServerMessageKind : uint8_t {
  Welcome,
  SyncState,
  TrackUpdate,
  TrackRemoved,
  ZoneUpdate,
  ZoneRemoved,
  MissionUpdate,
  MissionRemoved,
  BubbleUpdate,
  BubbleRemoved,
  BroadcastChat,
  AlertBroadcast,
  ClientListUpdate,
  UnitConnected,
  SyncDelta,
  Error,
};

// The tag read from "type": "welcome", "sync_state", ... "error".
const char* to_string(ServerMessageKind kind);

// Largest frame text the reader looks at. A longer one is refused unread, so a hostile or broken
// server cannot make the station parse an unbounded text.
inline constexpr std::size_t kMaxServerMessageBytes = 16 * 1024 * 1024;

// One message: the kind is the index of the content's alternative. Lists keep the order received.
struct ServerMessage {
  struct Welcome {
    std::string server_version;
    std::string session_id;
    std::string assigned_callsign;

    bool operator==(const Welcome&) const = default;
  };

  // The server's whole picture.
  struct SyncState {
    std::vector<Track> tracks;
    std::vector<ClientDevice> clients;
    std::vector<ChatMessage> recent_messages;
    std::vector<TacticalZone> zones;  // empty when absent
    UtcTime server_time;

    bool operator==(const SyncState&) const = default;
  };

  struct TrackRemoved {
    std::string track_id;

    bool operator==(const TrackRemoved&) const = default;
  };

  struct ZoneRemoved {
    std::string zone_id;

    bool operator==(const ZoneRemoved&) const = default;
  };

  struct MissionRemoved {
    std::string mission_id;

    bool operator==(const MissionRemoved&) const = default;
  };

  struct BubbleRemoved {
    std::string bubble_id;

    bool operator==(const BubbleRemoved&) const = default;
  };

  struct UnitConnected {
    std::string client_id;
    std::string callsign;

    bool operator==(const UnitConnected&) const = default;
  };

  // What changed since the time the station asked about.
  struct SyncDelta {
    std::vector<Track> tracks;
    std::vector<std::string> removed_track_ids;
    std::vector<ChatMessage> recent_messages;
    std::vector<TacticalZone> zones;            // empty when absent
    std::vector<std::string> removed_zone_ids;  // empty when absent
    UtcTime server_time;

    bool operator==(const SyncDelta&) const = default;
  };

  // A refusal of something the station sent.
  struct Error {
    std::string code;
    std::string message;

    bool operator==(const Error&) const = default;
  };

  using Content = std::variant<Welcome, SyncState, Track, TrackRemoved, TacticalZone, ZoneRemoved,
                               Mission, MissionRemoved, TacticalBubble, BubbleRemoved, ChatMessage,
                               Alert, std::vector<ClientDevice>, UnitConnected, SyncDelta, Error>;

  Content content;

  ServerMessageKind kind() const { return static_cast<ServerMessageKind>(content.index()); }
  bool operator==(const ServerMessage&) const = default;
};

// Reads the text of one frame: {"type": tag, "payload": content} with the keys in either order
// (other keys skipped), or [tag, content]; nothing but blanks may follow. Every kind needs its
// payload. A text longer than kMaxServerMessageBytes is refused without being read.
Result<ServerMessage, json::JsonError> read_server_message(std::string_view text);

}  // namespace kestrav
