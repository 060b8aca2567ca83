// The UTC instant used by every record, with its relaxed RFC 3339 reader and its three text forms.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrav {

// An instant in UTC to the nanosecond: seconds since 1970-01-01T00:00:00Z and the nanoseconds
// within that second. A leap second is held as nanos of 1e9 or more within second 59 of its minute.
struct UtcTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;

  // Years that a time may carry; reading refuses anything outside as out of range.
  static constexpr int kMinYear = -262143;
  static constexpr int kMaxYear = 262142;

  static UtcTime now();
  static UtcTime from_unix(int64_t seconds, uint32_t nanos = 0) { return {seconds, nanos}; }

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// Reads a date and time in the relaxed RFC 3339 form (offsets converted to UTC). The error message
// is one of "input contains invalid characters", "premature end of input", "trailing input",
// "input is out of range".
Result<UtcTime> parse_time(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": the fewest of 3, 6 or 9 fraction digits that
// hold the sub-second part exactly, none when it is zero. put_json_time writes it at p (room for
// kJsonTimeMaxChars) and returns its end; append_json_time appends it to out.
inline constexpr std::size_t kJsonTimeMaxChars = 40;
char* put_json_time(char* p, UtcTime t);
void append_json_time(std::string& out, UtcTime t);
std::string format_json_time(UtcTime t);
// The same digits ending in "+00:00" (the store's columns and the health answer).
std::string format_store_time(UtcTime t);
// Six fraction digits and "Z" (the log's time column).
std::string format_log_time(UtcTime t);
// strftime-like patterns used for file names: "%Y%m%d-%H%M%S".
std::string format_compact_time(UtcTime t);

}  // namespace kestrav
