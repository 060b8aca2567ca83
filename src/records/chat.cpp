/*
 * Binds the chat message and alert types to the shared JSON layer. The functions hold no rules of
 * their own: value names, keys and optional members come from the descriptors in
 * records/chat_json.h, which keeps the JSON templates out of the header that callers include.
 */
#include "records/chat.h"

#include "records/chat_json.h"

namespace kestrav {

// Using data() as a C string relies on the names being whole string literals, which end in a zero.
const char* to_string(ChatPriority v) { return json::value_name(v).data(); }
const char* to_string(AlertLevel v) { return json::value_name(v).data(); }

Result<ChatMessage, json::JsonError> read_chat_message(std::string_view text) {
  return json::read<ChatMessage>(text);
}
Result<ChatMessage, json::JsonError> read_chat_message_buffered(const json::Value& value) {
  return json::read_held<ChatMessage>(value);
}
Result<ChatMessage, json::JsonError> read_chat_message_body(std::string_view body) {
  return json::read_body<ChatMessage>(body);
}

void write_chat_message(const ChatMessage& message, std::string& out) { json::write(out, message); }
std::string chat_message_to_json(const ChatMessage& message) { return json::to_json(message); }

// Needs an object already begun on the writer, and leaves it open for further entries.
void write_chat_priority(json::Writer& w, ChatPriority priority) {
  w.key("priority");
  json::write(w, priority);
}

Result<Alert, json::JsonError> read_alert(std::string_view text) { return json::read<Alert>(text); }
Result<Alert, json::JsonError> read_alert_buffered(const json::Value& value) {
  return json::read_held<Alert>(value);
}
Result<AlertLevel, json::JsonError> read_alert_level(std::string_view text) {
  return json::read<AlertLevel>(text);
}
Result<AlertLevel, json::JsonError> read_alert_level_buffered(const json::Value& value) {
  return json::read_held<AlertLevel>(value);
}
std::size_t alert_field_id(std::string_view key) { return json::field_index<Alert>(key); }

}  // namespace kestrav
