// Number conversion of the JSON layer: the shortest decimal text of a double (the writer's and
// the refusal texts' form of a number), and the description of a number in a refusal.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json.h"

namespace kestrav::json {

namespace {

constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Writes v (below 10^8) as exactly eight digits ending just before end.
void put_eight_digits(char* end, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    end -= 2;
    std::memcpy(end, &kDigitPairs[2 * (v % 100)], 2);
    v /= 100;
  }
}

// Writes v in decimal ending just before end; returns where its digits start. Blocks of eight
// digits are written with 32-bit arithmetic (the seventeen digits of a coordinate in three).
char* put_decimal_backwards(char* end, uint64_t v) {
  while (v >= 100'000'000) {
    end -= 8;
    put_eight_digits(end + 8, static_cast<uint32_t>(v % 100'000'000));
    v /= 100'000'000;
  }
  auto rest = static_cast<uint32_t>(v);
  while (rest >= 100) {
    end -= 2;
    std::memcpy(end, &kDigitPairs[2 * (rest % 100)], 2);
    rest /= 100;
  }
  if (rest >= 10) {
    end -= 2;
    std::memcpy(end, &kDigitPairs[2 * rest], 2);
  } else {
    *--end = static_cast<char>('0' + rest);
  }
  return end;
}

// The shortest decimal that reads back to v (v finite and > 0), from fmt's Dragonbox (exported by
// libfmt), more than twice as fast as std::to_chars.
fmt::detail::dragonbox::decimal_fp<double> shortest_decimal(double v) {
  return fmt::detail::dragonbox::to_decimal(v);
}

// The digits of a shortest decimal without trailing zeros, written at the end of buf, and the
// power of ten of the first one.
struct Shortest {
  const char* digits;
  int count;
  int exponent;
};

Shortest shortest_digits(const fmt::detail::dragonbox::decimal_fp<double>& decimal,
                         char (&buf)[24]) {
  char* end = buf + sizeof buf;
  const char* first = put_decimal_backwards(end, decimal.significand);
  const auto written = static_cast<int>(end - first);
  int count = written;
  while (count > 1 && first[count - 1] == '0') --count;
  return {first, count, decimal.exponent + written - 1};
}

// Positional digits d1..dn x 10^E at p, padded with zeros; ".0" when whole if asked.
char* put_positional(char* p, const char* d, int n, int e, bool point_zero) {
  const auto count = static_cast<std::size_t>(n);
  if (e < 0) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(-e - 1));
    p += -e - 1;
    std::memcpy(p, d, count);
    return p + count;
  }
  const auto whole = static_cast<std::size_t>(e + 1);
  if (e <= n - 2) {
    std::memcpy(p, d, whole);
    p[whole] = '.';
    std::memcpy(p + whole + 1, d + whole, count - whole);
    return p + count + 1;
  }
  std::memcpy(p, d, count);
  std::memset(p + count, '0', whole - count);
  p += whole;
  if (point_zero) {
    std::memcpy(p, ".0", 2);
    p += 2;
  }
  return p;
}

// Values below 2^31 that some decimal of at most three places reads back to exactly (speeds,
// courses, headings, most hand-typed values): the integer of thousandths is found with one
// multiplication and checked with one division, since both operands of that division are exact
// and its rounding is the rounding of reading the decimal. Below 2^31 two such decimals are
// further apart than any double's rounding interval, so the one found is the only one with so
// few places, and dropping its trailing zeros gives the shortest text. Returns nullptr otherwise.
char* put_thousandths(char* p, double magnitude) {
  if (magnitude >= 2147483648.0) return nullptr;
  const double scaled = magnitude * 1000.0;
  // Adding and taking away 1.5 x 2^52 rounds to a whole number without leaving the registers.
  constexpr double kRounder = 6755399441055744.0;
  const double nearest = (scaled + kRounder) - kRounder;
  // Far from a whole number of thousandths (most coordinates): no such decimal, and no division.
  const double off = scaled - nearest;
  if (off > 1e-6 || off < -1e-6) return nullptr;
  if (nearest / 1000.0 != magnitude) return nullptr;
  const auto thousandths = static_cast<uint64_t>(static_cast<int64_t>(nearest));
  char digits[24];
  char* end = digits + sizeof digits;
  const char* first = put_decimal_backwards(end, thousandths / 1000);
  const auto whole = static_cast<std::size_t>(end - first);
  std::memcpy(p, first, whole);
  p += whole;
  *p++ = '.';
  const uint64_t fraction = thousandths % 1000;
  if (fraction == 0) {
    *p = '0';
    return p + 1;
  }
  p[0] = static_cast<char>('0' + fraction / 100);
  p[1] = static_cast<char>('0' + fraction / 10 % 10);
  p[2] = static_cast<char>('0' + fraction % 10);
  int places = 3;
  while (p[places - 1] == '0') --places;
  return p + places;
}

}  // namespace

namespace detail {

char* put_f64(char* p, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  if (std::signbit(v)) *p++ = '-';
  v = std::fabs(v);
  if (v == 0.0) {
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  // Positional between 1e-5 and 1e15 (".0" on whole values), with an exponent outside.
  if (v >= 1e-5 && v < 1e15) {
    if (char* end = put_thousandths(p, v)) return end;
  }
  const auto decimal = shortest_decimal(v);
  const int written = fmt::detail::count_digits(decimal.significand);
  const int first_power = decimal.exponent + written - 1;
  if (first_power >= 0 && decimal.exponent < 0) {
    // A whole part and a fraction (most coordinates): the digits go in place one to the right,
    // the whole part moves back over the point's place, and trailing zeros of the fraction go.
    char* end = p + written + 1;
    put_decimal_backwards(end, decimal.significand);
    const int whole = first_power + 1;
    for (int i = 0; i < whole; ++i) p[i] = p[i + 1];
    p[whole] = '.';
    while (end[-1] == '0' && end[-2] != '.') --end;
    return end;
  }
  char buf[24];
  const Shortest shortest = shortest_digits(decimal, buf);
  const char* d = shortest.digits;
  const int n = shortest.count;
  const int e = shortest.exponent;
  if (e >= -5 && e <= 15) return put_positional(p, d, n, e, true);
  *p++ = d[0];
  if (n > 1) {
    *p++ = '.';
    std::memcpy(p, d + 1, static_cast<std::size_t>(n - 1));
    p += n - 1;
  }
  *p++ = 'e';
  *p++ = e < 0 ? '-' : '+';
  char exponent[8];
  char* end = exponent + sizeof exponent;
  const char* first = put_decimal_backwards(end, static_cast<uint64_t>(e < 0 ? -e : e));
  std::memcpy(p, first, static_cast<std::size_t>(end - first));
  return p + (end - first);
}

}  // namespace detail

void append_f64(std::string& out, double v) {
  char text[detail::kF64MaxChars];
  out.append(text, static_cast<std::size_t>(detail::put_f64(text, v) - text));
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::u64: return fmt::format("integer `{}`", n.u);
    case Number::Kind::i64: return fmt::format("integer `{}`", n.i);
    case Number::Kind::f64: break;
  }
  std::string out = "floating point `";
  double v = n.f;
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else {
    if (std::signbit(v)) out += '-';
    v = std::fabs(v);
    if (v == 0.0) {
      out += "0.0";
    } else {
      char buf[24];
      const Shortest shortest = shortest_digits(shortest_decimal(v), buf);
      char text[400];  // the smallest subnormal has 323 zeros after the point
      const char* end =
          put_positional(text, shortest.digits, shortest.count, shortest.exponent, true);
      out.append(text, static_cast<std::size_t>(end - text));
    }
  }
  out += '`';
  return out;
}

}  // namespace kestrav::json
