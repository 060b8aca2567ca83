// Chat messages (typed on the page, received from the COP server, or made from a server alert) and
// the server's alerts, with their value sets, readers and the chat message's writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_error.h"
#include "base/time.h"
#include "records/track.h"

namespace kestrav {

namespace json {
struct Value;
class Writer;
}  // namespace json

enum class ChatPriority : uint8_t { normal, high, flash };

struct ChatMessage {
  std::string id;
  std::string sender_id;
  std::string sender_callsign;
  std::string channel;
  std::string text;
  std::optional<Position> position_ref;  // the place the message refers to
  ChatPriority priority = ChatPriority::normal;
  UtcTime created_at;

  bool operator==(const ChatMessage&) const = default;
};

enum class AlertLevel : uint8_t { info, warning, critical };

// Lives only between reading an "alert_broadcast" and turning it into a chat message.
struct Alert {
  std::string id;
  AlertLevel level = AlertLevel::info;
  std::string title;
  std::string message;
  std::optional<Position> position;
  UtcTime timestamp;

  bool operator==(const Alert&) const = default;
};

// Lower-case names: "normal", "high", "flash"; "info", "warning", "critical".
const char* to_string(ChatPriority v);
const char* to_string(AlertLevel v);

// Readers: from a whole JSON text, from a held value (a payload kept before its kind was known),
// and from a request body (UTF-8 checked, refusals carry the member path).
Result<ChatMessage, json::JsonError> read_chat_message(std::string_view text);
Result<ChatMessage, json::JsonError> read_chat_message_buffered(const json::Value& value);
Result<ChatMessage, json::JsonError> read_chat_message_body(std::string_view body);

// Compact object, keys in declaration order, position_ref left out when absent; appended to out.
void write_chat_message(const ChatMessage& message, std::string& out);
std::string chat_message_to_json(const ChatMessage& message);
// The "priority" entry of a message object being written: key and quoted name.
void write_chat_priority(json::Writer& w, ChatPriority priority);

// Deep copy: the copy shares nothing with its source.
inline ChatMessage clone_chat_message(const ChatMessage& m) { return m; }

Result<Alert, json::JsonError> read_alert(std::string_view text);
Result<Alert, json::JsonError> read_alert_buffered(const json::Value& value);
Result<AlertLevel, json::JsonError> read_alert_level(std::string_view text);
Result<AlertLevel, json::JsonError> read_alert_level_buffered(const json::Value& value);
// Member index of an alert key: "id" 0 … "timestamp" 5; 6 for a key that names no member.
std::size_t alert_field_id(std::string_view key);

}  // namespace kestrav
