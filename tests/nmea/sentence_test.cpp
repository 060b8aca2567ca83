/*
 * Checks the text layer of NMEA from the bottom up: checksum, numbers, coordinates, then whole GPS
 * sentences, and last the function that finishes a sentence for sending. Most cases sit in tables
 * of input and expected result, with SCOPED_TRACE naming the failing row. The parser tests build
 * their lines with finish_nmea_sentence, so a refused line fails on the rule in question and not
 * on its checksum; the last test checks that function on its own.
 */
#include "nmea/sentence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrav {
namespace {

// The checksum part is the last three characters, *6A. Tests that need the bare body cut exactly
// that many.
constexpr std::string_view kRmc =
    "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";
constexpr std::string_view kGga =
    "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
constexpr std::string_view kVtg = "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48";

// A sentence with a correct checksum for the given body.
std::string sentence(std::string_view body) { return finish_nmea_sentence(std::string(body)); }

// The XOR runs from after the leading start characters up to the first star, or to the end if
// there is none. For ABC it is 0x41 ^ 0x42 = 0x03, then 0x03 ^ 0x43 = 0x40; with nothing between
// start and star it is 0.
TEST(NmeaChecksum, XorOfTheBodyBytes) {
  struct Case {
    const char* name;
    std::string_view text;
    uint8_t expected;
  };
  const std::vector<Case> cases = {
      {"rmc without checksum", kRmc.substr(0, kRmc.size() - 3), 0x6A},
      {"rmc with its checksum part", kRmc, 0x6A},
      {"empty", "", 0},
      {"start and star only", "$*", 0},
      {"several start characters", "$$!!ABC", 'A' ^ 'B' ^ 'C'},
      {"exclamation start", "!ABC*99", 'A' ^ 'B' ^ 'C'},
      {"stops at first star", "$AB*C*D", 'A' ^ 'B'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nmea_checksum(c.text), c.expected);
  }
}

// The text after the star is read as a hexadecimal number, not compared as two characters. So 06A
// and +6A both give 0x6A and pass, while 100 is 256 and does not fit the one-byte checksum. There
// must be exactly one star and nothing but white space after the digits.
TEST(NmeaChecksum, CheckAcceptsHexFormsAndRefusesTheRest) {
  const std::string body(kRmc.substr(0, kRmc.size() - 3));
  struct Case {
    const char* name;
    std::string line;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"upper case", body + "*6A", true},
      {"lower case", body + "*6a", true},
      {"leading zero", body + "*06A", true},
      {"many leading zeros", body + "*00006A", true},
      {"plus sign", body + "*+6A", true},
      {"surrounding white space", "  " + body + "*6A\r\n", true},
      {"wrong value", body + "*6B", false},
      {"no checksum", body, false},
      {"empty checksum", body + "*", false},
      {"lone plus", body + "*+", false},
      {"minus", body + "*-6A", false},
      {"two stars", body + "*6A*6A", false},
      {"trailing field", body + "*6A,X", false},
      {"above 255", body + "*100", false},
      {"non hex digit", body + "*6G", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nmea_checksum_ok(c.line), c.ok);
  }
}

// The whole text must be a number: one stray letter or inner space refuses it. Going out of range
// is no refusal, so 1e999 comes back as infinity and callers that need a finite value have to
// check for it.
TEST(NmeaNumbers, DecimalForms) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"integer", "12", 12.0},
      {"fraction", "022.4", 22.4},
      {"plus sign", "+1.5", 1.5},
      {"minus sign", "-1.5", -1.5},
      {"leading dot", ".5", 0.5},
      {"trailing dot", "5.", 5.0},
      {"exponent", "1.5e2", 150.0},
      {"signed exponent", "15E-1", 1.5},
      {"overflow reads as infinity", "1e999", std::numeric_limits<double>::infinity()},
      {"underflow reads as zero", "1e-999", 0.0},
      {"empty", "", std::nullopt},
      {"dot only", ".", std::nullopt},
      {"sign only", "-", std::nullopt},
      {"exponent without digits", "1e", std::nullopt},
      {"trailing letter", "12a", std::nullopt},
      {"inner space", "1 2", std::nullopt},
      {"hexadecimal", "0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_nmea_number(c.text), c.expected);
  }
}

// Kept apart from the table above because NaN is not equal to itself and EXPECT_EQ could not
// compare it. parse_nmea_number lets these words through; parse_nmea_measure is the stricter form
// that turns any of them into an absent value.
TEST(NmeaNumbers, NonFiniteWordsReadButAreNoMeasure) {
  for (const std::string_view text : {"nan", "NaN", "inf", "-Infinity", "INF"}) {
    SCOPED_TRACE(text);
    const auto value = parse_nmea_number(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_FALSE(std::isfinite(*value));
    EXPECT_EQ(parse_nmea_measure(text), std::nullopt);
  }
  EXPECT_EQ(parse_nmea_measure("3.5"), 3.5);
}

// The two digits before the dot start the minutes and whatever stands before them is the degrees.
// So 4807.038 is 48 + 7.038 / 60 = 48.1173, and 00433.000 is 4 + 33 / 60 = 4.55. Without a dot the
// split point is unknown and the value is refused.
TEST(NmeaCoordinate, AcceptedAndRefused) {
  struct Case {
    const char* name;
    std::string_view value;
    std::string_view hemisphere;
    std::optional<double> expected;
  };
  const double d = 48.0 + 7.038 / 60.0;
  // The sign turns negative for a lone S, s or W; another non-empty hemisphere text, even SS,
  // leaves it positive. Degrees and minutes must both be finite: in 1e99907.0 the degrees are
  // 1e999, which reads as infinity. Minutes of 60 are taken as they come, 48 + 60 / 60 = 49.
  const std::vector<Case> cases = {
      {"south", "4807.038", "S", -d},
      {"south lower case", "4807.038", "s", -d},
      {"north", "4807.038", "N", d},
      {"north lower case", "4807.038", "n", d},
      {"unknown letter is positive", "4807.038", "X", d},
      {"two letters are positive", "4807.038", "SS", d},
      {"west three degree digits", "00433.000", "W", -(4.0 + 33.0 / 60.0)},
      {"zero", "0000.000", "N", 0.0},
      {"minutes of 60 kept", "4860.000", "N", 49.0},
      {"no fraction", "4807", "N", std::nullopt},
      {"no degree digits", "48.5", "N", std::nullopt},
      {"empty value", "", "N", std::nullopt},
      {"empty hemisphere", "4807.038", "", std::nullopt},
      {"letters in minutes", "48a7.038", "N", std::nullopt},
      {"non ascii", "48\xC3\xA9.038", "N", std::nullopt},
      {"nan degrees", "nan07.038", "N", std::nullopt},
      {"infinite degrees", "inf07.038", "N", std::nullopt},
      {"nan minutes", "48nan", "N", std::nullopt},
      {"overflowing degrees", "1e99907.0", "N", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = parse_nmea_coordinate(c.value, c.hemisphere);
    // Presence is compared first, so that the expected value is read only when there is one.
    ASSERT_EQ(value.has_value(), c.expected.has_value());
    if (value) {
      EXPECT_NEAR(*value, *c.expected, 1e-12);
    }
  }
}

TEST(GpsSentence, RmcWorkedExample) {
  const auto parsed = parse_gps_sentence(kRmc);
  ASSERT_TRUE(parsed.has_value());
  // get_if gives null when the sentence was read as the other kind, and the ASSERT then stops
  // before the pointer is used.
  const auto* fix = std::get_if<GpsSentence::Fix>(&parsed->kind);
  ASSERT_NE(fix, nullptr);
  EXPECT_NEAR(fix->position.latitude, 48.1173, 1e-9);
  EXPECT_NEAR(fix->position.longitude, 11.0 + 31.0 / 60.0, 1e-9);
  EXPECT_EQ(fix->position.speed_knots, 22.4);
  EXPECT_EQ(fix->position.course_deg, 84.4);
  // RMC has no heading field, so the course stands in for it. Altitude is missing from the
  // sentence and stays absent rather than 0.
  EXPECT_EQ(fix->position.heading_deg, 84.4);
  EXPECT_EQ(fix->position.altitude_m, std::nullopt);
}

// The counterpart of RMC: GGA brings the altitude but neither speed nor course, and without a
// course there is no heading either.
TEST(GpsSentence, GgaWorkedExample) {
  const auto parsed = parse_gps_sentence(kGga);
  ASSERT_TRUE(parsed.has_value());
  const auto* fix = std::get_if<GpsSentence::Fix>(&parsed->kind);
  ASSERT_NE(fix, nullptr);
  EXPECT_NEAR(fix->position.latitude, 48.1173, 1e-9);
  EXPECT_NEAR(fix->position.longitude, 11.516666666666, 1e-9);
  EXPECT_EQ(fix->position.altitude_m, 545.4);
  EXPECT_EQ(fix->position.speed_knots, std::nullopt);
  EXPECT_EQ(fix->position.course_deg, std::nullopt);
  EXPECT_EQ(fix->position.heading_deg, std::nullopt);
}

TEST(GpsSentence, VtgWorkedExample) {
  const auto parsed = parse_gps_sentence(kVtg);
  ASSERT_TRUE(parsed.has_value());
  const auto* velocity = std::get_if<GpsSentence::Velocity>(&parsed->kind);
  ASSERT_NE(velocity, nullptr);
  // Of the two courses the true one before T is used, not the magnetic 34.4, and of the two speeds
  // the one in knots before N, not the 10.2 before K.
  EXPECT_EQ(velocity->course_deg, 54.7);
  EXPECT_EQ(velocity->speed_knots, 5.5);
}

// The last three letters of the address choose the sentence, so the talker may be missing or
// longer than two letters. Measures may be empty as long as their fields are there: the bare VTG
// still has nine.
TEST(GpsSentence, AcceptedForms) {
  struct Case {
    const char* name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"GN talker", sentence("$GNRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W")},
      {"bare id", sentence("$RMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W")},
      {"long address", sentence("$XXGPGGA,1,4807.038,N,01131.000,E,1,08,0.9,545.4,M")},
      {"II talker VTG", sentence("$IIVTG,054.7,T,034.4,M,005.5,N,010.2,K")},
      {"VTG without values", sentence("$GPVTG,,,,,,,,")},
      {"quality with plus", sentence("$GPGGA,1,4807.038,N,01131.000,E,+2,08,0.9,545.4,M")},
      {"quality 255", sentence("$GPGGA,1,4807.038,N,01131.000,E,255,08,0.9,,M")},
      {"white space around", "  " + std::string(kRmc) + " \t"},
      {"double start", "$" + sentence("$GPRMC,1,A,4807.038,N,01131.000,E,,,230394")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(parse_gps_sentence(c.line).has_value()) << c.line;
  }
}

// Rows made with sentence() have a correct checksum, and so has the AIS start row, since swapping
// the start character does not change the XOR. Field counts include the address: nine are too few
// for RMC and GGA, eight for VTG.
TEST(GpsSentence, RefusedForms) {
  struct Case {
    const char* name;
    std::string line;
  };
  const std::string rmc_body(kRmc.substr(0, kRmc.size() - 3));
  // GGA quality must be a whole number from 1 to 255. Here 0, 256, an empty field and text are
  // refused, where the accepted forms above include +2 and 255.
  const std::vector<Case> cases = {
      {"wrong checksum", rmc_body + "*6B"},
      {"no checksum", rmc_body},
      {"AIS start", "!" + rmc_body.substr(1) + "*6A"},
      {"status V", sentence("$GPRMC,123519,V,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W")},
      {"status lower a", sentence("$GPRMC,1,a,4807.038,N,01131.000,E,022.4,084.4,230394")},
      {"status empty", sentence("$GPRMC,1,,4807.038,N,01131.000,E,022.4,084.4,230394")},
      {"rmc nine fields", sentence("$GPRMC,1,A,4807.038,N,01131.000,E,022.4,084.4")},
      {"rmc bad latitude", sentence("$GPRMC,1,A,4807,N,01131.000,E,022.4,084.4,230394")},
      {"rmc nan longitude", sentence("$GPRMC,1,A,4807.038,N,nan31.000,E,022.4,084.4,230394")},
      {"rmc empty hemisphere", sentence("$GPRMC,1,A,4807.038,,01131.000,E,022.4,084.4,230394")},
      {"gga quality 0", sentence("$GPGGA,1,4807.038,N,01131.000,E,0,08,0.9,545.4,M")},
      {"gga quality empty", sentence("$GPGGA,1,4807.038,N,01131.000,E,,08,0.9,545.4,M")},
      {"gga quality 256", sentence("$GPGGA,1,4807.038,N,01131.000,E,256,08,0.9,545.4,M")},
      {"gga quality text", sentence("$GPGGA,1,4807.038,N,01131.000,E,x,08,0.9,545.4,M")},
      {"gga nine fields", sentence("$GPGGA,1,4807.038,N,01131.000,E,1,08,0.9")},
      {"vtg eight fields", sentence("$GPVTG,054.7,T,034.4,M,005.5,N,010.2")},
      {"lower case id", sentence("$GPrmc,1,A,4807.038,N,01131.000,E,022.4,084.4,230394")},
      {"unknown id", sentence("$GPGSV,1,A,4807.038,N,01131.000,E,022.4,084.4,230394")},
      {"short address", sentence("$MC,1,A,4807.038,N,01131.000,E,022.4,084.4,230394")},
      {"empty", ""},
      {"start only", "$*00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_gps_sentence(c.line).has_value()) << c.line;
  }
}

// A bad measure costs only itself, while a bad coordinate refuses the whole sentence. The position
// is kept and the unreadable speed is absent; the heading is absent because the course it would
// follow is.
TEST(GpsSentence, UnreadableMeasuresAreAbsent) {
  const auto rmc =
      parse_gps_sentence(sentence("$GPRMC,1,A,4807.038,N,01131.000,E,nan,x,230394,003.1,W"));
  ASSERT_TRUE(rmc.has_value());
  const auto& fix = std::get<GpsSentence::Fix>(rmc->kind);
  EXPECT_EQ(fix.position.speed_knots, std::nullopt);
  EXPECT_EQ(fix.position.course_deg, std::nullopt);
  EXPECT_EQ(fix.position.heading_deg, std::nullopt);

  const auto gga = parse_gps_sentence(sentence("$GPGGA,1,4807.038,N,01131.000,E,1,08,0.9,inf,M"));
  ASSERT_TRUE(gga.has_value());
  EXPECT_EQ(std::get<GpsSentence::Fix>(gga->kind).position.altitude_m, std::nullopt);

  const auto vtg = parse_gps_sentence(sentence("$GPVTG,-inf,T,,M,NaN,N,,K"));
  ASSERT_TRUE(vtg.has_value());
  // With both values unreadable the result equals a default Velocity, which callers can apply
  // without changing anything.
  EXPECT_EQ(std::get<GpsSentence::Velocity>(vtg->kind), GpsSentence::Velocity{});
}

// Trailing stars are removed before the checksum is added, so a text may come with or without one.
// A dollar sign is put in front only if no start character is there, which is why empty input
// becomes $*00.
TEST(FinishNmeaSentence, AppendsTwoUpperCaseDigits) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", "$*00"},
      {"ais start kept", "!ABC*", "!ABC*40"},
      {"dollar added", "ABC", "$ABC*40"},
      {"stars stripped", "$ABC***", "$ABC*40"},
      {"rmc", "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*",
       "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A"},
      {"single digit padded", "$A*", "$A*41"},
      {"low value padded", "$AB*", "$AB*03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string finished = finish_nmea_sentence(c.text);
    EXPECT_EQ(finished, c.expected);
    // The result is read back by the checker, so writer and reader must agree on which bytes
    // count.
    EXPECT_TRUE(nmea_checksum_ok(finished));
  }
}

}  // namespace
}  // namespace kestrav
