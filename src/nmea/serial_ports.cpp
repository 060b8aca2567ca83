/*
 * Asks libserialport for its port list and copies the names into strings of its own, so the result
 * refers to none of the library's memory.
 */
#include "nmea/serial_ports.h"

#include <libserialport.h>

#include <memory>
#include <string>

#include "nmea/serial.h"

namespace kestrav {

namespace {

struct PortListDeleter {
  void operator()(sp_port** list) const { sp_free_port_list(list); }
};

}  // namespace

Result<std::vector<std::string>> enumerate_serial_ports() {
  sp_port** raw = nullptr;
  sp_return code = sp_list_ports(&raw);
  if (code != SP_OK) {
    return Error("cannot list the serial ports: " + serial_library_error_text(code));
  }
  std::unique_ptr<sp_port*, PortListDeleter> list(raw);
  std::vector<std::string> names;
  // A null pointer ends the list, so a machine without ports gives an empty vector, not an error.
  for (sp_port** port = list.get(); *port != nullptr; ++port) {
    if (const char* name = sp_get_port_name(*port)) names.emplace_back(name);
  }
  return names;
}

}  // namespace kestrav
