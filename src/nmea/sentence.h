// NMEA 0183 sentences of the own-ship sensor: checksums, the numeric and coordinate fields, the
// RMC, GGA and VTG readers, and the writer that completes a sentence with its checksum.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/track.h"

namespace kestrav {

// One accepted own-ship sentence.
struct GpsSentence {
  // RMC or GGA: a candidate position. Its timestamp is left unset; the position is stamped when
  // it is applied to the own-ship track.
  struct Fix {
    Position position;
    bool operator==(const Fix&) const = default;
  };
  // VTG: speed over ground and true course over ground, each when the sentence gives one.
  struct Velocity {
    std::optional<double> speed_knots;
    std::optional<double> course_deg;
    bool operator==(const Velocity&) const = default;
  };

  std::variant<Fix, Velocity> kind;
  bool operator==(const GpsSentence&) const = default;
};

// Exclusive-or of the bytes after the leading "$" and "!" characters and before the first "*";
// 0 when nothing is left.
uint8_t nmea_checksum(std::string_view text);

// True when the line, trimmed of white space, holds exactly one "*" followed by a hexadecimal
// value (0 to 255) equal to the checksum of what precedes it.
bool nmea_checksum_ok(std::string_view line);

// The body of a trimmed sentence line: without its run of leading `start` characters, up to the
// first "*".
std::string_view sentence_body(std::string_view trimmed, char start);

// Splits a sentence body at every ",", keeping empty fields.
std::vector<std::string_view> split_fields(std::string_view body);

// A decimal number field: optional sign, digits with an optional fraction, optional exponent; or
// "inf", "infinity", "nan" in any case. Nothing for an empty field or any other text.
std::optional<double> parse_nmea_number(std::string_view field);

// A number field for a speed, course or altitude: as parse_nmea_number, but a value that is not
// finite counts as no value, since a receiver that writes "nan" has no measurement.
std::optional<double> parse_nmea_measure(std::string_view field);

// An unsigned 8-bit decimal field: digits, optionally after one "+", 0 to 255.
std::optional<uint8_t> parse_nmea_u8(std::string_view field);

// "ddmm.mmm" (any number of degree digits) with its hemisphere, as signed decimal degrees; "S"
// and "W" (any case) are negative. Nothing for a malformed value and for a value that is not
// finite, so "nan" never becomes a latitude or longitude.
std::optional<double> parse_nmea_coordinate(std::string_view value, std::string_view hemisphere);

// Speed (field 5) and true course (field 1) of a VTG sentence's fields; nothing for fewer than 9.
std::optional<GpsSentence::Velocity> parse_vtg(std::span<const std::string_view> fields);

// A "$" line holding RMC (status "A"), GGA (fix quality 1 or more) or VTG from any talker; nothing
// when the line is refused.
std::optional<GpsSentence> parse_gps_sentence(std::string_view line);

// Completes a sentence: strips leading "$" then "!" and trailing "*", and returns the start
// character ("!" when the text began with "!", else "$"), the text, "*" and the checksum as two
// upper-case hexadecimal digits.
std::string finish_nmea_sentence(std::string_view text);

}  // namespace kestrav
