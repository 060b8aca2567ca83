// A ClientMessage envelope (an outbox row's text, a message of the COP link): read, written and
// read again, which must give the same message and the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "records/client_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrav::fuzz::require;
  kestrav::fuzz::install_silent_logger();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = kestrav::read_client_message(text);
  if (!message.ok()) return 0;
  const std::string written = kestrav::write_client_message(*message);
  auto again = kestrav::read_client_message(written);
  require(again.ok(), "a written message reads back");
  require(kestrav::write_client_message(*again) == written,
          "a message read back writes the same text");
  return 0;
}
