/*
 * Checks the AIS decoder and the fragment assembly against messages whose expected values are
 * known. BitBuilder collects fields as single bits and armours them into a payload;
 * position_message() uses it to lay out a header and a position block, so that a test can change
 * one raw field and compare the decoded value. The decoding tests hand such payloads to AisBits or
 * decode_ais_payload() with no sentence around them. The assembly tests wrap short texts in
 * sentences and look at how AisFragmentBuffer joins, orders, drops and expires fragments, with the
 * time passed in as an argument. The simulation sentence goes through both stages.
 */
#include "nmea/ais.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nmea/sentence.h"

namespace kestrav {
namespace {

// Builds a bit string field by field, most significant bit first, and armours it.
class BitBuilder {
 public:
  // Writes the low `width` bits of the value, so a negative number goes in as two's complement: -1
  // in 28 bits is 28 ones. Higher bits are dropped without notice, so the caller must pick a width
  // that holds the value.
  BitBuilder& put(int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) bits_.push_back(static_cast<uint8_t>((value >> i) & 1));
    return *this;
  }
  // Zero bits up to `size`.
  BitBuilder& pad_to(size_t size) {
    while (bits_.size() < size) bits_.push_back(0);
    // A string already longer than `size` is left as it is; resize() is the one that can shorten.
    return *this;
  }
  // Six-bit characters of a text ("@" = 0, "A" = 1, space = 32).
  BitBuilder& text(std::string_view s, size_t count) {
    // Always writes `count` characters, 6 * count bits: a shorter text is filled up with "@" (six
    // zero bits) and a longer one is cut.
    for (size_t i = 0; i < count; ++i) {
      const int c = i < s.size() ? static_cast<unsigned char>(s[i]) : '@';
      // Codes from 64 up move down by 64 and the others stay: "E" is 69 and becomes 5, "1" is 49
      // and stays 49. Lower case has no six-bit code, so texts here must be in capitals.
      put(c >= 64 ? c - 64 : c, 6);
    }
    return *this;
  }
  // Cuts or zero-pads to exactly `size` bits.
  BitBuilder& resize(size_t size) {
    bits_.resize(size, 0);
    return *this;
  }
  size_t size() const { return bits_.size(); }
  std::string payload() const {
    // The padding goes into a copy, because one payload character carries six bits but the builder
    // must keep its true length. A 28-bit field becomes 30 bits, five characters.
    std::vector<uint8_t> padded = bits_;
    while (padded.size() % 6 != 0) padded.push_back(0);
    return armour_ais_bits(padded);
  }

 private:
  // One element per bit, holding 0 or 1, in the order the decoder reads them.
  std::vector<uint8_t> bits_;
};

// Position fields as the integers sent on air, before scaling. The defaults are those of the
// worked example below: speed 95 is 9.5 knots, course 3000 is 300.0 degrees, heading is in whole
// degrees, and longitude and latitude count 1/600000 of a degree. A test overrides the field it is
// about and leaves the rest valid.
struct RawBlock {
  int64_t speed = 95;
  int64_t longitude = -2790034;
  int64_t latitude = 28992013;
  int64_t course = 3000;
  int64_t heading = 300;
};

// Type, repeat, MMSI, then zeros up to the position block at `block`, the block, then zeros up to
// `total` bits.
BitBuilder position_message(int type, uint32_t mmsi, const RawBlock& raw, size_t block,
                            size_t total) {
  BitBuilder b;
  // The header takes 6 + 2 + 30 = 38 bits. The block starts at bit 50 in types 1 to 3 and at bit
  // 46 in types 18 and 19, so pad_to() fills the gap between them.
  b.put(type, 6).put(0, 2).put(mmsi, 30).pad_to(block);
  // The single bit between speed and longitude puts the longitude 11 bits into the block. The
  // whole block is 10 + 1 + 28 + 27 + 12 + 9 = 87 bits.
  b.put(raw.speed, 10).put(1, 1).put(raw.longitude, 28).put(raw.latitude, 27);
  // A `total` smaller than the end of the block cuts into it, which the tests of minimum lengths
  // rely on.
  b.put(raw.course, 12).put(raw.heading, 9).resize(total);
  return b;
}

// Turns a body written without a checksum into a complete sentence; assembly refuses a line that
// has none.
std::string line(std::string_view body) { return finish_nmea_sentence(body); }

TEST(AisDecode, SimulationSentenceWorkedExample) {
  AisFragmentBuffer buffer;
  // The payload has 28 characters, 168 bits, which is the shortest type 1 message the decoder
  // takes.
  const auto payload =
      assemble_ais_sentence(buffer, "!AIVDM,1,1,,A,13HOFg001OwbecLKaR3Kf9H00000,0*04");
  ASSERT_TRUE(payload.has_value());
  const auto report = decode_ais_payload(*payload);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->message_type, 1);
  EXPECT_EQ(report->mmsi, 227006140u);
  const auto* pr = std::get_if<AisReport::PositionReport>(&report->kind);
  ASSERT_NE(pr, nullptr);
  ASSERT_TRUE(pr->position.has_value());
  EXPECT_EQ(pr->position->speed_knots, 9.5);
  EXPECT_DOUBLE_EQ(pr->position->longitude, -2790034 / 600000.0);
  EXPECT_DOUBLE_EQ(pr->position->latitude, 28992013 / 600000.0);
  EXPECT_EQ(pr->position->course_deg, 300.0);
  EXPECT_EQ(pr->position->heading_deg, 300.0);
  // The position block has no altitude field, so the decoder must leave it empty and not report 0.
  EXPECT_EQ(pr->position->altitude_m, std::nullopt);
}

// The armour uses two runs of characters: "0" to "W" stand for 0 to 39 (code minus 48) and "`" to
// "w" for 40 to 63 (code minus 56). The cases sit on the ends of both runs and just outside them,
// including the gap from "X" to "_".
TEST(AisBitsTest, DeArmouringCharacters) {
  struct Case {
    const char* name;
    std::string_view payload;
    std::optional<uint32_t> value;
  };
  const std::vector<Case> cases = {
      {"zero", "0", 0},
      {"W", "W", 39},
      {"backquote", "`", 40},
      {"w", "w", 63},
      {"X refused", "X", std::nullopt},
      {"space refused", " ", std::nullopt},
      {"underscore refused", "_", std::nullopt},
      {"x refused", "x", std::nullopt},
      {"slash refused", "/", std::nullopt},
      {"non ascii refused", "\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bits = AisBits::from_payload(c.payload);
    ASSERT_EQ(bits.has_value(), c.value.has_value());
    if (bits) {
      EXPECT_EQ(bits->read_unsigned(0, 6), c.value);
    }
  }
}

TEST(AisBitsTest, ReadsAreBoundsChecked) {
  const auto bits = AisBits::from_payload("w0w");  // 111111 000000 111111
  ASSERT_TRUE(bits.has_value());
  EXPECT_EQ(bits->size(), 18u);
  EXPECT_EQ(bits->read_unsigned(0, 18), 0b111111000000111111u);
  // A read may cross a character border: bits 4 and 5 are the last ones of the first "w" and bits
  // 6 and 7 the first zeros of "0".
  EXPECT_EQ(bits->read_unsigned(4, 4), 0b1100u);
  EXPECT_EQ(bits->read_unsigned(17, 1), 1u);
  EXPECT_EQ(bits->read_unsigned(17, 2), std::nullopt);
  EXPECT_EQ(bits->read_unsigned(18, 1), std::nullopt);
  // Offset plus width would wrap around to 1 here, so a bounds check that simply adds the two
  // would let this read through.
  EXPECT_EQ(bits->read_unsigned(SIZE_MAX, 2), std::nullopt);
  // The width must be from 1 to 32, as the result is a 32-bit number; other widths give nothing
  // even where enough bits are there.
  EXPECT_EQ(bits->read_unsigned(0, 0), std::nullopt);
  EXPECT_EQ(bits->read_unsigned(0, 33), std::nullopt);
}

// The first bit of the field is its sign whatever the width: 0x8000000 in 28 bits is 2^27 with the
// sign set, so -134217728, while the same bit in a wider field would be plain magnitude.
TEST(AisBitsTest, SignedFieldsAtTheirBoundaries) {
  struct Case {
    const char* name;
    int64_t raw;
    int width;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"28-bit largest", 0x7FFFFFF, 28, 134217727},
      {"28-bit smallest", 0x8000000, 28, -134217728},
      {"28-bit minus one", 0xFFFFFFF, 28, -1},
      {"27-bit largest", 0x3FFFFFF, 27, 67108863},
      {"27-bit smallest", 0x4000000, 27, -67108864},
      {"32-bit smallest", 0x80000000, 32, INT32_MIN},
      {"1-bit set", 1, 1, -1},
      {"zero", 0, 28, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitBuilder b;
    b.put(c.raw, c.width);
    const auto bits = AisBits::from_payload(b.payload());
    ASSERT_TRUE(bits.has_value());
    EXPECT_EQ(bits->read_signed(0, c.width), c.expected);
  }
}

// Payload lengths go in steps of six bits, so each limit is tested with the last length refused
// and the first one accepted. The block at bit 46 suits types 18 and 19 only, which does no harm
// because just the type and the MMSI are compared.
TEST(AisDecode, MinimumLengthOfEachType) {
  struct Case {
    const char* name;
    int type;
    size_t bits;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"type 1 at 162", 1, 162, false},   {"type 1 at 168", 1, 168, true},
      {"type 1 at 174", 1, 174, true},    {"type 2 at 168", 2, 168, true},
      {"type 3 at 162", 3, 162, false},   {"type 3 at 168", 3, 168, true},
      {"type 4 at 162", 4, 162, false},   {"type 4 at 168", 4, 168, true},
      {"type 5 at 414", 5, 414, false},   {"type 5 at 420", 5, 420, true},
      {"type 18 at 162", 18, 162, false}, {"type 18 at 168", 18, 168, true},
      {"type 19 at 294", 19, 294, false}, {"type 19 at 300", 19, 300, true},
      {"type 24 at 36", 24, 36, false},   {"type 24 at 42", 24, 42, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = position_message(c.type, 1234567, RawBlock{}, 46, c.bits).payload();
    // Makes sure payload() added no padding, which would test a longer message than the case
    // names.
    ASSERT_EQ(payload.size() * 6, c.bits);
    const auto report = decode_ais_payload(payload);
    EXPECT_EQ(report.has_value(), c.accepted);
    if (report) {
      EXPECT_EQ(report->message_type, c.type);
      EXPECT_EQ(report->mmsi, 1234567u);
    }
  }
}

TEST(AisDecode, RefusedTypesAndPayloads) {
  for (const int type : {0, 6, 7, 8, 9, 17, 20, 21, 22, 23, 25, 27, 63}) {
    SCOPED_TRACE(type);
    // 432 bits is more than the 420 that type 5 needs, the longest minimum, so a refusal here
    // comes from the type and not from the length.
    EXPECT_FALSE(decode_ais_payload(position_message(type, 1, RawBlock{}, 46, 432).payload()));
  }
  EXPECT_FALSE(decode_ais_payload(""));
  EXPECT_FALSE(decode_ais_payload("13HOFg"));  // 36 bits: no room for the MMSI
  // Both payloads have the full 28 characters: one bad character at the very end refuses the whole
  // message, even though it lies beyond the fields that are read.
  EXPECT_FALSE(decode_ais_payload("13HOFg001OwbecLKaR3Kf9H0000X"));
  EXPECT_FALSE(decode_ais_payload("13HOFg001OwbecLKaR3Kf9H0000 "));
}

// The largest 30-bit value, 1073741823, has ten digits. The decoder passes it on as it is, with no
// check that an MMSI has nine.
TEST(AisDecode, MmsiUsesAllThirtyBits) {
  const auto report =
      decode_ais_payload(position_message(1, 0x3FFFFFFF, RawBlock{}, 50, 168).payload());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->mmsi, 0x3FFFFFFFu);
}

// A field marked as not available empties just that field, and the position and the other values
// stay. For the course, 3600 and the larger 4095 are both empty, while heading 510 comes through
// unchanged although it is beyond a full circle.
TEST(AisDecode, PositionBlockScaleAndNotAvailable) {
  struct Case {
    const char* name;
    RawBlock raw;
    std::optional<double> speed;
    std::optional<double> course;
    std::optional<double> heading;
  };
  const std::vector<Case> cases = {
      {"speed 1022", {.speed = 1022}, 102.2, 300.0, 300.0},
      {"speed 1023 not available", {.speed = 1023}, std::nullopt, 300.0, 300.0},
      {"speed 0", {.speed = 0}, 0.0, 300.0, 300.0},
      {"course 3599", {.course = 3599}, 9.5, 359.9, 300.0},
      {"course 3600 not available", {.course = 3600}, 9.5, std::nullopt, 300.0},
      {"course 4095 unused", {.course = 4095}, 9.5, std::nullopt, 300.0},
      {"heading 510", {.heading = 510}, 9.5, 300.0, 510.0},
      {"heading 511 not available", {.heading = 511}, 9.5, 300.0, std::nullopt},
      {"heading 0", {.heading = 0}, 9.5, 300.0, 0.0},
  };
  for (const auto& c : cases) {
    // The same block is decoded at both offsets, so a wrong start for one of the two message
    // families shows up.
    for (const auto& [type, block] : {std::pair{1, 50}, std::pair{18, 46}}) {
      SCOPED_TRACE(fmt::format("{} type {}", c.name, type));
      const auto report =
          decode_ais_payload(position_message(type, 99, c.raw, block, 168).payload());
      ASSERT_TRUE(report.has_value());
      const auto& position = std::get<AisReport::PositionReport>(report->kind).position;
      ASSERT_TRUE(position.has_value());
      EXPECT_EQ(position->speed_knots, c.speed);
      EXPECT_EQ(position->course_deg, c.course);
      EXPECT_EQ(position->heading_deg, c.heading);
    }
  }
}

// The limits themselves, 180 and 90 degrees, are valid positions. Longitude 181 or latitude 91
// means not available, and either of them alone removes the whole position while the report itself
// remains.
TEST(AisDecode, LongitudeAndLatitudeBoundaries) {
  struct Case {
    const char* name;
    int64_t longitude;
    int64_t latitude;
    bool has_position;
  };
  const std::vector<Case> cases = {
      {"east 180", 180 * 600000, 0, true},
      {"west 180", -180 * 600000, 0, true},
      {"north 90", 0, 90 * 600000, true},
      {"south 90", 0, -90 * 600000, true},
      {"longitude 181 not available", 181 * 600000, 10 * 600000, false},
      {"latitude 91 not available", 10 * 600000, 91 * 600000, false},
      {"both not available", 181 * 600000, 91 * 600000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawBlock raw{.longitude = c.longitude, .latitude = c.latitude};
    const auto report = decode_ais_payload(position_message(3, 7, raw, 50, 168).payload());
    ASSERT_TRUE(report.has_value()) << "a report without position is still a reception";
    const auto& position = std::get<AisReport::PositionReport>(report->kind).position;
    ASSERT_EQ(position.has_value(), c.has_position);
    if (position) {
      EXPECT_DOUBLE_EQ(position->longitude, c.longitude / 600000.0);
      EXPECT_DOUBLE_EQ(position->latitude, c.latitude / 600000.0);
    }
    const auto bits = AisBits::from_payload(position_message(3, 7, raw, 50, 168).payload());
    // The longitude starts at 50 + 10 + 1 = 61. Unlike the report, decode_ais_lon_lat() returns
    // the scaled numbers even when they are the not available values 181 and 91, so its callers
    // must test for those themselves.
    const auto lon_lat = decode_ais_lon_lat(*bits, 61);
    ASSERT_TRUE(lon_lat.has_value());
    EXPECT_DOUBLE_EQ(lon_lat->longitude, c.longitude / 600000.0);
    EXPECT_DOUBLE_EQ(lon_lat->latitude, c.latitude / 600000.0);
  }
}

TEST(AisDecode, PositionBlockPastTheEndGivesNothing) {
  const auto bits = AisBits::from_payload(position_message(1, 7, RawBlock{}, 50, 168).payload());
  ASSERT_TRUE(bits.has_value());
  EXPECT_TRUE(decode_ais_position(*bits, 50).has_value());
  // The block is 87 bits long, so bit 81 is the last start at which it fits; one bit later the
  // heading would run past the end. Only the presence of a result matters here, not the shifted
  // values.
  EXPECT_TRUE(decode_ais_position(*bits, 168 - 87).has_value());
  EXPECT_FALSE(decode_ais_position(*bits, 168 - 86).has_value());
  // Longitude and latitude together take 28 + 27 = 55 bits, and 54 are left.
  EXPECT_FALSE(decode_ais_lon_lat(*bits, 168 - 54).has_value());
}

// Trailing at signs go first and spaces at both ends after that. The order shows in "NAME@@  ":
// the spaces shield the at signs from the first step, so "NAME@@" is left.
TEST(AisText, SixBitCharactersAndTrimming) {
  struct Case {
    const char* name;
    std::string_view text;  // written as six-bit characters, "@" = 0
    size_t count;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"at signs removed", "NAME@@@@", 8, "NAME"},
      {"spaces removed", "NAME    ", 8, "NAME"},
      {"at signs before spaces kept", "NAME@@  ", 8, "NAME@@"},
      {"leading spaces removed", "  MARIE LOUISE@@@", 17, "MARIE LOUISE"},
      {"only at signs", "@@@@", 4, ""},
      {"only spaces", "    ", 4, ""},
      {"punctuation and digits", "CAPT.J-1?", 9, "CAPT.J-1?"},
      {"underscore and caret", "A_^", 3, "A_^"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitBuilder b;
    b.text(c.text, c.count);
    const auto bits = AisBits::from_payload(b.payload());
    ASSERT_TRUE(bits.has_value());
    EXPECT_EQ(decode_ais_text(*bits, 0, c.count), c.expected);
  }
}

TEST(AisText, CharactersCutShortByTheEnd) {
  // 12 bits: "A" (000001) then 101 and three more bits 000 of a second character.
  const auto bits = AisBits::from_payload("1" + std::string(1, 'P'));  // 000001 100000
  ASSERT_TRUE(bits.has_value());
  // From bit 3: "001100" is 12 ("L"), then "000" (3 bits) is 0 ("@", removed).
  EXPECT_EQ(decode_ais_text(*bits, 3, 2), "L");
  // From bit 9: the three remaining bits 000 make "@"; characters beyond the end are "@" too.
  EXPECT_EQ(decode_ais_text(*bits, 9, 4), "");
  // Three remaining bits 101 give the value 5, "E".
  const auto five = AisBits::from_payload("5");  // 000101
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(decode_ais_text(*five, 3, 1), "E");
  EXPECT_EQ(decode_ais_text(*five, 6, 3), "");
  // The start of the second character would wrap around to bit 1, where the remaining 00101 reads
  // as 5, "E". An empty result shows that the offset is checked before it is used.
  EXPECT_EQ(decode_ais_text(*five, SIZE_MAX - 4, 2), "");
}

TEST(AisDecode, StaticVoyageFields) {
  BitBuilder b;
  // The call sign takes bits 70 to 111 and the name bits 112 to 231, directly after it. The
  // destination starts at bit 302, after fields left at zero.
  b.put(5, 6).put(0, 2).put(227006140, 30).pad_to(70);
  b.text("FHJ8", 7).text("MARIE LOUISE", 20).pad_to(302).text("BREST", 20).pad_to(424);
  const auto report = decode_ais_payload(b.payload());
  ASSERT_TRUE(report.has_value());
  const auto& voyage = std::get<AisReport::StaticVoyage>(report->kind);
  EXPECT_EQ(voyage.callsign, "FHJ8");
  EXPECT_EQ(voyage.name, "MARIE LOUISE");
  EXPECT_EQ(voyage.destination, "BREST");
}

TEST(AisDecode, StaticVoyageAt420BitsCutsTheLastDestinationCharacter) {
  // The 20th character keeps 4 of its 6 bits: 0101 is 5, "E".
  BitBuilder cut;
  // 302 + 19 * 6 + 4 = 420 bits, which is a whole number of characters, so payload() adds no zeros
  // that would hide the cut.
  cut.put(5, 6).put(0, 2).put(1, 30).pad_to(302).text("ABCDEFGHIJKLMNOPQRS", 19).put(0b0101, 4);
  ASSERT_EQ(cut.size(), 420u);
  const auto report = decode_ais_payload(cut.payload());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(std::get<AisReport::StaticVoyage>(report->kind).destination, "ABCDEFGHIJKLMNOPQRSE");
}

TEST(AisDecode, ExtendedClassBFields) {
  // The block ends at bit 46 + 87 = 133, and ten more zero bits lead to the name at bit 143.
  BitBuilder b = position_message(19, 367059850, RawBlock{}, 46, 143);
  b.text("CAPT.J.RIMES", 20).pad_to(312);
  const auto report = decode_ais_payload(b.payload());
  ASSERT_TRUE(report.has_value());
  const auto& extended = std::get<AisReport::ExtendedClassB>(report->kind);
  EXPECT_EQ(extended.name, "CAPT.J.RIMES");
  ASSERT_TRUE(extended.position.has_value());
  EXPECT_EQ(extended.position->speed_knots, 9.5);
  EXPECT_DOUBLE_EQ(extended.position->latitude, 28992013 / 600000.0);
}

// The two bits at 38 select the part. Part 0 gives StaticDataA, and the other three values all
// give StaticDataB. An empty expected name still means part A, unlike a missing one.
TEST(AisDecode, StaticDataParts) {
  struct Case {
    const char* name;
    int part;
    std::string_view name_text;
    size_t total;
    std::optional<std::string_view> part_a_name;  // nothing: part B
  };
  const std::vector<Case> cases = {
      {"part A full", 0, "PROGUY", 168, "PROGUY"},
      {"part A of 42 bits, bits 40-41 = 10", 0, "\x20", 42, "B"},  // 100000 cut to 10
      {"part A of 42 bits, bits 40-41 = 00", 0, "A", 42, ""},      // 000001 cut to 00
      {"part B", 1, "", 168, std::nullopt},
      {"part 2", 2, "", 168, std::nullopt},
      {"part 3", 3, "", 42, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitBuilder b;
    b.put(24, 6).put(0, 2).put(271041815, 30).put(c.part, 2).text(c.name_text, 20);
    // A full message ends at 40 + 20 * 6 = 160 bits and is filled up to 168; a total of 42 leaves
    // two bits of the first name character.
    b.resize(c.total);
    const auto report = decode_ais_payload(b.payload());
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->mmsi, 271041815u);
    if (c.part_a_name) {
      const auto* a = std::get_if<AisReport::StaticDataA>(&report->kind);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->name, *c.part_a_name);
    } else {
      EXPECT_TRUE(std::holds_alternative<AisReport::StaticDataB>(report->kind));
    }
  }
}

// ---- Assembly ----

using Clock = AisFragmentBuffer::Clock;

// Feeds bodies into one buffer at chosen times after a fixed start, so that expiry is tested
// without waiting. Each test gets a new fixture and with it an empty buffer.
class AisAssembly : public ::testing::Test {
 protected:
  // Without `at`, lines arrive at the same instant, so no group can grow old between them.
  std::optional<std::string> feed(std::string_view body, Clock::duration at = {}) {
    return assemble_ais_sentence(buffer_, line(body), start_ + at);
  }
  AisFragmentBuffer buffer_;
  Clock::time_point start_ = Clock::now();
};

// An empty or unreadable count is taken as 1, and a payload in the sixth field is enough even with
// no fill bits after it. A count of 0 gives nothing and opens no group.
TEST_F(AisAssembly, SingleFragmentForms) {
  struct Case {
    const char* name;
    std::string_view body;
    std::optional<std::string_view> payload;
  };
  const std::vector<Case> cases = {
      {"count 1", "!AIVDM,1,1,,A,PAY,0", "PAY"},
      {"empty count", "!AIVDM,,1,,A,PAY,0", "PAY"},
      {"unreadable count", "!AIVDM,x,,,A,PAY,0", "PAY"},
      {"count with plus and zeros", "!AIVDM,+001,1,,A,PAY,0", "PAY"},
      {"AIVDO", "!AIVDO,1,1,,B,PAY,0", "PAY"},
      {"six fields", "!AIVDM,1,1,,A,PAY", "PAY"},
      {"five fields", "!AIVDM,1,1,,A", std::nullopt},
      {"count 0 never completes", "!AIVDM,0,1,,A,PAY,0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed(c.body), c.payload);
  }
  EXPECT_EQ(buffer_.group_count(), 0u) << "a count of 0 is not kept";
}

// A wrong checksum, a missing one and a "$" start are each refused before the buffer is touched.
// Had one of those second halves been stored, the group would have completed early and the last
// line would find nothing to join.
TEST_F(AisAssembly, RefusedLinesLeaveTheBufferAlone) {
  ASSERT_EQ(feed("!AIVDM,2,1,3,B,AAA,0"), std::nullopt);
  EXPECT_EQ(assemble_ais_sentence(buffer_, "!AIVDM,2,2,3,B,BBB,0*00", start_), std::nullopt);
  EXPECT_EQ(assemble_ais_sentence(buffer_, "!AIVDM,2,2,3,B,BBB,0", start_), std::nullopt);
  EXPECT_EQ(assemble_ais_sentence(buffer_, line("$AIVDM,2,2,3,B,BBB,0"), start_), std::nullopt);
  EXPECT_EQ(buffer_.group_count(), 1u);
  EXPECT_EQ(feed("!AIVDM,2,2,3,B,BBB,0"), "AAABBB");
}

TEST_F(AisAssembly, TwoFragmentsInOrder) {
  EXPECT_EQ(feed("!AIVDM,2,1,3,B,AAA,0"), std::nullopt);
  EXPECT_EQ(feed("!AIVDM,2,2,3,B,BBB,2"), "AAABBB");
  EXPECT_EQ(buffer_.group_count(), 0u);

  // The channel changes from A to B between the halves, and they still join because it is not part
  // of the key.
  EXPECT_EQ(feed("!AIVDM,2,1,,A,AAA,0"), std::nullopt);
  EXPECT_EQ(feed("!AIVDM,2,2,,B,BBB,2"), "AAABBB") << "no sequence id: tag and count key";
}

// Fragments are joined by their number, not by arrival. Those without a readable number rank as 1
// and keep their arrival order among themselves; two of them count as two fragments and not as a
// repeat.
TEST_F(AisAssembly, GroupsCompleteInAnyOrderAndByCount) {
  struct Case {
    const char* name;
    std::vector<std::string_view> bodies;  // the last completes the group
    std::string_view payload;
  };
  const std::vector<Case> cases = {
      {"second fragment first", {"!AIVDM,2,2,3,B,BBB,2", "!AIVDM,2,1,3,B,AAA,0"}, "AAABBB"},
      {"three fragments, last first",
       {"!AIVDM,3,3,7,A,CC,4", "!AIVDM,3,1,7,A,AA,0", "!AIVDM,3,2,7,A,BB,0"},
       "AABBCC"},
      {"empty fragment numbers count, in arrival order",
       {"!AIVDM,2,,3,B,AAA,0", "!AIVDM,2,,3,B,BBB,2"},
       "AAABBB"},
      {"unreadable fragment numbers count, in arrival order",
       {"!AIVDM,2,x,,A,AAA,0", "!AIVDM,2,-1,,A,BBB,2"},
       "AAABBB"},
      {"an unreadable number sorts as 1",
       {"!AIVDM,2,2,5,A,BBB,2", "!AIVDM,2,?,5,A,AAA,0"},
       "AAABBB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AisFragmentBuffer buffer;
    for (size_t i = 0; i + 1 < c.bodies.size(); ++i) {
      EXPECT_EQ(assemble_ais_sentence(buffer, line(c.bodies[i]), start_), std::nullopt);
    }
    EXPECT_EQ(assemble_ais_sentence(buffer, line(c.bodies.back()), start_), c.payload);
    EXPECT_EQ(buffer.group_count(), 0u);
  }
}

// The key is made of tag, count and sequence id. The count is compared as a number, so "02" equals
// "2", and the channel is ignored.
TEST_F(AisAssembly, KeysSeparateGroups) {
  struct Case {
    const char* name;
    std::string_view first;
    std::string_view second;
    bool joins;
  };
  const std::vector<Case> cases = {
      {"same key", "!AIVDM,2,1,3,B,A,0", "!AIVDM,2,2,3,A,B,0", true},
      {"count written 02", "!AIVDM,02,1,3,B,A,0", "!AIVDM,2,2,3,B,B,0", true},
      {"other sequence id", "!AIVDM,2,1,3,B,A,0", "!AIVDM,2,2,4,B,B,0", false},
      {"empty versus set sequence id", "!AIVDM,2,1,,B,A,0", "!AIVDM,2,2,3,B,B,0", false},
      {"other tag", "!AIVDM,2,1,3,B,A,0", "!AIVDO,2,2,3,B,B,0", false},
      {"other count", "!AIVDM,2,1,3,B,A,0", "!AIVDM,3,2,3,B,B,0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AisFragmentBuffer buffer;
    ASSERT_EQ(assemble_ais_sentence(buffer, line(c.first), start_), std::nullopt);
    const auto joined = assemble_ais_sentence(buffer, line(c.second), start_);
    EXPECT_EQ(joined.has_value(), c.joins);
    if (joined) {
      EXPECT_EQ(*joined, "AB");
    }
  }
}

TEST_F(AisAssembly, RepeatedFragmentRestartsTheGroup) {
  // The first fragment sent twice: the copy replaces the first, it does not complete the group.
  EXPECT_EQ(feed("!AIVDM,2,1,3,B,AAA,0"), std::nullopt);
  // Counting the copy as a second fragment would complete the group here with "AAAAAA".
  EXPECT_EQ(feed("!AIVDM,2,1,3,B,AAA,0"), std::nullopt);
  EXPECT_EQ(feed("!AIVDM,2,2,3,B,BBB,2"), "AAABBB");

  // A repeated second fragment: the newer one is kept.
  EXPECT_EQ(feed("!AIVDM,2,2,3,B,OLD,2"), std::nullopt);
  EXPECT_EQ(feed("!AIVDM,2,2,3,B,NEW,2"), std::nullopt);
  EXPECT_EQ(feed("!AIVDM,2,1,3,B,AAA,0"), "AAANEW");
}

TEST_F(AisAssembly, LostFragmentDoesNotMixMessages) {
  // The second half of message X is lost; message Y reuses the key.
  EXPECT_EQ(feed("!AIVDM,2,1,5,A,XXX,0"), std::nullopt);
  // A second fragment number 1 shows that a new message has begun, so XXX is dropped; keeping it
  // would give "XXXyyy", halves of two messages.
  EXPECT_EQ(feed("!AIVDM,2,1,5,A,YYY,0"), std::nullopt);
  EXPECT_EQ(feed("!AIVDM,2,2,5,A,yyy,2"), "YYYyyy");
  // And the next message on the key is whole too.
  EXPECT_EQ(feed("!AIVDM,2,1,5,A,ZZZ,0"), std::nullopt);
  EXPECT_EQ(feed("!AIVDM,2,2,5,A,zzz,2"), "ZZZzzz");
}

TEST_F(AisAssembly, OpenGroupsAreCapped) {
  // Each sequence id opens a group that never completes, one millisecond after the previous, so it
  // is clear which are the oldest when the cap forces some out.
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(feed(fmt::format("!AIVDM,2,1,{},A,P{},0", i, i), std::chrono::milliseconds(i)),
              std::nullopt);
  }
  EXPECT_EQ(buffer_.group_count(), AisFragmentBuffer::kMaxGroups);
  // The most recent groups are still there, the oldest were dropped.
  EXPECT_EQ(feed("!AIVDM,2,2,499,A,Q,0", std::chrono::milliseconds(500)), "P499Q");
  // The first half of group 0 was dropped, so this line opens a new group instead of completing
  // one.
  EXPECT_EQ(feed("!AIVDM,2,2,0,A,Q,0", std::chrono::milliseconds(501)), std::nullopt);
}

TEST_F(AisAssembly, StaleGroupsExpire) {
  const auto lifetime = AisFragmentBuffer::kGroupLifetime;
  EXPECT_EQ(feed("!AIVDM,2,1,1,A,OLD,0"), std::nullopt);
  EXPECT_EQ(feed("!AIVDM,2,1,2,A,KEEP,0", lifetime), std::nullopt);
  EXPECT_EQ(feed("!AIVDM,2,2,2,A,S,0", lifetime), "KEEPS") << "within the lifetime";

  // This group is one second old at the next line and must survive it: expiry goes by the age of
  // each group and does not empty the buffer.
  EXPECT_EQ(feed("!AIVDM,2,1,3,A,AAA,0", lifetime), std::nullopt);
  // Same key as OLD, which is now one second past the lifetime; if it were still held, the result
  // would be "OLDNEW".
  EXPECT_EQ(feed("!AIVDM,2,2,1,A,NEW,0", lifetime + std::chrono::seconds(1)), std::nullopt)
      << "the stale first half must not join a fragment that comes much later";
  EXPECT_EQ(buffer_.group_count(), 2u);  // keys 1 (new second half) and 3
}

}  // namespace
}  // namespace kestrav
