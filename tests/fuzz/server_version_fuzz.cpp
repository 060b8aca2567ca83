// The version that the COP server announces in its "welcome", as the update check reads it and
// compares it with this program's: a version read back from its dotted form is the same version,
// and of two versions exactly one is lower unless they are equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/api/settings.h"
#include "client/tiles/update.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrav::fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<kestrav::VersionNumber> latest = kestrav::parse_version(text);
  if (!latest) return 0;
  require(!latest->empty(), "a version has a part");
  std::string dotted;
  for (const std::uint64_t part : *latest) {
    if (!dotted.empty()) dotted += '.';
    dotted += std::to_string(part);
  }
  require(kestrav::parse_version(dotted) == latest, "a version reads back from its dotted form");
  const std::optional<kestrav::VersionNumber> current =
      kestrav::parse_version(kestrav::kClientVersion);
  require(current.has_value(), "this program's version reads");
  const int lower = kestrav::version_lower(*latest, *current) +
                    kestrav::version_lower(*current, *latest) + (*latest == *current);
  require(lower == 1, "two versions are equal or exactly one is lower");
  return 0;
}
