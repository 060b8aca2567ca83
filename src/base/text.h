// UTF-8 text helpers shared by the readers and the track rules: Unicode white space and its
// trimming, UTF-8 validity checks and decoding, and ASCII case-insensitive comparison.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrav {

// True for the code points of the Unicode White_Space property: U+0009–U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The text without the Unicode white space at both ends; the result views the argument. Bytes
// that are not valid UTF-8 are never white space and stop the trimming.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// True when the text is empty after trimming Unicode white space.
bool is_blank(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates (U+D800–U+DFFF), nothing above U+10FFFF, no
// truncated sequence.
bool is_valid_utf8(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD: one replacement per maximal invalid
// subpart (the Unicode "best practice"), so "\xE2\x82" gives one U+FFFD and "\xFF\xFF" two.
std::string to_valid_utf8_lossy(std::string_view text);

// One code point decoded from the start of text, with the number of bytes it took. Nothing when
// text is empty or does not start with a valid sequence.
struct DecodedCodePoint {
  char32_t code_point;
  std::size_t length;
};
std::optional<DecodedCodePoint> decode_utf8(std::string_view text);

// Appends the UTF-8 form of a code point (code points of surrogates or above U+10FFFF append
// U+FFFD).
void append_utf8(std::string& out, char32_t c);

// ASCII letter case only: other bytes compare exactly ("É" and "é" differ).
char ascii_to_upper(char c);
char ascii_to_lower(char c);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

}  // namespace kestrav
