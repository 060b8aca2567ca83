/*
 * Opens a serial device for reading and owns it until it is closed. libserialport is tried first;
 * a name it refuses as an argument is opened as a plain terminal through termios instead. Either
 * way the result is a configured, non-blocking, close-on-exec descriptor, which native_handle()
 * gives to the code that reads. A SerialPort holds either the library's port or its own descriptor
 * with the saved settings, and close() releases whichever is there.
 */
#include "nmea/serial.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <libserialport.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "nmea/line_speed.h"

namespace kestrav {

namespace {

// A terminal device that libserialport does not list, opened and set up through termios.
Result<SerialPort, SerialError> open_terminal(
    const SerialSettings& settings,
    Result<SerialPort, SerialError> (*make)(int, std::shared_ptr<termios>)) {
  // Until make takes over the descriptor and the saved settings, each failure below has to close
  // fd itself.
  auto fail = [&](std::string cause) {
    return SerialError{SerialError::Kind::Open, settings.port_name, std::move(cause)};
  };
  // O_NOCTTY keeps the device from becoming the process's controlling terminal, and O_NONBLOCK
  // keeps open() from waiting for a carrier signal.
  const int fd = ::open(settings.port_name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  auto saved = std::make_shared<termios>();
  if (::tcgetattr(fd, saved.get()) != 0) {
    // Copied before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail(std::strerror(error));
  }
  if (settings.baud_rate == 0) {  // B0 would hang the line up
    ::close(fd);
    return fail("unsupported baud rate 0");
  }
  // Changes go into a copy, so saved still holds what close() puts back.
  termios raw = *saved;
  ::cfmakeraw(&raw);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  // CLOCAL ignores the modem control lines, so a device that drives none of them still works;
  // CREAD enables the receiver.
  raw.c_cflag |= CS8 | CLOCAL | CREAD;
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  raw.c_cc[VMIN] = 0;
  // VTIME counts tenths of a second, hence the division by 100.
  raw.c_cc[VTIME] = SerialSettings::kTimeoutMs / 100;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(std::strerror(error));
  }
  // Set after tcsetattr, because raw still carries the old speed and would put it back. The saved
  // settings are restored on failure since the raw mode is already in force.
  if (const int error = set_line_speed(fd, settings.baud_rate); error != 0) {
    ::tcsetattr(fd, TCSANOW, saved.get());
    ::close(fd);
    return fail(std::strerror(error));
  }
  return make(fd, std::move(saved));
}

}  // namespace

std::string SerialError::text() const {
  if (kind == Kind::Open) {
    return fmt::format("Erreur d'ouverture du port série '{}': {}", port_name, cause);
  }
  return fmt::format("Erreur de lecture I/O sur le port série: {}", cause);
}

// The source is left with a null port and descriptor -1, so its destructor releases nothing.
SerialPort::SerialPort(SerialPort&& other) noexcept
    : port_(std::exchange(other.port_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      saved_(std::move(other.saved_)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    // The device held so far is released before its members are overwritten. Without the
    // self-check above, assigning a port to itself would close it.
    close();
    port_ = std::exchange(other.port_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    saved_ = std::move(other.saved_);
  }
  return *this;
}

SerialPort::~SerialPort() { close(); }

// Each handle is reset once released, so a second call, or the destructor after a call, does
// nothing.
void SerialPort::close() {
  if (port_ != nullptr) {
    sp_close(port_);
    sp_free_port(port_);
    port_ = nullptr;
  }
  if (fd_ >= 0) {
    // The settings go back while the descriptor is still open.
    if (saved_) ::tcsetattr(fd_, TCSANOW, saved_.get());
    ::close(fd_);
    fd_ = -1;
  }
}

// Gives -1 when nothing is open or the library has no handle to give.
int SerialPort::native_handle() const {
  if (fd_ >= 0) return fd_;
  int fd = -1;
  if (port_ != nullptr) sp_get_port_handle(port_, &fd);
  return fd;
}

Result<SerialPort, SerialError> open_serial_port(const SerialSettings& settings) {
  auto fail = [&](sp_return code) {
    return SerialError{SerialError::Kind::Open, settings.port_name,
                       serial_library_error_text(code)};
  };
  sp_port* raw = nullptr;
  if (sp_return code = sp_get_port_by_name(settings.port_name.c_str(), &raw); code != SP_OK) {
    // SP_ERR_ARG: the library does not list this device; it may still be a terminal.
    if (code != SP_ERR_ARG) return fail(code);
    return open_terminal(settings, [](int fd, std::shared_ptr<termios> saved) {
      return Result<SerialPort, SerialError>(SerialPort(fd, std::move(saved)));
    });
  }
  if (sp_return code = sp_open(raw, SP_MODE_READ); code != SP_OK) {
    // No SerialPort owns raw yet and it is not open, so it is freed by hand without sp_close.
    sp_free_port(raw);
    return fail(code);
  }
  // From here port owns raw: each early return below closes and frees it through the destructor.
  SerialPort port(raw);
  sp_port_config* config = nullptr;
  if (sp_return code = sp_new_config(&config); code != SP_OK) return fail(code);
  sp_set_config_baudrate(config, static_cast<int>(settings.baud_rate));
  sp_set_config_bits(config, SerialSettings::kDataBits);
  sp_set_config_parity(config, SP_PARITY_NONE);
  sp_set_config_stopbits(config, SerialSettings::kStopBits);
  sp_set_config_flowcontrol(config, SP_FLOWCONTROL_NONE);
  // The result is kept so that config is freed on success and failure alike before it is tested.
  const sp_return applied = sp_set_config(raw, config);
  sp_free_config(config);
  if (applied != SP_OK) return fail(applied);
  // libserialport's own read calls wait with their time-out; the runtime reads the descriptor
  // itself, asynchronously, so the time-out never ends a read of the stream.
  const int fd = port.native_handle();
  // The current flags are read first so that adding O_NONBLOCK does not clear the others.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return SerialError{SerialError::Kind::Open, settings.port_name,
                       "cannot make the port non-blocking"};
  }
  // The library may open the port without close-on-exec; processes the window starts must not
  // keep it open.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    return SerialError{SerialError::Kind::Open, settings.port_name,
                       "cannot make the port close-on-exec"};
  }
  return port;
}

// Only SP_ERR_FAIL has a system message behind it. That text is allocated by the library, so it is
// copied before being freed; the other codes get fixed words.
std::string serial_library_error_text(int code) {
  if (code == SP_ERR_FAIL) {
    char* text = sp_last_error_message();
    std::string message = text ? text : "system error";
    sp_free_error_message(text);
    return message;
  }
  if (code == SP_ERR_ARG) return "invalid argument";
  if (code == SP_ERR_MEM) return "out of memory";
  if (code == SP_ERR_SUPP) return "not supported on this system";
  return "error " + std::to_string(code);
}

}  // namespace kestrav
