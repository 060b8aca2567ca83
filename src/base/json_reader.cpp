// The JSON reader: its refusal texts, the held value, the streaming reader of a text
// (TextSource) and the reader of a held value (HeldSource).
#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/json.h"

namespace kestrav::json {

// ---------------------------------------------------------------------------------------------
// Errors

std::string JsonError::to_string() const {
  // HeldSource::fail leaves line at 0, while TextSource::fail starts counting at 1, so a zero line
  // is enough to tell that there is no position to print.
  if (line == 0) return text;
  return fmt::format("{} at line {} column {}", text, line, column);
}

std::string JsonError::with_path() const {
  // Without a path the result is the same as to_string(). TextSource::fail fills the path only
  // while track_path_ is on.
  if (path.empty()) return to_string();
  return path + ": " + to_string();
}

// Builds the "expected" part of a refusal from count names. Two names are joined by "or", three or
// more are listed with commas only: a, b and c give "expected one of `a`, `b`, `c`". With a count
// of zero the pointer is not read.
std::string one_of(const std::string_view* names, std::size_t count) {
  if (count == 0) return "there are no variants";
  if (count == 1) return fmt::format("expected `{}`", names[0]);
  if (count == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

// Keeps a quoted input on one line of a message by spelling out its control characters. Quotes and
// backslashes pass through unchanged, since describe_string escapes those itself.
std::string escape_for_message(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          // C1 control characters (U+0080..U+009F) would also break a log line.
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Cuts the text at each quote and backslash, escapes those two here and sends the runs between
// them through escape_for_message. Escaping the whole text afterwards would leave no way to tell
// its own backslashes from added ones. The cuts fall on ASCII bytes, so a two-byte C1 character is
// never split between runs.
std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '"' && s[i] != '\\') continue;
    out += escape_for_message(s.substr(run, i - run));
    out += '\\';
    out += s[i];
    run = i + 1;
  }
  out += escape_for_message(s.substr(run));
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Held value

const Value* Value::find(std::string_view key) const {
  // A linear search in text order. hold_value keeps repeated keys as separate members, so the
  // first one wins here. The pointer leads into members and lasts only as long as that list is
  // unchanged.
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<Value, JsonError> parse_value(std::string_view text) { return read<Value>(text); }

Value number_value(const Number& n) {
  Value out;
  out.kind = n.kind == Number::Kind::u64   ? Value::Kind::u64
             : n.kind == Number::Kind::i64 ? Value::Kind::i64
                                           : Value::Kind::f64;
  out.u = n.u;
  out.i = n.i;
  out.f = n.f;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Text source

namespace {

// Takes an int so that it can be given a byte value from 0 to 255. Only the four blanks of JSON
// count; a form feed, for one, does not.
bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of a valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  // b reads without a bounds check, so i must be inside the text, and later bytes are read only
  // after cont has found them within what is left.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  std::size_t left = s.size() - i;
  unsigned c = b(0);
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 could only begin overlong forms of ASCII, so they fall through to the
  // final 0, as does a stray continuation byte.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // F0 followed by less than 0x90 would be an overlong form of a code point below U+10000, and
    // F4 followed by 0x90 or more would lie beyond U+10FFFF.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Whether a byte may stand for itself in a string: printable ASCII other than '"' and '\\'.
constexpr std::array<bool, 256> kPlain = [] {
  // 0x7F counts as plain, as JSON allows it unescaped. Control bytes and bytes from 0x80 up stay
  // false, so that read_string stops at them to refuse or validate them.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Position of the first byte from `from` that a string reader must look at (see kPlain), or the
// end of the text. On little-endian machines eight bytes are tested at a time: in each word, the
// lowest flagged byte is exact (a borrow only reaches bytes above one that is flagged rightly),
// and the lowest byte is the first in the text.
std::size_t plain_run_end(std::string_view s, std::size_t from) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  // Sets the top bit of a byte that is zero. XOR with a repeated character turns each match into
  // zero, which is how the quote and the backslash are found below.
  auto has_zero = [](uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  const char* p = s.data() + from;
  const char* const end = s.data() + s.size();
  // Elsewhere the byte loop after this block does all the work; here it only takes the last bytes,
  // fewer than eight.
  if constexpr (std::endian::native == std::endian::little) {
    for (; end - p >= 8; p += 8) {
      uint64_t w;
      std::memcpy(&w, p, sizeof w);
      // Four tests in one word: below 0x20, a quote, a backslash, or the top bit set. A newline
      // gives 0x0A - 0x20 = 0xEA, whose top bit is set, and is flagged; 'A' gives 0x21 and is not.
      const uint64_t special = ((w - 0x20 * kOnes) & ~w & kHigh) | has_zero(w ^ ('"' * kOnes)) |
                               has_zero(w ^ ('\\' * kOnes)) | (w & kHigh);
      if (special != 0) {
        // The flag of byte k sits at bit 8k + 7, so dividing by eight gives k: a quote in the
        // third byte is flagged at bit 23, and 23 / 8 = 2.
        return static_cast<std::size_t>(p - s.data() + std::countr_zero(special) / 8);
      }
    }
  }
  while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return static_cast<std::size_t>(p - s.data());
}

// Encodes one code point of at most 0x10FFFF; surrogates are not checked here, and read_string
// pairs or refuses them first. For example U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// The position is worked out only when a refusal happens, by walking the text from its start, so
// normal reading keeps no line count. The column is the number of bytes before `at` since the last
// newline; passing one past a byte therefore gives that byte's column counted from 1.
void TextSource::fail(ErrorKind kind, std::string text, std::size_t at) {
  JsonError e;
  e.kind = kind;
  e.text = std::move(text);
  e.line = 1;
  e.column = 0;
  // fail_syntax passes pos_ + 1, which lies beyond the text when reading stopped at its end.
  at = std::min(at, text_.size());
  for (std::size_t i = 0; i < at; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  if (track_path_) e.path = path_text();
  // Leaves by exception, so the callers below go on as if the condition they tested were false and
  // need no return after a refusal.
  throw ReadFailure{std::move(e)};
}

// A data refusal comes after the value was consumed and so points at its last byte: a refused null
// at the start of a text is at column 4. A syntax refusal has not consumed the offending byte,
// hence the one added in fail_syntax.
void TextSource::fail_data(std::string text) { fail(ErrorKind::data, std::move(text), pos_); }
void TextSource::fail_syntax(std::string text) { fail(ErrorKind::syntax, std::move(text), pos_ + 1); }

// Joins the open segments from the outermost in. A dot goes before a key only when something
// precedes it, so an index first gives "[0].id" and a key first gives "trail[2].timestamp".
std::string TextSource::path_text() const {
  std::string out;
  for (const Seg& s : path_) {
    if (s.is_index) {
      fmt::format_to(std::back_inserter(out), "[{}]", s.index);
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

int TextSource::skip_blank_run() {
  while (pos_ < text_.size() && is_blank(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  // Returns the next byte without consuming it, or -1 at the end. The cast to unsigned char keeps
  // byte 0xFF from looking like the end.
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

void TextSource::fail_no_value(int c) {
  fail_syntax(c == -1 ? "EOF while parsing a value" : "expected value");
}

// Advances byte by byte so that the refusal points at the first wrong one: "nulx" is refused at
// column 4. What follows the word is not looked at; the next read refuses it if it does not
// belong.
void TextSource::parse_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value");
    if (text_[pos_] != expected) fail_syntax("expected ident");
    ++pos_;
  }
}

void TextSource::read_null() {
  skip_blanks();
  parse_literal("null");
}

bool TextSource::read_bool() {
  int c = skip_blanks();
  // Anything that does not start with 't' is matched against "false", so a value that is no
  // boolean is refused by parse_literal.
  parse_literal(c == 't' ? "true" : "false");
  return c == 't';
}

// Checks a number against the JSON grammar and moves past it without computing a value. Returns
// true when it has a fraction or an exponent, so "1e5" counts as floating point although it is
// whole.
bool TextSource::scan_number() {
  skip_blanks();
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  auto digit_at = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value");
  if (!digit_at(pos_)) fail_syntax("invalid number");
  if (text_[pos_] == '0') {
    ++pos_;
    // A zero may only stand alone before the point or exponent: "0.5" passes, "01" is refused at
    // its second digit.
    if (digit_at(pos_)) fail_syntax("invalid number");
  } else {
    while (digit_at(pos_)) ++pos_;
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value");
    if (!digit_at(pos_)) fail_syntax("invalid number");
    while (digit_at(pos_)) ++pos_;
    is_float = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) fail_syntax("EOF while parsing a value");
    if (!digit_at(pos_)) fail_syntax("invalid number");
    while (digit_at(pos_)) ++pos_;
    is_float = true;
  }
  return is_float;
}

Number TextSource::read_number() {
  skip_blanks();
  // One object returned, written in place by the short road: a copy made right after its stores
  // would stall on them.
  Number n;
  // The short road moves pos_ and fills n only when it succeeds, so after a false the general road
  // starts again from the same first byte.
  if (!read_short_number(n)) {
    std::optional<Number> any = read_any_number();
    if (!any) fail(ErrorKind::syntax, "number out of range", pos_);
    n = *any;
  }
  return n;
}

// Reads the common numbers in one pass. A false result is no refusal; it means that the general
// road must decide, which also produces the refusal texts and positions. Blanks must already be
// skipped.
bool TextSource::read_short_number(Number& n) {
  // Powers of ten that a double holds exactly, up to the most fraction digits that get here.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                      1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
  const char* const end = text_.data() + text_.size();
  const char* p = text_.data() + pos_;
  // As an unsigned value, a byte below '0' wraps to a large number, so one comparison covers both
  // ends of the range.
  auto digit_at = [&](const char* q) { return q < end && static_cast<unsigned>(*q - '0') < 10; };
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  if (!digit_at(p)) return false;
  const char* const first = p;
  // m may wrap on a long run of digits. That is defined for unsigned arithmetic, and the digit
  // count below discards such an m before it is used.
  uint64_t m = 0;
  if (*p == '0') {
    ++p;
    if (digit_at(p)) return false;  // a leading zero: refused by the general road
  } else {
    while (digit_at(p)) m = m * 10 + static_cast<uint64_t>(*p++ - '0');
  }
  std::size_t fraction = 0;
  if (p < end && *p == '.') {
    const char* const point = ++p;
    while (digit_at(p)) m = m * 10 + static_cast<uint64_t>(*p++ - '0');
    fraction = static_cast<std::size_t>(p - point);
    if (fraction == 0) return false;
  }
  // Nineteen digits cannot overflow m (and leave at most 18 after the point); past that, or with
  // an exponent, the general road reads.
  if (p - first - (fraction > 0 ? 1 : 0) > 19) return false;
  if (p < end && (*p == 'e' || *p == 'E')) return false;
  if (fraction == 0) {
    if (!negative) {
      n.kind = Number::Kind::u64;
      n.u = m;
    } else if (m == 0) {
      // An integer cannot keep the sign of "-0", so it is held as a double.
      n.kind = Number::Kind::f64;
      n.f = -0.0;
    } else if (m <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      // The magnitude may reach 2^63, one more than the largest int64_t. Negating in unsigned
      // arithmetic keeps that case valid, as +2^63 has no signed form.
      n.kind = Number::Kind::i64;
      n.i = static_cast<int64_t>(0 - m);
    } else {
      return false;
    }
  } else {
    // Up to 2^53 each integer is exact as a double. "12.345" gives m = 12345 and fraction = 3, and
    // is read as 12345 / 1000.
    if (m > (uint64_t{1} << 53)) return false;
    // Both operands are exact, so the one rounding of the division gives the nearest double.
    const double v = static_cast<double>(m) / kPow10[fraction];
    n.kind = Number::Kind::f64;
    n.f = negative ? -v : v;
  }
  pos_ = static_cast<std::size_t>(p - text_.data());
  return true;
}

// Returns nothing, where read_number refuses, when the number is too large for a double.
// hold_value uses this to keep the number as a mark. Bad syntax is still refused from within.
std::optional<Number> TextSource::read_number_in_range() {
  skip_blanks();
  if (Number n; read_short_number(n)) return n;
  return read_any_number();
}

// Blanks must be skipped before the call, because the start and the sign are taken from pos_
// before scan_number runs.
std::optional<Number> TextSource::read_any_number() {
  const std::size_t start = pos_;
  const bool negative = pos_ < text_.size() && text_[pos_] == '-';
  const bool is_float = scan_number();
  Number n;
  if (!is_float) {
    const char* first = text_.data() + start + (negative ? 1 : 0);
    const char* last = text_.data() + pos_;
    uint64_t u = 0;
    // The sign is left out because from_chars accepts none for an unsigned type.
    // 18446744073709551616 (2^64) fails here, and -9223372036854775809 fails the limit further
    // down; both go on to be read as doubles.
    auto res = std::from_chars(first, last, u);
    if (res.ec == std::errc{}) {
      if (!negative) {
        n.kind = Number::Kind::u64;
        n.u = u;
        return n;
      }
      if (u == 0) {
        n.kind = Number::Kind::f64;
        n.f = -0.0;
        return n;
      }
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        n.kind = Number::Kind::i64;
        n.i = static_cast<int64_t>(0 - u);
        return n;
      }
    }
    // Too large for a 64-bit integer: read as a floating-point number.
  }
  n.kind = Number::Kind::f64;
  // Read in place; a value beyond the range of a double (too large, or so small that it becomes
  // zero or denormal) is left to strtod, whose answers for those the refusals follow.
  const auto res = std::from_chars(text_.data() + start, text_.data() + pos_, n.f);
  if (res.ec != std::errc{}) {
    std::string token(text_.substr(start, pos_ - start));
    // strtod needs a terminated string, which a slice of the text is not, hence the copy. 1e-400
    // becomes zero and is accepted; 1e400 becomes infinite and gives no number.
    n.f = std::strtod(token.c_str(), nullptr);
  }
  if (std::isinf(n.f)) return std::nullopt;
  return n;
}

// Builds a tree from the next value by recursion. What a record may never look at is marked
// instead of refused: a number beyond a double and a container nested too deep are refused only
// when HeldSource reads them. Broken syntax is refused at once.
void TextSource::hold_value(Value& out) {
  // Clears whatever out held before, marks included; the null case adds nothing to this.
  out = Value{};
  std::string scratch;
  switch (const Token token = peek()) {
    case Token::null:
      read_null();
      return;
    case Token::boolean:
      out.kind = Value::Kind::boolean;
      out.b = read_bool();
      return;
    case Token::number:
      if (std::optional<Number> n = read_number_in_range()) {
        out = number_value(*n);
      } else {
        out.kind = Value::Kind::f64;
        out.out_of_range = true;
      }
      return;
    case Token::string:
      out.kind = Value::Kind::string;
      out.s = read_string(scratch);
      return;
    case Token::array:
    case Token::object:
      out.kind = token == Token::object ? Value::Kind::object : Value::Kind::array;
      // The same limit that begin_object and begin_array would refuse, tested one step earlier.
      // skip_value does not recurse, so the rest is checked for syntax without deepening the call
      // stack, and the marked container stays empty.
      if (depth_ + 1 >= kMaxDepth) {
        out.too_deep = true;
        skip_value();
        return;
      }
      if (token == Token::object) {
        begin_object();
        std::string_view key;
        while (next_key(scratch, key)) {
          // The key is copied because it may point into scratch, which the next key overwrites.
          // The recursion fills only the new member's own lists, so the reference to it stays
          // valid meanwhile. Repeated keys are all kept, in order.
          out.members.emplace_back(std::string(key), Value{});
          hold_value(out.members.back().second);
        }
      } else {
        begin_array();
        while (next_element()) {
          out.items.emplace_back();
          hold_value(out.items.back());
        }
      }
      end_container();
      return;
  }
}

// Returns the text between the quotes. Without escapes it is a view of the source text and nothing
// is copied; with escapes it is a view of scratch, valid until scratch is used again. The opening
// quote is not checked, so the caller must have seen it.
std::string_view TextSource::read_string(std::string& scratch) {
  skip_blanks();
  ++pos_;  // opening quote
  // Start of the bytes not yet copied to scratch. For a\tb the first run "a" is copied at the
  // backslash, then the tab, and the tail "b" at the closing quote.
  std::size_t run = pos_;
  bool escaped = false;
  scratch.clear();
  while (true) {
    pos_ = plain_run_end(text_, pos_);
    if (pos_ >= text_.size()) fail(ErrorKind::syntax, "EOF while parsing a string", pos_);
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      std::string_view tail = text_.substr(run, pos_ - run);
      ++pos_;
      if (!escaped) return tail;
      scratch.append(tail);
      return scratch;
    }
    if (c < 0x20) {
      fail_syntax("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      std::size_t n = utf8_len(text_, pos_);
      if (n == 0) fail_syntax("invalid unicode code point");
      // A valid sequence stays part of the current run, so nothing is copied for it.
      pos_ += n;
      continue;
    }
    // A backslash: an escape.
    escaped = true;
    scratch.append(text_.substr(run, pos_ - run));
    ++pos_;
    if (pos_ >= text_.size()) fail(ErrorKind::syntax, "EOF while parsing a string", pos_);
    // The letter is consumed before it is examined, so the refusal of an unknown escape uses pos_
    // and not pos_ + 1 to point at it.
    char e = text_[pos_++];
    switch (e) {
      case '"': scratch += '"'; break;
      case '\\': scratch += '\\'; break;
      case '/': scratch += '/'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits and moves past each one only once it is accepted, so that
        // a refusal points at the wrong one.
        auto hex4 = [&]() -> uint32_t {
          uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) fail(ErrorKind::syntax, "EOF while parsing a string", pos_);
            char h = text_[pos_];
            int d = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
            if (d < 0) fail_syntax("invalid escape");
            v = v * 16 + static_cast<uint32_t>(d);
            ++pos_;
          }
          return v;
        };
        uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_syntax("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            fail_syntax("unexpected end of hex escape");
          }
          pos_ += 2;
          uint32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail_syntax("lone leading surrogate in hex escape");
          // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch, cp);
        break;
      }
      default:
        fail(ErrorKind::syntax, "invalid escape", pos_);
    }
    run = pos_;
  }
}

// The brace is not checked, so the caller must have peeked an object. The depth test comes before
// the write to first_, which keeps the index below kMaxDepth.
void TextSource::begin_object() {
  skip_blanks();
  ++pos_;
  if (++depth_ >= kMaxDepth) fail(ErrorKind::syntax, "recursion limit exceeded", pos_);
  // Marks that nothing was read at this depth yet, so next_key expects no comma. It is set on each
  // opening because an earlier container at the same depth has cleared it.
  first_[static_cast<std::size_t>(depth_)] = true;
}

void TextSource::begin_array() {
  skip_blanks();
  ++pos_;
  if (++depth_ >= kMaxDepth) fail(ErrorKind::syntax, "recursion limit exceeded", pos_);
  first_[static_cast<std::size_t>(depth_)] = true;
}

// Reads up to and including the colon; the caller must then read or skip the value before calling
// again. At the closing brace it consumes it and returns false, and leaves the depth for
// end_container to lower.
bool TextSource::next_key(std::string& scratch, std::string_view& key) {
  int c = skip_blanks();
  if (c == -1) fail_syntax("EOF while parsing an object");
  if (c == '}') {
    ++pos_;
    return false;
  }
  if (!first_[static_cast<std::size_t>(depth_)]) {
    if (c != ',') fail_syntax("expected `,` or `}`");
    ++pos_;
    c = skip_blanks();
    if (c == '}') fail_syntax("trailing comma");
    if (c == -1) fail_syntax("EOF while parsing a value");
  }
  first_[static_cast<std::size_t>(depth_)] = false;
  if (c != '"') fail_syntax("key must be a string");
  // The key may be a view of scratch, so using the same scratch for the value would overwrite it.
  key = read_string(scratch);
  c = skip_blanks();
  if (c == -1) fail_syntax("EOF while parsing an object");
  if (c != ':') fail_syntax("expected `:`");
  ++pos_;
  return true;
}

// Stops before the element, which the caller must read or skip. The end of the text right after a
// comma is not tested here and is left to the read of the element.
bool TextSource::next_element() {
  int c = skip_blanks();
  if (c == -1) fail_syntax("EOF while parsing a list");
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (!first_[static_cast<std::size_t>(depth_)]) {
    if (c != ',') fail_syntax("expected `,` or `]`");
    ++pos_;
    c = skip_blanks();
    if (c == ']') fail_syntax("trailing comma");
  }
  first_[static_cast<std::size_t>(depth_)] = false;
  return true;
}

// Called when a record read from an array has all its members, in place of a last next_element.
// Further elements are refused as trailing characters at the first extra one, so the number of
// members is not needed here.
void TextSource::end_record_array(std::size_t) {
  int c = skip_blanks();
  if (c == -1) fail_syntax("EOF while parsing a list");
  if (c == ']') {
    ++pos_;
    return;
  }
  if (c == ',') {
    ++pos_;
    if (skip_blanks() == ']') fail_syntax("trailing comma");
  }
  fail_syntax("trailing characters");
}

void TextSource::skip_value() {
  // Iterative, with the open containers kept on the heap: an unknown key may hold a value nested
  // far deeper than the call stack could follow.
  std::vector<bool> open;  // true: object
  std::string scratch;
  std::string_view key;
  // Reads a key and its colon, leaving pos_ before the value.
  auto read_key = [&] {
    int c = skip_blanks();
    if (c == -1) fail_syntax("EOF while parsing an object");
    if (c != '"') fail_syntax("key must be a string");
    read_string(scratch);
    c = skip_blanks();
    if (c == -1) fail_syntax("EOF while parsing an object");
    if (c != ':') fail_syntax("expected `:`");
    ++pos_;
  };
  (void)key;
  while (true) {
    // At a value.
    switch (peek()) {
      // Within this switch, break means that a whole value has been passed and goes on to the
      // closing loop, while continue goes back to read the first value inside the container just
      // opened.
      case Token::object:
        ++pos_;
        if (skip_blanks() == '}') {
          ++pos_;
          break;
        }
        open.push_back(true);
        read_key();
        continue;
      case Token::array:
        ++pos_;
        if (skip_blanks() == ']') {
          ++pos_;
          break;
        }
        open.push_back(false);
        continue;
      case Token::string: read_string(scratch); break;
      // Only the syntax of a skipped number matters: one beyond the range of a double is valid
      // JSON, and an ignored key must not refuse the record that holds it.
      case Token::number: scan_number(); break;
      case Token::boolean: read_bool(); break;
      case Token::null: read_null(); break;
    }
    // After a value: close containers until another value is due.
    while (true) {
      // No container is left open, so the value asked for is complete and pos_ stands right behind
      // it. For {"a":[1]} the list grows to two entries, and the two closing brackets empty it
      // again.
      if (open.empty()) return;
      int c = skip_blanks();
      bool object = open.back();
      if (c == -1) fail_syntax(object ? "EOF while parsing an object" : "EOF while parsing a list");
      if (c == ',') {
        ++pos_;
        int d = skip_blanks();
        if (d == (object ? '}' : ']')) fail_syntax("trailing comma");
        if (object) read_key();
        break;
      }
      if (c == (object ? '}' : ']')) {
        ++pos_;
        // A closed container is itself a finished value of the one around it, so the loop goes
        // round again to look for that one's comma or bracket.
        open.pop_back();
        continue;
      }
      fail_syntax(object ? "expected `,` or `}`" : "expected `,` or `]`");
    }
  }
}

// Simple values are read first, to quote them and to place the refusal behind them; a malformed
// one gives its own syntax refusal instead. Arrays and objects are only named, and the position
// stays before their bracket.
void TextSource::fail_invalid_type(std::string_view expected) {
  std::string found;
  std::string scratch;
  switch (peek()) {
    case Token::null: read_null(); found = "null"; break;
    case Token::boolean: found = read_bool() ? "boolean `true`" : "boolean `false`"; break;
    case Token::number: found = describe_number(read_number()); break;
    case Token::string: found = describe_string(read_string(scratch)); break;
    case Token::array: found = "sequence"; break;
    case Token::object: found = "map"; break;
  }
  fail_data("invalid type: " + found + ", expected " + std::string(expected));
}

// A text refuses these as syntax, where HeldSource gives a data refusal that says what was found.
void TextSource::fail_value_set_kind() { fail_syntax("expected value"); }
void TextSource::fail_value_set_entries() { fail_syntax("expected value"); }

// Called after the single key was read: its value must be null and the closing brace must follow.
// A second member is refused at its comma.
void TextSource::finish_value_set_object() {
  if (peek() != Token::null) fail_invalid_type("unit");
  read_null();
  int c = skip_blanks();
  if (c == -1) fail_syntax("EOF while parsing an object");
  if (c != '}') fail_syntax("expected value");
  ++pos_;
  end_container();
}

void TextSource::expect_end() {
  if (skip_blanks() != -1) fail_syntax("trailing characters");
}

// ---------------------------------------------------------------------------------------------
// Held source

void HeldSource::fail(ErrorKind kind, std::string text) {
  // Line, column and path keep their defaults, since a held value has no place in a text.
  JsonError e;
  e.kind = kind;
  e.text = std::move(text);
  throw ReadFailure{std::move(e)};
}

void HeldSource::fail_data(std::string text) { fail(ErrorKind::data, std::move(text)); }
void HeldSource::fail_syntax(std::string text) { fail(ErrorKind::syntax, std::move(text)); }

// Hands out the current value once. Clearing cur_ makes a second read without a next_key or
// next_element between them a refusal. The reference leads into the held tree, which must outlive
// its use.
const Value& HeldSource::take() {
  if (cur_ == nullptr) fail_syntax("EOF while parsing a value");
  const Value* v = cur_;
  cur_ = nullptr;
  return *v;
}

Token HeldSource::peek() {
  if (cur_ == nullptr) fail_syntax("EOF while parsing a value");
  switch (cur_->kind) {
    case Value::Kind::null: return Token::null;
    case Value::Kind::boolean: return Token::boolean;
    case Value::Kind::u64:
    case Value::Kind::i64:
    case Value::Kind::f64: return Token::number;
    case Value::Kind::string: return Token::string;
    case Value::Kind::array: return Token::array;
    case Value::Kind::object: return Token::object;
  }
  return Token::null;
}

void HeldSource::read_null() { take(); }
// The kind is not checked here or in read_string, so the caller must have peeked it.
bool HeldSource::read_bool() { return take().b; }

Number HeldSource::read_number() {
  const Value& v = take_in_range();
  Number n;
  n.kind = v.kind == Value::Kind::u64   ? Number::Kind::u64
           : v.kind == Value::Kind::i64 ? Number::Kind::i64
                                        : Number::Kind::f64;
  n.u = v.u;
  n.i = v.i;
  n.f = v.f;
  return n;
}

// The view leads into the held string itself, so scratch is not needed and reusing it does no
// harm.
std::string_view HeldSource::read_string(std::string&) { return take().s; }
void HeldSource::skip_value() { take(); }

void HeldSource::open_container() {
  const Value& container = take();
  // hold_value left a too_deep container empty, so without this test it would read as one that has
  // no members.
  if (++depth_ >= kMaxDepth || container.too_deep) {
    fail(ErrorKind::syntax, "recursion limit exceeded");
  }
  // Keeps a pointer and the index of the next member, not a copy; end_container removes the entry,
  // so each opening needs one.
  open_.push_back({&container, 0});
}

void HeldSource::begin_object() { open_container(); }
void HeldSource::begin_array() { open_container(); }

void HeldSource::end_container() {
  --depth_;
  open_.pop_back();
}

// Copies the whole subtree with its marks and refuses nothing, so a number out of range is still
// refused only when it is read.
void HeldSource::hold_value(Value& out) { out = take(); }

const Value& HeldSource::take_in_range() {
  const Value& v = take();
  if (v.out_of_range) fail(ErrorKind::syntax, "number out of range");
  return v;
}

bool HeldSource::next_key(std::string&, std::string_view& key) {
  Open& o = open_.back();
  if (o.next >= o.container->members.size()) return false;
  const Member& m = o.container->members[o.next++];
  key = m.first;
  // A value that the caller left unread is simply replaced here, unlike in TextSource, where the
  // text must be moved past.
  cur_ = &m.second;
  return true;
}

bool HeldSource::next_element() {
  Open& o = open_.back();
  if (o.next >= o.container->items.size()) return false;
  cur_ = &o.container->items[o.next++];
  return true;
}

void HeldSource::end_record_array(std::size_t members) {
  const Open& o = open_.back();
  // next counts the elements handed out, so anything beyond it is surplus. Three items for a
  // record of two give "invalid length 3, expected 2 elements in sequence".
  if (o.next < o.container->items.size()) {
    fail_data(fmt::format("invalid length {}, expected {} element{} in sequence",
                          o.container->items.size(), members, members == 1 ? "" : "s"));
  }
}

namespace {

std::string describe_held(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return v.b ? "boolean `true`" : "boolean `false`";
    case Value::Kind::u64: return fmt::format("integer `{}`", v.u);
    case Value::Kind::i64: return fmt::format("integer `{}`", v.i);
    case Value::Kind::f64: {
      Number n;
      n.kind = Number::Kind::f64;
      n.f = v.f;
      return describe_number(n);
    }
    case Value::Kind::string: return describe_string(v.s);
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return "null";
}

}  // namespace

void HeldSource::fail_invalid_type(std::string_view expected) {
  // A number out of range has no value to quote, so it is refused as such before any description.
  const Value& v = take_in_range();
  fail_data("invalid type: " + describe_held(v) + ", expected " + std::string(expected));
}

void HeldSource::fail_value_set_kind() {
  const Value& v = take_in_range();
  fail_data("invalid type: " + describe_held(v) + ", expected string or map");
}

void HeldSource::fail_value_set_entries() {
  fail_data("invalid value: map, expected map with a single key");
}

void HeldSource::begin_value_set_object() {
  begin_object();
  // Tested before a key is read, so an empty object and one with several members get the same
  // refusal.
  if (open_.back().container->members.size() != 1) fail_value_set_entries();
}

void HeldSource::finish_value_set_object() {
  const Open& o = open_.back();
  if (o.container->members.size() != 1) fail_value_set_entries();
  const Value& v = take_in_range();
  // Must come before the unit test: a too_deep object has no members and would pass for an empty
  // one.
  if (v.too_deep) fail_syntax("recursion limit exceeded");
  // An empty object is accepted as well as null, which is wider than the null that TextSource asks
  // for.
  bool unit = v.kind == Value::Kind::null ||
              (v.kind == Value::Kind::object && v.members.empty());
  if (!unit) fail_data("invalid type: " + describe_held(v) + ", expected unit");
  end_container();
}

}  // namespace kestrav::json
