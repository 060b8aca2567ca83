#include "nmea/ais.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "nmea/sentence.h"

namespace kestrav {

namespace {

// "Not available" values of the position block (ITU-R M.1371-5, Annex 8, Table 45).
constexpr uint32_t kSpeedNotAvailable = 1023;             // 0.1 kn
constexpr uint32_t kCourseNotAvailable = 3600;            // 0.1 deg; 3601-4095 are unused
constexpr uint32_t kHeadingNotAvailable = 511;            // deg
constexpr int32_t kLongitudeNotAvailable = 181 * 600000;  // 1/10000 min
constexpr int32_t kLatitudeNotAvailable = 91 * 600000;    // 1/10000 min
constexpr double kSpeedScale = 10.0;                      // raw units per knot
constexpr double kCourseScale = 10.0;                     // raw units per degree
constexpr double kLonLatScale = 600000.0;                 // raw units per degree

// Fields common to every message (M.1371-5, Annex 8, first three fields of every message).
constexpr size_t kTypeBit = 0, kTypeWidth = 6;
constexpr size_t kMmsiBit = 8, kMmsiWidth = 30;  // repeat indicator (bits 6-7) is not read
constexpr size_t kCommonBits = 38;

// The raw longitude and latitude, two's complement, 1/10000 min.
struct RawLonLat {
  int32_t longitude;  // 28 bits
  int32_t latitude;   // 27 bits
};

std::optional<RawLonLat> read_lon_lat(const AisBits& bits, size_t p) {
  const auto lon = bits.read_signed(p, 28);       // p,      28: longitude
  const auto lat = bits.read_signed(p + 28, 27);  // p + 28, 27: latitude
  if (!lon || !lat) return std::nullopt;
  return RawLonLat{*lon, *lat};
}

// The raw integers of one position block, in bit order.
struct RawPositionBlock {
  uint32_t speed;  // 10 bits
  RawLonLat lon_lat;
  uint32_t course;   // 12 bits
  uint32_t heading;  // 9 bits
};

std::optional<RawPositionBlock> read_position_block(const AisBits& bits, size_t p) {
  // Each line: offset, width, field and unit. Position accuracy (1 bit at p + 10) is not read.
  const auto speed = bits.read_unsigned(p, 10);        // p,      10: SOG, 0.1 kn
  const auto lon_lat = read_lon_lat(bits, p + 11);     // p + 11, 55: longitude, latitude
  const auto course = bits.read_unsigned(p + 66, 12);  // p + 66, 12: COG, 0.1 deg
  const auto heading = bits.read_unsigned(p + 78, 9);  // p + 78,  9: true heading, deg
  if (!speed || !lon_lat || !course || !heading) return std::nullopt;
  return RawPositionBlock{*speed, *lon_lat, *course, *heading};
}

// The one place where raw units become degrees and knots.
AisLonLat scale_lon_lat(const RawLonLat& raw) {
  return AisLonLat{raw.longitude / kLonLatScale, raw.latitude / kLonLatScale};
}

std::optional<Position> scale_position_block(const RawPositionBlock& raw) {
  if (raw.lon_lat.longitude == kLongitudeNotAvailable ||
      raw.lon_lat.latitude == kLatitudeNotAvailable) {
    return std::nullopt;
  }
  const AisLonLat degrees = scale_lon_lat(raw.lon_lat);
  Position position;
  position.longitude = degrees.longitude;
  position.latitude = degrees.latitude;
  if (raw.speed < kSpeedNotAvailable) position.speed_knots = raw.speed / kSpeedScale;
  if (raw.course < kCourseNotAvailable) position.course_deg = raw.course / kCourseScale;
  if (raw.heading < kHeadingNotAvailable) position.heading_deg = static_cast<double>(raw.heading);
  return position;
}

std::string group_key(std::string_view tag, std::string_view sequence_id, uint8_t count) {
  if (sequence_id.empty()) return fmt::format("{}_{}", tag, count);
  return fmt::format("{}_{}_{}", tag, sequence_id, count);
}

// Value of an armoured payload character, or nothing outside "0"-"W" and "`"-"w".
std::optional<uint8_t> sixbit_value(char c) {
  const auto code = static_cast<unsigned char>(c);
  if (code >= 48 && code <= 87) return static_cast<uint8_t>(code - 48);
  if (code >= 96 && code <= 119) return static_cast<uint8_t>(code - 56);
  return std::nullopt;
}

}  // namespace

// ---- Assembly ----

std::optional<std::string> AisFragmentBuffer::add(std::string key, uint8_t count,
                                                  std::optional<uint8_t> number,
                                                  std::string_view payload, Clock::time_point now) {
  drop_stale(now);
  auto it = groups_.find(key);
  if (it == groups_.end()) {
    if (groups_.size() >= kMaxGroups) {
      const auto oldest = std::min_element(groups_.begin(), groups_.end(), [](auto& a, auto& b) {
        return a.second.last_fragment < b.second.last_fragment;
      });
      groups_.erase(oldest);
    }
    it = groups_.emplace(std::move(key), Group{}).first;
  }
  Group& group = it->second;
  // A fragment number already held begins a new message on this key: the rest of the previous
  // one was lost, and joining would mix halves of two messages or double a payload. Otherwise
  // fragments join in any order (a multiplexer may reorder them), and those without a readable
  // number simply count.
  const bool repeated =
      number && std::any_of(group.fragments.begin(), group.fragments.end(),
                            [&](const auto& f) { return f.numbered && f.number == *number; });
  if (repeated) group.fragments.clear();
  group.fragments.push_back({number.value_or(1), number.has_value(), std::string(payload)});
  group.last_fragment = now;
  if (group.fragments.size() < count) return std::nullopt;

  std::stable_sort(group.fragments.begin(), group.fragments.end(),
                   [](const auto& a, const auto& b) { return a.number < b.number; });
  std::string joined;
  for (const auto& fragment : group.fragments) joined += fragment.payload;
  groups_.erase(it);
  return joined;
}

void AisFragmentBuffer::drop_stale(Clock::time_point now) {
  std::erase_if(groups_, [&](const auto& entry) {
    return now - entry.second.last_fragment > kGroupLifetime;
  });
}

std::optional<std::string> assemble_ais_sentence(AisFragmentBuffer& buffer, std::string_view line,
                                                 AisFragmentBuffer::Clock::time_point now) {
  line = trim_white_space(line);
  if (line.empty() || line.front() != '!' || !nmea_checksum_ok(line)) return std::nullopt;
  const std::vector<std::string_view> fields = split_fields(sentence_body(line, '!'));
  // 0 tag, 1 fragment count, 2 fragment number, 3 sequential message id, 4 channel, 5 payload,
  // 6 fill bits (not used).
  if (fields.size() < 6) return std::nullopt;
  const uint8_t count = parse_nmea_u8(fields[1]).value_or(1);
  const std::optional<uint8_t> number = parse_nmea_u8(fields[2]);
  if (count == 1) return std::string(fields[5]);
  // A count of 0 can never complete; keeping such groups would only hold memory.
  if (count == 0) return std::nullopt;
  return buffer.add(group_key(fields[0], fields[3], count), count, number, fields[5], now);
}

// ---- Bits ----

std::optional<AisBits> AisBits::from_payload(std::string_view payload) {
  AisBits bits;
  bits.sixbits_.reserve(payload.size());
  for (const char c : payload) {
    const auto value = sixbit_value(c);
    if (!value) return std::nullopt;
    bits.sixbits_.push_back(*value);
  }
  return bits;
}

std::optional<uint32_t> AisBits::read_unsigned(size_t offset, size_t width) const {
  if (width == 0 || width > 32 || offset > size() || width > size() - offset) return std::nullopt;
  uint32_t value = 0;
  for (size_t bit = offset; bit < offset + width; ++bit) {
    const uint8_t sixbit = sixbits_[bit / 6];
    value = (value << 1) | ((sixbit >> (5 - bit % 6)) & 1u);
  }
  return value;
}

std::optional<int32_t> AisBits::read_signed(size_t offset, size_t width) const {
  const auto raw = read_unsigned(offset, width);
  if (!raw) return std::nullopt;
  const int64_t value = *raw;
  const int64_t sign_bit = int64_t{1} << (width - 1);
  return static_cast<int32_t>((value & sign_bit) ? value - (sign_bit << 1) : value);
}

std::string armour_ais_bits(const std::vector<uint8_t>& bits) {
  std::string payload;
  payload.reserve((bits.size() + 5) / 6);
  for (size_t i = 0; i < bits.size(); i += 6) {
    unsigned value = 0;
    for (size_t j = i; j < i + 6; ++j) value = (value << 1) | (j < bits.size() ? bits[j] & 1u : 0u);
    payload.push_back(static_cast<char>(value < 40 ? value + 48 : value + 56));
  }
  return payload;
}

// ---- Field decoders ----

std::optional<AisLonLat> decode_ais_lon_lat(const AisBits& bits, size_t offset) {
  const auto raw = read_lon_lat(bits, offset);
  if (!raw) return std::nullopt;
  return scale_lon_lat(*raw);
}

std::optional<Position> decode_ais_position(const AisBits& bits, size_t offset) {
  const auto raw = read_position_block(bits, offset);
  if (!raw) return std::nullopt;
  return scale_position_block(*raw);
}

std::string decode_ais_text(const AisBits& bits, size_t offset, size_t count) {
  std::string text;
  text.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t value = 0;
    // A character cut short by the end of the message keeps the bits that are there; one wholly
    // beyond the end is 0.
    if (offset < bits.size() && 6 * i < bits.size() - offset) {
      const size_t start = offset + 6 * i;
      value = bits.read_unsigned(start, std::min<size_t>(6, bits.size() - start)).value_or(0);
    }
    // Six-bit ASCII: 0 is "@", 1-31 are "A" to "_", 32-63 are space to "?".
    text.push_back(static_cast<char>(value < 32 ? value + 64 : value));
  }
  while (!text.empty() && text.back() == '@') text.pop_back();
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// ---- Messages ----

std::optional<AisReport> decode_ais_payload(std::string_view payload) {
  const auto bits = AisBits::from_payload(payload);
  if (!bits || bits->size() < kCommonBits) return std::nullopt;
  AisReport report;
  report.message_type = static_cast<uint8_t>(*bits->read_unsigned(kTypeBit, kTypeWidth));
  report.mmsi = *bits->read_unsigned(kMmsiBit, kMmsiWidth);
  const size_t size = bits->size();

  switch (report.message_type) {
    case 1:
    case 2:
    case 3:
      // Class A position report (M.1371-5, Annex 8, Table 45): 168 bits, position block at 50
      // after navigational status (4 bits at 38) and rate of turn (8 bits at 42).
      if (size < 168) return std::nullopt;
      report.kind = AisReport::PositionReport{decode_ais_position(*bits, 50)};
      return report;
    case 4:
      // Base station report: 168 bits; nothing beyond the MMSI is used.
      if (size < 168) return std::nullopt;
      report.kind = AisReport::BaseStation{};
      return report;
    case 5: {
      // Static and voyage related data: 424 bits in practice; 420 are required, the last
      // destination character may be cut short.
      if (size < 420) return std::nullopt;
      AisReport::StaticVoyage voyage;
      voyage.callsign = decode_ais_text(*bits, 70, 7);       // 42 bits at 70
      voyage.name = decode_ais_text(*bits, 112, 20);         // 120 bits at 112
      voyage.destination = decode_ais_text(*bits, 302, 20);  // 120 bits at 302
      report.kind = std::move(voyage);
      return report;
    }
    case 18:
      // Standard class B position report: 168 bits, position block at 46 after 8 spare bits.
      if (size < 168) return std::nullopt;
      report.kind = AisReport::PositionReport{decode_ais_position(*bits, 46)};
      return report;
    case 19: {
      // Extended class B position report (M.1371-5, Annex 8, Table 71): 312 bits in practice,
      // 300 required; position block at 46, name 120 bits at 143.
      if (size < 300) return std::nullopt;
      AisReport::ExtendedClassB extended;
      extended.position = decode_ais_position(*bits, 46);
      extended.name = decode_ais_text(*bits, 143, 20);
      report.kind = std::move(extended);
      return report;
    }
    case 24: {
      // Static data report: part number 2 bits at 38; part A holds the name, 120 bits at 40.
      // Only 40 bits are required: a short part A gives the characters that are there.
      if (size < 40) return std::nullopt;
      const uint32_t part = *bits->read_unsigned(38, 2);
      if (part == 0) {
        report.kind = AisReport::StaticDataA{decode_ais_text(*bits, 40, 20)};
      } else {
        report.kind = AisReport::StaticDataB{};
      }
      return report;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace kestrav
