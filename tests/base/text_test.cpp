/*
 * Checks the text helpers against tables of raw byte strings: trimming of Unicode white space,
 * UTF-8 validation and repair, decoding and encoding, and case folding limited to ASCII. Non-ASCII
 * inputs are written as byte escapes so that malformed sequences can be spelled exactly. The table
 * tests run paired functions on the same row, so a change to one that leaves its partner behind
 * shows up at once.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace kestrav {
namespace {

struct TrimCase {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

TEST(TextTest, TrimWhiteSpace) {
  const std::array<TrimCase, 16> cases{{
      {"empty", "", ""},
      {"nothing to trim", "ALBATROS", "ALBATROS"},
      {"ascii spaces", "  Contact ", "Contact"},
      {"tab, line feed, vertical tab, form feed, return", "\t\n\v\f\rX\r\n", "X"},
      {"inner space stays", " A  B ", "A  B"},
      {"next line U+0085", "\xC2\x85X\xC2\x85", "X"},
      {"no-break space U+00A0", "\xC2\xA0X\xC2\xA0", "X"},
      {"ogham space U+1680", "\xE1\x9A\x80X", "X"},
      {"en quad U+2000 and hair space U+200A", "\xE2\x80\x80X\xE2\x80\x8A", "X"},
      {"line and paragraph separators", "\xE2\x80\xA8X\xE2\x80\xA9", "X"},
      {"narrow no-break U+202F, math space U+205F", "\xE2\x80\xAFX\xE2\x81\x9F", "X"},
      {"ideographic space U+3000", "\xE3\x80\x80X\xE3\x80\x80", "X"},
      {"zero width space U+200B is not white space", "\xE2\x80\x8BX", "\xE2\x80\x8BX"},
      {"U+001F and U+00A1 are not white space", "\x1FX\xC2\xA1", "\x1FX\xC2\xA1"},
      {"only white space", " \xC2\xA0\xE3\x80\x80\t", ""},
      {"invalid bytes stop trimming", " \xFF \x80 ", "\xFF \x80"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.input), c.expected);
    // Blank means that trimming leaves nothing, so the empty string counts as blank. Space, C2 A0,
    // E3 80 80 and tab make seven bytes that all go, while 1F stays and makes its text not blank.
    EXPECT_EQ(is_blank(c.input), c.expected.empty());
  }
}

TEST(TextTest, TrimOneSideOnly) {
  EXPECT_EQ(trim_white_space_start(" \xC2\xA0X "), "X ");
  EXPECT_EQ(trim_white_space_end(" X\xC2\xA0 "), " X");
  // A lone continuation byte before the end must not be taken for part of a space.
  EXPECT_EQ(trim_white_space_end("X\x80\x80"), "X\x80\x80");
}

struct Utf8Case {
  const char* name;
  std::string_view input;
  bool valid;
  std::string_view lossy;
};

TEST(TextTest, Utf8ValidityAndLossyRepair) {
  // One replacement (EF BF BD) stands for the longest prefix that could still have become a
  // character, otherwise for a single byte. E2 82 at the end gives one, but E0 80 80 gives three,
  // because 80 can never follow E0. The text with a NUL needs the explicit length 3, since a view
  // built from the bare literal would stop at "a".
  const std::array<Utf8Case, 19> cases{{
      {"empty", "", true, ""},
      {"ascii", "abc", true, "abc"},
      {"two bytes", "\xC3\xA9", true, "\xC3\xA9"},
      {"three bytes", "\xE2\x80\xA2", true, "\xE2\x80\xA2"},
      {"four bytes", "\xF0\x9F\x9A\xA2", true, "\xF0\x9F\x9A\xA2"},
      {"highest code point U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"nul byte", std::string_view("a\0b", 3), true, std::string_view("a\0b", 3)},
      {"lone continuation", "a\x80z", false, "a\xEF\xBF\xBDz"},
      {"overlong slash C0 AF", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three bytes E0 80 80", "\xE0\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate U+D800", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"last before surrogates U+D7FF", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"F5 lead", "\xF5\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"FF FF", "\xFF\xFF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated three bytes at end", "x\xE2\x82", false, "x\xEF\xBF\xBD"},
      {"truncated four bytes then ascii", "\xF0\x9F\x9Ax", false, "\xEF\xBF\xBDx"},
      {"truncated two bytes then valid", "\xC3\xC3\xA9", false, "\xEF\xBF\xBD\xC3\xA9"},
      {"bad second byte", "\xE2(\xA1", false, "\xEF\xBF\xBD(\xEF\xBF\xBD"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    const std::string repaired = to_valid_utf8_lossy(c.input);
    EXPECT_EQ(repaired, c.lossy);
    EXPECT_TRUE(is_valid_utf8(repaired));
  }
}

TEST(TextTest, DecodeAndEncodeRoundTrip) {
  for (char32_t c : {U'\0', U'A', U'\u00E9', U'\u2022', U'\u3000', U'\U0001F6A2', U'\U0010FFFF'}) {
    // append_utf8 adds to what is there, so each code point needs a fresh string for the length
    // check to hold.
    std::string bytes;
    append_utf8(bytes, c);
    const auto d = decode_utf8(bytes);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->code_point, c);
    EXPECT_EQ(d->length, bytes.size());
  }
  EXPECT_FALSE(decode_utf8("").has_value());
  EXPECT_FALSE(decode_utf8("\xC3").has_value());
  std::string replaced;
  // A surrogate has no UTF-8 form; the encoder writes U+FFFD in its place instead of leaving the
  // string empty.
  append_utf8(replaced, 0xD800);
  EXPECT_EQ(replaced, "\xEF\xBF\xBD");
}

TEST(TextTest, AsciiCaseOnly) {
  EXPECT_TRUE(equals_ignore_ascii_case("Navire suspect", "NAVIRE SUSPECT"));
  // The second bytes, 89 and A9, differ by 20 hex just as ASCII capitals and small letters do, so
  // folding by that bit without checking for a letter would wrongly match them.
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89PAVE", "\xC3\xA9pave"));  // ÉPAVE, épave
  EXPECT_FALSE(equals_ignore_ascii_case("abc", "abcd"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("mmsi 123", "MMSI "));
  EXPECT_FALSE(starts_with_ignore_ascii_case("MMS", "MMSI "));
  // '@' and '`' sit next to the letters and must not be folded.
  EXPECT_FALSE(equals_ignore_ascii_case("@", "`"));
}

}  // namespace
}  // namespace kestrav
