// AIS reception: assembly of "!" sentences into messages (the fragment buffer), the six-bit
// de-armouring, a bounds-checked bit reader and the decoders of the message types the station uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "records/track.h"

namespace kestrav {

// The messages whose fragments are still arriving, by group key ("AIVDM_3_2", "AIVDM_2").
// Bounded: at most kMaxGroups open groups (the least recently fed is dropped to make room), and a
// group that has received no fragment for kGroupLifetime is dropped, so a stream of lost or
// forged fragments cannot grow memory without limit.
class AisFragmentBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxGroups = 64;
  static constexpr Clock::duration kGroupLifetime = std::chrono::seconds(30);

  // Feeds one fragment; gives the joined payload when the group is complete. number is nothing
  // when the sentence's fragment number is empty or unreadable: such a fragment sorts as 1.
  std::optional<std::string> add(std::string key, uint8_t count, std::optional<uint8_t> number,
                                 std::string_view payload, Clock::time_point now);

  size_t group_count() const { return groups_.size(); }

 private:
  struct Fragment {
    uint8_t number;  // the order among the group's fragments
    bool numbered;   // the sentence gave a readable number
    std::string payload;
  };
  struct Group {
    std::vector<Fragment> fragments;  // arrival order
    Clock::time_point last_fragment;
  };

  void drop_stale(Clock::time_point now);

  std::unordered_map<std::string, Group> groups_;
};

// Checks one "!" line (checksum, at least 6 fields) and passes it through the buffer. Gives the
// complete payload of a message, or nothing: the line was refused or its message waits for more
// fragments.
std::optional<std::string> assemble_ais_sentence(
    AisFragmentBuffer& buffer, std::string_view line,
    AisFragmentBuffer::Clock::time_point now = AisFragmentBuffer::Clock::now());

// The de-armoured payload: six bits per character, first bit most significant.
class AisBits {
 public:
  // Nothing when a character lies outside "0"-"W" and "`"-"w".
  static std::optional<AisBits> from_payload(std::string_view payload);

  size_t size() const { return sixbits_.size() * 6; }
  // The field of `width` bits (1 to 32) at `offset`, first bit most significant; nothing when the
  // field runs past the end.
  std::optional<uint32_t> read_unsigned(size_t offset, size_t width) const;
  // The same, read as a two's complement number.
  std::optional<int32_t> read_signed(size_t offset, size_t width) const;

 private:
  std::vector<uint8_t> sixbits_;
};

// One decoded message.
struct AisReport {
  // Types 1, 2, 3 and 18. No position when the message holds the "not available" longitude or
  // latitude.
  struct PositionReport {
    std::optional<Position> position;
    bool operator==(const PositionReport&) const = default;
  };
  // Type 4.
  struct BaseStation {
    bool operator==(const BaseStation&) const = default;
  };
  // Type 5.
  struct StaticVoyage {
    std::string callsign;
    std::string name;
    std::string destination;
    bool operator==(const StaticVoyage&) const = default;
  };
  // Type 19.
  struct ExtendedClassB {
    std::optional<Position> position;
    std::string name;
    bool operator==(const ExtendedClassB&) const = default;
  };
  // Type 24 part A.
  struct StaticDataA {
    std::string name;
    bool operator==(const StaticDataA&) const = default;
  };
  // Type 24 part B.
  struct StaticDataB {
    bool operator==(const StaticDataB&) const = default;
  };

  uint8_t message_type = 0;
  uint32_t mmsi = 0;
  std::variant<PositionReport, BaseStation, StaticVoyage, ExtendedClassB, StaticDataA, StaticDataB>
      kind;
  bool operator==(const AisReport&) const = default;
};

// Latitude and longitude of a position block, in degrees.
struct AisLonLat {
  double longitude = 0.0;
  double latitude = 0.0;
};

// Decodes a complete payload; nothing for a bad character, a message shorter than its type needs
// or a type the station does not read.
std::optional<AisReport> decode_ais_payload(std::string_view payload);

// The 28-bit longitude at `offset` and the 27-bit latitude that follows it; nothing when they run
// past the end.
std::optional<AisLonLat> decode_ais_lon_lat(const AisBits& bits, size_t offset);

// The position block (speed, accuracy, longitude, latitude, course, heading) at `offset`. Nothing
// when it runs past the end or holds the "not available" longitude (181) or latitude (91). The
// timestamp is left unset: positions are stamped when they are applied.
std::optional<Position> decode_ais_position(const AisBits& bits, size_t offset);

// `count` six-bit characters from `offset`; a character cut short by the end of the bits is made
// of the bits that are there. Trailing "@" are removed, then spaces at both ends.
std::string decode_ais_text(const AisBits& bits, size_t offset, size_t count);

// Six-bit armouring of a bit string whose length is a multiple of six (bits as 0/1 values).
std::string armour_ais_bits(const std::vector<uint8_t>& bits);

}  // namespace kestrav
