// Opening a serial port through libserialport for the acquisition's serial source: the open
// settings, the error of one attempt (`SerialError`) and the open port, whose descriptor the
// runtime reads asynchronously. The reading itself lives with the runtime (client acquisition).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

struct sp_port;
struct termios;

namespace kestrav {

// 8 data bits, no parity, 1 stop bit, no flow control and the time-out are fixed; only the name
// and the baud rate come from the configuration.
struct SerialSettings {
  std::string port_name;
  uint32_t baud_rate = 0;
  static constexpr int kDataBits = 8;
  static constexpr int kStopBits = 1;
  static constexpr int kTimeoutMs = 1000;
};

// The text of a failure code of libserialport (an `sp_return`): the system's own message when the
// library reports a system error.
std::string serial_library_error_text(int code);

// The error of one attempt on a port: the open failed, or a read of the open port failed.
struct SerialError {
  enum class Kind { Open, Read };
  Kind kind = Kind::Open;
  std::string port_name;  // Open: the configured name
  std::string cause;      // the library's description, or the read error's text

  // "Erreur d'ouverture du port série '{}': {}" or "Erreur de lecture I/O sur le port série: {}".
  std::string text() const;
};

// An open port. Closing (destruction) restores the port's previous settings and releases it.
class SerialPort {
 public:
  SerialPort(SerialPort&&) noexcept;
  SerialPort& operator=(SerialPort&&) noexcept;
  ~SerialPort();

  // The port's descriptor, open and non-blocking, for the runtime's reactor. It stays owned by the
  // port: whoever reads it must give it back (not close it) before the port is destroyed.
  int native_handle() const;

 private:
  friend Result<SerialPort, SerialError> open_serial_port(const SerialSettings& settings);
  explicit SerialPort(sp_port* port) : port_(port) {}
  SerialPort(int fd, std::shared_ptr<termios> saved) : fd_(fd), saved_(std::move(saved)) {}
  void close();

  sp_port* port_ = nullptr;  // a port that libserialport knows
  // Otherwise a terminal device opened directly, with the settings to restore when closing.
  int fd_ = -1;
  std::shared_ptr<termios> saved_;
};

// Opens the port by name with the settings. The open does not wait for a carrier or a peer.
// libserialport only opens the ports it lists (those the kernel backs by a device); a terminal it
// does not know, such as a pseudo-terminal of a serial multiplexer or a virtual port made by
// socat, is opened directly as a POSIX terminal with the same settings.
Result<SerialPort, SerialError> open_serial_port(const SerialSettings& settings);

}  // namespace kestrav
