// Enumeration of the machine's serial ports through libserialport: the names under which the
// acquisition's serial source opens them ("/dev/ttyUSB0", "/dev/ttyS0", ...).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kestrav {

// The serial ports present now, in the order the system lists them, or the error when the system
// cannot be asked. On Linux these are the tty devices backed by real hardware (USB, PCI, platform
// UARTs, Bluetooth RFCOMM, modems); parallel ports are not tty devices and never appear.
Result<std::vector<std::string>> enumerate_serial_ports();

}  // namespace kestrav
