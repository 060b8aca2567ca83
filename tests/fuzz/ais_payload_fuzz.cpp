// An AIS payload (the armoured sixth field of a "!" sentence, all fragments joined): de-armouring
// and the decoders of every message type the station reads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_support.h"
#include "nmea/ais.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrav::fuzz::install_silent_logger();
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const std::optional<kestrav::AisReport> report = kestrav::decode_ais_payload(payload);
  const std::optional<kestrav::AisBits> bits = kestrav::AisBits::from_payload(payload);
  kestrav::fuzz::require(!report || bits, "a decoded payload is one of valid characters");
  if (bits) {
    // Every field read at every place stays inside the bits: the readers refuse what runs past.
    for (size_t offset = 0; offset <= bits->size() + 8; offset += 7) {
      for (size_t width : {1, 6, 27, 28, 30, 32}) {
        if (bits->read_unsigned(offset, width)) {
          kestrav::fuzz::require(offset + width <= bits->size(), "no field read past the end");
        }
        (void)bits->read_signed(offset, width);
      }
      (void)kestrav::decode_ais_position(*bits, offset);
      (void)kestrav::decode_ais_text(*bits, offset, 20);
    }
  }
  return 0;
}
