// Descriptors of the chat message and alert records for the shared JSON layer.
#pragma once

#include "base/json.h"
#include "records/chat.h"
#include "records/track_json.h"

namespace kestrav::json {

// One name for each enumerator, in the same order: ChatPriority::flash has the value 2 and
// names[2] is "flash". A new priority needs its name at the matching place.
template <>
struct ValueSet<ChatPriority> {
  static constexpr std::array<std::string_view, 3> names = {"normal", "high", "flash"};
};

// Same order as AlertLevel, from info at 0 to critical at 2.
template <>
struct ValueSet<AlertLevel> {
  static constexpr std::array<std::string_view, 3> names = {"info", "warning", "critical"};
};

// The order of the fields is the order of the keys in the output. Only position_ref is marked
// optional.
template <>
struct Record<ChatMessage> {
  static constexpr std::string_view name = "ChatMessage";
  static constexpr auto fields = std::make_tuple(
      field("id", &ChatMessage::id),
      field("sender_id", &ChatMessage::sender_id),
      field("sender_callsign", &ChatMessage::sender_callsign),
      field("channel", &ChatMessage::channel),
      field("text", &ChatMessage::text),
      field("position_ref", &ChatMessage::position_ref, optional),
      field("priority", &ChatMessage::priority),
      field("created_at", &ChatMessage::created_at));
};

// The places in this tuple are the numbers alert_field_id gives, "level" 1 and "position" 4 for
// example, so moving a field changes them.
template <>
struct Record<Alert> {
  static constexpr std::string_view name = "Alert";
  static constexpr auto fields = std::make_tuple(
      field("id", &Alert::id),
      field("level", &Alert::level),
      field("title", &Alert::title),
      field("message", &Alert::message),
      field("position", &Alert::position, optional),
      field("timestamp", &Alert::timestamp));
};

}  // namespace kestrav::json
