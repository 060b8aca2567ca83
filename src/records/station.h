// The record of one station of the tactical network (the server's station lists and the page's
// station routes), with its status value set, readers, writer and copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_error.h"
#include "base/time.h"
#include "records/track.h"

namespace kestrav {

namespace json {
struct Value;
}  // namespace json

enum class ClientStatus : uint8_t { online, degraded, offline };

struct ClientDevice {
  std::string id;  // the station's client id; key of the table of known stations
  std::string callsign;
  ClientStatus status = ClientStatus::online;
  std::optional<uint8_t> battery_percent;  // 0..255 kept as given
  bool gps_fix = false;
  bool ais_active = false;
  std::optional<Position> last_position;
  UtcTime last_seen;
  std::optional<std::string> ip_address;  // free text, not checked

  bool operator==(const ClientDevice&) const = default;
};

// "online", "degraded", "offline".
const char* to_string(ClientStatus v);

// One record from a whole JSON text, a held value, or a request body (UTF-8 checked, member path).
Result<ClientDevice, json::JsonError> read_client_device(std::string_view text);
Result<ClientDevice, json::JsonError> read_client_device_buffered(const json::Value& value);
Result<ClientDevice, json::JsonError> read_client_device_body(std::string_view body);
// A JSON array of records, either form per element; the first bad element refuses the list.
Result<std::vector<ClientDevice>, json::JsonError> read_client_devices(std::string_view text);
Result<std::vector<ClientDevice>, json::JsonError> read_client_devices_buffered(
    const json::Value& value);
Result<ClientStatus, json::JsonError> read_client_status(std::string_view text);

// Compact object with all nine keys, absent members written as null; appended to out.
void write_client_device(const ClientDevice& device, std::string& out);
// "[", the records joined by ",", "]".
void write_client_devices(const std::vector<ClientDevice>& devices, std::string& out);

inline ClientDevice clone_client_device(const ClientDevice& d) { return d; }

}  // namespace kestrav
