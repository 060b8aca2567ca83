// GET /api/serial-ports: the machine's serial ports and the ready-made source texts that the
// settings dialog offers for the GPS and AIS sources.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/server/http.h"
#include "client/server/router.h"

namespace kestrav {

// The source texts offered beside the ports, always the same, in this order.
inline constexpr std::array<std::string_view, 8> kSerialPresets = {
    "simulation", "udp:10110",   "udp:2000", "tcp://192.168.1.1:10110", "tcp://192.168.1.1:2000",
    "COM3",       "COM4",        "/dev/ttyUSB0"};

// The answer for one enumeration: {"presets":[...],"serial_ports":[...]}, compact, keys sorted.
// A failed enumeration gives an empty port list; its error is dropped.
std::string serial_ports_answer(const Result<std::vector<std::string>>& ports);

// Enumerates at every request (nothing cached) and always answers 200 in "application/json".
boost::asio::awaitable<HttpResponse> list_serial_ports(HttpRequest& request);

std::vector<Route> serial_port_routes();

}  // namespace kestrav
