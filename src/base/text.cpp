#include "base/text.h"

#include <cstdint>

namespace kestrav {
namespace {

// Result of reading one sequence at the start of a text: a code point when valid; otherwise the
// length of the maximal subpart that is invalid (at least one byte).
struct Scan {
  bool valid;
  char32_t code_point;
  std::size_t length;
};

// Reads one sequence by the well-formed byte ranges of the Unicode standard (table 3-7).
Scan scan_utf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {true, lead, 1};

  std::size_t need = 0;
  uint8_t second_low = 0x80;
  uint8_t second_high = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) second_high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) second_high = 0x8F;  // above U+10FFFF
  } else {
    return {false, 0, 1};
  }

  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= text.size()) return {false, 0, i};
    const uint8_t b = byte(i);
    const uint8_t low = i == 1 ? second_low : 0x80;
    const uint8_t high = i == 1 ? second_high : 0xBF;
    if (b < low || b > high) return {false, 0, i};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {true, cp, need + 1};
}

// Length of the white-space character that ends text, 0 when it does not end with one. Every
// white-space character is one, two or three bytes with a lead byte that is never a
// continuation byte, so matching the last bytes is exact.
std::size_t white_space_length_at_end(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return 0;
  const auto b = [&](std::size_t from_end) { return static_cast<uint8_t>(text[n - from_end]); };
  const uint8_t last = b(1);
  if (last < 0x80) return is_white_space(last) ? 1 : 0;
  if (n >= 2 && b(2) == 0xC2 && (last == 0x85 || last == 0xA0)) return 2;
  if (n >= 3 && b(3) >= 0xE0 && b(3) <= 0xEF) {
    const auto d = decode_utf8(text.substr(n - 3));
    if (d && d->length == 3 && is_white_space(d->code_point)) return 3;
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space_start(std::string_view text) {
  while (!text.empty()) {
    const auto d = decode_utf8(text);
    if (!d || !is_white_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  while (const std::size_t n = white_space_length_at_end(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

bool is_blank(std::string_view text) { return trim_white_space_start(text).empty(); }

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII are the common case; skip them without the full scan.
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Scan s = scan_utf8(text.substr(i));
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

std::string to_valid_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Scan s = scan_utf8(text.substr(i));
    if (s.valid) {
      out.append(text.substr(i, s.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += s.length;
  }
  return out;
}

std::optional<DecodedCodePoint> decode_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const Scan s = scan_utf8(text);
  if (!s.valid) return std::nullopt;
  return DecodedCodePoint{s.code_point, s.length};
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char ascii_to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

char ascii_to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_to_lower(a[i]) != ascii_to_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace kestrav
