// Descriptors of the station record for the shared JSON layer.
#pragma once

#include "base/json.h"
#include "records/station.h"
#include "records/track_json.h"

namespace kestrav::json {

template <>
struct ValueSet<ClientStatus> {
  static constexpr std::array<std::string_view, 3> names = {"online", "degraded", "offline"};
};

// Unlike most records, a station writes its absent members as null: always nine keys.
template <>
struct Record<ClientDevice> {
  static constexpr std::string_view name = "ClientDevice";
  static constexpr auto fields = std::make_tuple(
      field("id", &ClientDevice::id),
      field("callsign", &ClientDevice::callsign),
      field("status", &ClientDevice::status),
      field("battery_percent", &ClientDevice::battery_percent, optional, null_absent),
      field("gps_fix", &ClientDevice::gps_fix),
      field("ais_active", &ClientDevice::ais_active),
      field("last_position", &ClientDevice::last_position, optional, null_absent),
      field("last_seen", &ClientDevice::last_seen),
      field("ip_address", &ClientDevice::ip_address, optional, null_absent));
};

}  // namespace kestrav::json
