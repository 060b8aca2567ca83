/*
 * Validates own-ship sentences and turns them into fixes or velocities, and completes outgoing
 * sentences with a checksum. An incoming line is trimmed, checked against its checksum, stripped
 * to its body and split; the last three characters of the address then choose the reader. The
 * readers share small field parsers that give nothing for bad text, and each reader decides
 * whether that refuses the sentence or leaves one value empty. No state is kept between calls, and
 * the split fields are views into the caller's line.
 */
#include "nmea/sentence.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace kestrav {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The address is f[0], so the field numbers below index f directly. Both coordinates are required,
// but an unreadable speed or course leaves just that value empty.
std::optional<GpsSentence> read_rmc(std::span<const std::string_view> f) {
  // RMC: 1 time, 2 status, 3-4 latitude, 5-6 longitude, 7 speed (kn), 8 course (deg true), 9 date.
  if (f.size() < 10 || f[2] != "A") return std::nullopt;
  const auto latitude = parse_nmea_coordinate(f[3], f[4]);
  const auto longitude = parse_nmea_coordinate(f[5], f[6]);
  if (!latitude || !longitude) return std::nullopt;
  GpsSentence::Fix fix;
  fix.position.latitude = *latitude;
  fix.position.longitude = *longitude;
  fix.position.speed_knots = parse_nmea_measure(f[7]);
  fix.position.course_deg = parse_nmea_measure(f[8]);
  // The receiver gives no heading; the course over ground stands in for it.
  fix.position.heading_deg = fix.position.course_deg;
  return GpsSentence{fix};
}

// A readable, non-zero quality is required as well as both coordinates. An unreadable altitude
// does not refuse the fix, and speed, course and heading are left untouched.
std::optional<GpsSentence> read_gga(std::span<const std::string_view> f) {
  // GGA: 1 time, 2-3 latitude, 4-5 longitude, 6 fix quality, 7 satellites, 8 HDOP, 9 altitude (m).
  if (f.size() < 10) return std::nullopt;
  const auto latitude = parse_nmea_coordinate(f[2], f[3]);
  const auto longitude = parse_nmea_coordinate(f[4], f[5]);
  if (!latitude || !longitude) return std::nullopt;
  const auto quality = parse_nmea_u8(f[6]);
  if (!quality || *quality == 0) return std::nullopt;  // 0: no fix
  GpsSentence::Fix fix;
  fix.position.latitude = *latitude;
  fix.position.longitude = *longitude;
  fix.position.altitude_m = parse_nmea_measure(f[9]);
  return GpsSentence{fix};
}

}  // namespace

// The "$" run is skipped before the "!" run: "$!AB" sums "AB", giving 0x41 ^ 0x42 = 0x03, while in
// "!$AB" the "$" is part of the sum.
uint8_t nmea_checksum(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && text[pos] == '$') ++pos;
  while (pos < text.size() && text[pos] == '!') ++pos;
  uint8_t sum = 0;
  for (; pos < text.size() && text[pos] != '*'; ++pos) sum ^= static_cast<uint8_t>(text[pos]);
  return sum;
}

bool nmea_checksum_ok(std::string_view line) {
  line = trim_white_space(line);
  const size_t star = line.find('*');
  // A second "*" is refused because it would leave open where the summed text ends.
  if (star == std::string_view::npos || line.find('*', star + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view hex = line.substr(star + 1);
  if (!hex.empty() && hex.front() == '+') hex.remove_prefix(1);
  if (hex.empty()) return false;
  unsigned value = 0;
  for (const char c : hex) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    value = value * 16 + digit;
    // Tested after each digit, so a long run cannot overflow value: "1FF" goes 1, 31, 511 and
    // stops there. Leading zeros do no harm, as "003" is still 3.
    if (value > 255) return false;
  }
  return value == nmea_checksum(line.substr(0, star));
}

std::string_view sentence_body(std::string_view trimmed, char start) {
  const size_t first = trimmed.find_first_not_of(start);
  if (first == std::string_view::npos) return {};
  std::string_view body = trimmed.substr(first);
  // Without a "*", find gives npos and substr then keeps the whole body.
  return body.substr(0, body.find('*'));
}

// There is at least one field, even for an empty body, and a trailing comma adds an empty one:
// "A,,B," gives "A", "", "B", "". Keeping the empty fields is what keeps the later field numbers
// right. The views stay valid only as long as the text behind body.
std::vector<std::string_view> split_fields(std::string_view body) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    const size_t comma = body.find(',', start);
    if (comma == std::string_view::npos) {
      fields.push_back(body.substr(start));
      return fields;
    }
    fields.push_back(body.substr(start, comma - start));
    start = comma + 1;
  }
}

std::optional<double> parse_nmea_number(std::string_view field) {
  std::string_view rest = field;
  bool negative = false;
  // The sign is taken off here because from_chars does not accept a leading "+"; it is put back on
  // the result.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (equals_ignore_ascii_case(rest, "inf") || equals_ignore_ascii_case(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ignore_ascii_case(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Check the whole grammar first: from_chars would accept a prefix.
  size_t i = 0;
  size_t digits = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
  }
  // Digits on either side of the point are enough, so "5." and ".5" pass while "." and an empty
  // field do not.
  if (digits == 0) return std::nullopt;
  bool negative_exponent = false;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
      negative_exponent = rest[i] == '-';
      ++i;
    }
    const size_t exponent_start = i;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    if (i == exponent_start) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;

  double value = 0.0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // from_chars leaves value unchanged when it is out of range, so the exponent's sign picks the
  // result: "1e999" becomes infinity and "1e-999" becomes 0.
  if (ec == std::errc::result_out_of_range) {
    // Too large a magnitude reads as infinity, too small a one as zero.
    value = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != rest.data() + rest.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<double> parse_nmea_measure(std::string_view field) {
  const auto value = parse_nmea_number(field);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<uint8_t> parse_nmea_u8(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : field) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping at the first value above 255 keeps the sum from overflowing however many digits
    // follow, and makes the cast below lossless.
    if (value > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

std::optional<double> parse_nmea_coordinate(std::string_view value, std::string_view hemisphere) {
  if (value.empty() || hemisphere.empty()) return std::nullopt;
  for (const char c : value) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  const size_t dot = value.find('.');
  // The two digits before the "." start the minutes; at least one degree digit precedes them.
  if (dot == std::string_view::npos || dot < 3) return std::nullopt;
  // The split is counted back from the point, so the degrees may have two or three digits.
  // "4807.038" has its point at index 4: degrees "48", minutes "07.038", giving 48 + 7.038 / 60 =
  // 48.1173. With "123.4" the parts are "1" and "23.4".
  const auto degrees = parse_nmea_number(value.substr(0, dot - 2));
  const auto minutes = parse_nmea_number(value.substr(dot - 2));
  if (!degrees || !minutes) return std::nullopt;
  double result = *degrees + *minutes / 60.0;
  // parse_nmea_number lets "inf" and "nan" through, so they are stopped here, after the sum.
  if (!std::isfinite(result)) return std::nullopt;
  if (hemisphere.size() == 1) {
    const char h = hemisphere.front();
    if (h == 'S' || h == 's' || h == 'W' || h == 'w') result = -result;
  }
  return result;
}

// Nine fields are enough because the mode field, index 9, is not read. An unreadable course or
// speed stays empty without refusing the sentence, so both may be empty in the result.
std::optional<GpsSentence::Velocity> parse_vtg(std::span<const std::string_view> fields) {
  // VTG: 1 course true, 3 course magnetic, 5 speed (kn), 7 speed (km/h), 9 mode.
  if (fields.size() < 9) return std::nullopt;
  GpsSentence::Velocity velocity;
  velocity.course_deg = parse_nmea_measure(fields[1]);
  velocity.speed_knots = parse_nmea_measure(fields[5]);
  return velocity;
}

std::optional<GpsSentence> parse_gps_sentence(std::string_view line) {
  line = trim_white_space(line);
  if (line.empty() || line.front() != '$' || !nmea_checksum_ok(line)) return std::nullopt;
  const std::vector<std::string_view> fields = split_fields(sentence_body(line, '$'));
  // front() is valid because split_fields never returns an empty list.
  const std::string_view address = fields.front();
  if (address.size() < 3) return std::nullopt;
  // Any talker: the sentence id is the address's last three characters.
  const std::string_view id = address.substr(address.size() - 3);
  if (id == "RMC") return read_rmc(fields);
  if (id == "GGA") return read_gga(fields);
  if (id == "VTG") {
    const auto velocity = parse_vtg(fields);
    if (!velocity) return std::nullopt;
    return GpsSentence{*velocity};
  }
  return std::nullopt;
}

// Leading characters are stripped in the same order as nmea_checksum skips them, so a prefix
// already present is neither doubled nor summed. "$AB*" becomes "$AB*03".
std::string finish_nmea_sentence(std::string_view text) {
  const char start = (!text.empty() && text.front() == '!') ? '!' : '$';
  std::string_view body = text;
  while (!body.empty() && body.front() == '$') body.remove_prefix(1);
  while (!body.empty() && body.front() == '!') body.remove_prefix(1);
  while (!body.empty() && body.back() == '*') body.remove_suffix(1);
  return fmt::format("{}{}*{:02X}", start, body, nmea_checksum(body));
}

}  // namespace kestrav
