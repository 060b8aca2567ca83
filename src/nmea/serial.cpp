#include "nmea/serial.h"

#include <fcntl.h>
#include <libserialport.h>

#include <fmt/core.h>
#include <utility>

namespace kestrav {

namespace {

std::string library_error_text(sp_return code) {
  if (code == SP_ERR_FAIL) {
    char* text = sp_last_error_message();
    std::string message = text ? text : "system error";
    sp_free_error_message(text);
    return message;
  }
  if (code == SP_ERR_ARG) return "invalid argument";
  if (code == SP_ERR_MEM) return "out of memory";
  if (code == SP_ERR_SUPP) return "not supported on this system";
  return "error " + std::to_string(static_cast<int>(code));
}

void close_port(sp_port* port) {
  if (port == nullptr) return;
  sp_close(port);
  sp_free_port(port);
}

}  // namespace

std::string SerialError::text() const {
  if (kind == Kind::Open) {
    return fmt::format("Erreur d'ouverture du port série '{}': {}", port_name, cause);
  }
  return fmt::format("Erreur de lecture I/O sur le port série: {}", cause);
}

SerialPort::SerialPort(SerialPort&& other) noexcept : port_(std::exchange(other.port_, nullptr)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close_port(port_);
    port_ = std::exchange(other.port_, nullptr);
  }
  return *this;
}

SerialPort::~SerialPort() { close_port(port_); }

int SerialPort::native_handle() const {
  int fd = -1;
  if (port_ != nullptr) sp_get_port_handle(port_, &fd);
  return fd;
}

Result<SerialPort, SerialError> open_serial_port(const SerialSettings& settings) {
  auto fail = [&](sp_return code) {
    return SerialError{SerialError::Kind::Open, settings.port_name, library_error_text(code)};
  };
  sp_port* raw = nullptr;
  if (sp_return code = sp_get_port_by_name(settings.port_name.c_str(), &raw); code != SP_OK) {
    return fail(code);
  }
  if (sp_return code = sp_open(raw, SP_MODE_READ); code != SP_OK) {
    sp_free_port(raw);
    return fail(code);
  }
  SerialPort port(raw);
  sp_port_config* config = nullptr;
  if (sp_return code = sp_new_config(&config); code != SP_OK) return fail(code);
  sp_set_config_baudrate(config, static_cast<int>(settings.baud_rate));
  sp_set_config_bits(config, SerialSettings::kDataBits);
  sp_set_config_parity(config, SP_PARITY_NONE);
  sp_set_config_stopbits(config, SerialSettings::kStopBits);
  sp_set_config_flowcontrol(config, SP_FLOWCONTROL_NONE);
  const sp_return applied = sp_set_config(raw, config);
  sp_free_config(config);
  if (applied != SP_OK) return fail(applied);
  // libserialport's own read calls wait with their time-out; the runtime reads the descriptor
  // itself, asynchronously, so the time-out never ends a read of the stream.
  const int fd = port.native_handle();
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return SerialError{SerialError::Kind::Open, settings.port_name, "cannot make the port non-blocking"};
  }
  return port;
}

}  // namespace kestrav
