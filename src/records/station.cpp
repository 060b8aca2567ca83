/*
 * Gives the station record its public functions by naming a type and handing the text, held value
 * or request body to the shared JSON layer. The field rules come from the descriptors in
 * station_json.h, which are included here so that users of station.h need not see the JSON
 * templates.
 */
#include "records/station.h"

#include "records/station_json.h"

namespace kestrav {

// The bare pointer serves as a C string because the names are string literals, which end in a
// null.
const char* to_string(ClientStatus v) { return json::value_name(v).data(); }

Result<ClientDevice, json::JsonError> read_client_device(std::string_view text) {
  return json::read<ClientDevice>(text);
}
Result<ClientDevice, json::JsonError> read_client_device_buffered(const json::Value& value) {
  return json::read_held<ClientDevice>(value);
}
Result<ClientDevice, json::JsonError> read_client_device_body(std::string_view body) {
  return json::read_body<ClientDevice>(body);
}
Result<std::vector<ClientDevice>, json::JsonError> read_client_devices(std::string_view text) {
  return json::read<std::vector<ClientDevice>>(text);
}
Result<std::vector<ClientDevice>, json::JsonError> read_client_devices_buffered(
    const json::Value& value) {
  return json::read_held<std::vector<ClientDevice>>(value);
}
Result<ClientStatus, json::JsonError> read_client_status(std::string_view text) {
  return json::read<ClientStatus>(text);
}

void write_client_device(const ClientDevice& device, std::string& out) { json::write(out, device); }
void write_client_devices(const std::vector<ClientDevice>& devices, std::string& out) {
  json::write(out, devices);
}

}  // namespace kestrav
