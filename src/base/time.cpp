#include "base/time.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kestrav {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned days_in_month(int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

const Error kInvalid("input contains invalid characters");
const Error kShort("premature end of input");
const Error kTrailing("trailing input");
const Error kRange("input is out of range");

// Cursor over the time text. White space is the Unicode White_Space set.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void bump(std::size_t n = 1) { i_ += n; }

  // Length of the white-space character at the cursor, 0 if none.
  std::size_t space_len() const {
    if (at_end()) return 0;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    std::size_t left = s_.size() - i_;
    unsigned c = b(0);
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && left >= 3 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && left >= 3) {
      unsigned c1 = b(1), c2 = b(2);
      if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
      if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    }
    if (c == 0xE3 && left >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
  }
  void skip_space() {
    while (std::size_t n = space_len()) i_ += n;
  }

  // Reads min..max digits; errors as the grammar says.
  Result<int64_t> digits(std::size_t min, std::size_t max) {
    int64_t v = 0;
    std::size_t n = 0;
    while (n < max && !at_end() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + (peek() - '0');
      bump();
      ++n;
    }
    if (n < min) return at_end() ? kShort : kInvalid;
    return v;
  }

  Result<void> expect(char c) {
    if (at_end()) return kShort;
    if (peek() != c) return kInvalid;
    bump();
    return {};
  }

  std::string_view rest() const { return s_.substr(i_); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Writes v (below 10^width) as exactly `width` digits ending just before end.
void put_digits(char* end, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Date and time of day of an instant, "YYYY-MM-DDTHH:MM:SS"; the leap second (nanos >= 1e9) is
// written as second 60. Times are a large part of every track list: written without a formatting
// library, into the caller's buffer. Returns the end of the text.
char* put_date_time(char* p, UtcTime t) {
  const int64_t minute = t.seconds >= 0 ? t.seconds / 60 : (t.seconds - 59) / 60;
  // The times of one answer mostly fall within a few minutes of each other: the text up to the
  // seconds, "YYYY-MM-DDTHH:MM:", is kept per thread for the last minute written.
  struct Minute {
    int64_t minute = std::numeric_limits<int64_t>::min();
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local Minute last;
  if (last.minute != minute) {
    const int64_t days = minute >= 0 ? minute / 1440 : (minute - 1439) / 1440;
    const auto minute_of_day = static_cast<uint32_t>(minute - days * 1440);
    const Civil c = civil_from_days(days);
    char* q = last.text;
    if (c.year < 0 || c.year > 9999) {
      // Beyond four digits: a sign and at least four digits.
      *q++ = c.year < 0 ? '-' : '+';
      const uint64_t year =
          c.year < 0 ? 0 - static_cast<uint64_t>(c.year) : static_cast<uint64_t>(c.year);
      int width = 4;
      for (uint64_t rest = year / 10000; rest > 0; rest /= 10) ++width;
      q += width;
      put_digits(q, year, width);
    } else {
      put_digits(q + 4, static_cast<uint64_t>(c.year), 4);
      q += 4;
    }
    const char rest[13] = {'-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':'};
    std::memcpy(q, rest, sizeof rest);
    put_digits(q + 3, c.month, 2);
    put_digits(q + 6, c.day, 2);
    put_digits(q + 9, minute_of_day / 60, 2);
    put_digits(q + 12, minute_of_day % 60, 2);
    last.size = static_cast<std::size_t>(q + sizeof rest - last.text);
    last.minute = minute;
  }
  std::memcpy(p, last.text, last.size);
  p += last.size;
  const auto second =
      static_cast<uint32_t>(t.seconds - minute * 60) + (t.nanos >= 1'000'000'000u ? 1 : 0);
  put_digits(p + 2, second, 2);
  return p + 2;
}

// ".mmm", ".uuuuuu" or ".nnnnnnnnn", the shortest of the three that is exact; nothing when whole.
char* put_fraction(char* p, uint32_t nanos) {
  uint32_t ns = nanos % 1'000'000'000u;
  if (ns == 0) return p;
  int width = 9;
  if (ns % 1'000'000 == 0) {
    ns /= 1'000'000;
    width = 3;
  } else if (ns % 1'000 == 0) {
    ns /= 1'000;
    width = 6;
  }
  *p = '.';
  put_digits(p + 1 + width, ns, width);
  return p + 1 + width;
}

}  // namespace

UtcTime UtcTime::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t s = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return {s, static_cast<uint32_t>(rem)};
}

namespace {

// The fields of a date and time as read, before their ranges are checked.
struct Fields {
  int64_t year;
  int64_t month;
  int64_t day;
  int64_t hms[3];
  uint32_t nanos;
  int64_t offset_s;
};

Result<UtcTime> to_utc(Fields f) {
  if (f.year < UtcTime::kMinYear || f.year > UtcTime::kMaxYear || f.month < 1 || f.month > 12 ||
      f.day < 1 ||
      f.day > static_cast<int64_t>(days_in_month(f.year, static_cast<unsigned>(f.month))) ||
      f.hms[0] > 23 || f.hms[1] > 59 || f.hms[2] > 60) {
    return kRange;
  }
  int64_t second = f.hms[2];
  if (second == 60) {
    // A leap second stays within its minute: second 59 plus one more second of nanos.
    second = 59;
    f.nanos += 1'000'000'000u;
  }
  int64_t days =
      days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  int64_t secs = days * 86400 + f.hms[0] * 3600 + f.hms[1] * 60 + second - f.offset_s;
  return UtcTime{secs, f.nanos};
}

// "YYYY-MM-DDTHH:MM:SS[.f]Z" with 1 to 9 fraction digits, the form times are written in: read at
// fixed places. False for any other text, which the general reader takes.
bool read_written_form(std::string_view s, Fields& f) {
  if (s.size() < 20 || s.size() > 30 || s.back() != 'Z') return false;
  const char* const p = s.data();
  static constexpr std::size_t kDigits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  for (std::size_t i : kDigits) {
    if (static_cast<unsigned>(p[i] - '0') > 9) return false;
  }
  if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':') return false;
  auto two = [p](std::size_t i) { return (p[i] - '0') * 10 + (p[i + 1] - '0'); };
  f.year = two(0) * 100 + two(2);
  f.month = two(5);
  f.day = two(8);
  f.hms[0] = two(11);
  f.hms[1] = two(14);
  f.hms[2] = two(17);
  f.nanos = 0;
  f.offset_s = 0;
  if (s.size() == 20) return true;
  if (p[19] != '.' || s.size() == 21) return false;
  uint32_t scale = 100'000'000;
  for (std::size_t i = 20; i + 1 < s.size(); ++i, scale /= 10) {
    const auto d = static_cast<unsigned>(p[i] - '0');
    if (d > 9) return false;
    f.nanos += d * scale;
  }
  return true;
}

}  // namespace

Result<UtcTime> parse_time(std::string_view text) {
  if (Fields f; read_written_form(text, f)) return to_utc(f);
  Scanner sc(text);

  // Date: year, month, day; white space before each number and each "-".
  sc.skip_space();
  if (sc.at_end()) return kShort;
  int64_t year;
  if (sc.peek() == '+' || sc.peek() == '-') {
    bool negative = sc.peek() == '-';
    sc.bump();
    auto y = sc.digits(1, 9);
    if (!y) return y.error();
    year = negative ? -*y : *y;
  } else {
    auto y = sc.digits(1, 4);
    if (!y) return y.error();
    year = *y;
  }
  int64_t fields[2];
  for (int64_t& f : fields) {
    sc.skip_space();
    if (auto r = sc.expect('-'); !r) return r.error();
    sc.skip_space();
    auto v = sc.digits(1, 2);
    if (!v) return v.error();
    f = *v;
  }
  int64_t month = fields[0], day = fields[1];

  // Separator.
  if (sc.at_end()) return kShort;
  if (sc.peek() == 'T' || sc.peek() == 't' || sc.peek() == ' ') {
    sc.bump();
  } else {
    return kInvalid;
  }
  sc.skip_space();

  // Time of day.
  int64_t hms[3];
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      sc.skip_space();
      if (auto r = sc.expect(':'); !r) return r.error();
    }
    sc.skip_space();
    auto v = sc.digits(1, 2);
    if (!v) return v.error();
    hms[k] = *v;
  }
  uint32_t nanos = 0;
  if (!sc.at_end() && sc.peek() == '.') {
    sc.bump();
    if (sc.at_end()) return kShort;
    if (sc.peek() < '0' || sc.peek() > '9') return kInvalid;
    uint32_t scale = 100'000'000;
    while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
      nanos += static_cast<uint32_t>(sc.peek() - '0') * scale;
      scale /= 10;
      sc.bump();
    }
  }

  // Offset.
  sc.skip_space();
  if (sc.at_end()) return kShort;
  int64_t offset_s = 0;
  std::string_view rest = sc.rest();
  auto upper = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
  if (sc.peek() == 'Z' || sc.peek() == 'z') {
    sc.bump();
  } else if (rest.size() >= 3 && upper(rest[0]) == 'U' && upper(rest[1]) == 'T' &&
             upper(rest[2]) == 'C') {
    sc.bump(3);
  } else {
    int sign;
    if (sc.peek() == '+') {
      sign = 1;
      sc.bump();
    } else if (sc.peek() == '-') {
      sign = -1;
      sc.bump();
    } else if (rest.substr(0, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
      sign = -1;
      sc.bump(3);
    } else {
      return kInvalid;
    }
    auto oh = sc.digits(2, 2);
    if (!oh) return oh.error();
    while (!sc.at_end() && (sc.peek() == ':' || sc.space_len() > 0)) {
      sc.bump(sc.peek() == ':' ? 1 : sc.space_len());
    }
    auto om = sc.digits(2, 2);
    if (!om) return om.error();
    if (*om > 59 || *oh > 23) return kRange;
    offset_s = sign * (*oh * 3600 + *om * 60);
  }
  sc.skip_space();
  if (!sc.at_end()) return kTrailing;
  return to_utc({year, month, day, {hms[0], hms[1], hms[2]}, nanos, offset_s});
}

char* put_json_time(char* p, UtcTime t) {
  p = put_fraction(put_date_time(p, t), t.nanos);
  *p = 'Z';
  return p + 1;
}

void append_json_time(std::string& out, UtcTime t) {
  char text[kJsonTimeMaxChars];
  out.append(text, static_cast<std::size_t>(put_json_time(text, t) - text));
}

std::string format_json_time(UtcTime t) {
  std::string out;
  append_json_time(out, t);
  return out;
}

std::string format_store_time(UtcTime t) {
  char text[kJsonTimeMaxChars + 5];
  char* p = put_fraction(put_date_time(text, t), t.nanos);
  std::memcpy(p, "+00:00", 6);
  return std::string(text, p + 6);
}

std::string format_log_time(UtcTime t) {
  char text[kJsonTimeMaxChars];
  char* p = put_date_time(text, t);
  *p = '.';
  put_digits(p + 7, t.nanos % 1'000'000'000u / 1000, 6);
  p[7] = 'Z';
  return std::string(text, p + 8);
}

std::string format_compact_time(UtcTime t) {
  std::string s = format_json_time(UtcTime{t.seconds, 0});
  // "YYYY-MM-DDTHH:MM:SSZ" -> "YYYYMMDD-HHMMSS"
  std::string out;
  for (char c : s.substr(0, s.size() - 1)) {
    if (c == 'T') out += '-';
    else if (c != '-' && c != ':') out += c;
  }
  return out;
}

}  // namespace kestrav
