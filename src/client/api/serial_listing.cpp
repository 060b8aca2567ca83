/*
 * Answers the settings dialog with the preset source texts and the serial ports found at that
 * moment, written as one JSON object.
 */
#include "client/api/serial_listing.h"

#include "base/json.h"
#include "nmea/serial_ports.h"

namespace kestrav {

std::string serial_ports_answer(const Result<std::vector<std::string>>& ports) {
  std::string out;
  // The writer appends to out, which therefore has to be declared first and outlive it.
  json::Writer w(out);
  // A generic object: members in key order, so "presets" comes before "serial_ports".
  w.begin_object();
  w.key("presets");
  w.begin_array();
  for (std::string_view preset : kSerialPresets) w.string(preset);
  w.end_array();
  w.key("serial_ports");
  w.begin_array();
  // On failure the array is still opened and closed, giving "serial_ports":[] beside the full
  // presets.
  if (ports.ok()) {
    for (const std::string& name : ports.value()) w.string(name);
  }
  w.end_array();
  w.end_object();
  return out;
}

boost::asio::awaitable<HttpResponse> list_serial_ports(HttpRequest&) {
  co_return json_response(serial_ports_answer(enumerate_serial_ports()));
}

std::vector<Route> serial_port_routes() {
  return {route("GET", "/api/serial-ports", list_serial_ports)};
}

}  // namespace kestrav
