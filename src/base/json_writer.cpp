// The JSON writer: strings with their escapes, and the Writer's values, members and layout.
#include <charconv>

#include "base/json.h"

namespace kestrav::json {

// Copies stretches that need no escape in one append each: run marks where the pending stretch
// starts, and it is flushed when an escape comes up and once more after the loop. Bytes from 0x80
// up go through unchanged, so UTF-8 text keeps its encoding and is not checked here.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, a byte such as 0xC3 would be negative, compare below 0x20 and be
    // escaped as a control character.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(depth_ * 2, ' ');
}

// Writes what separates a value from its predecessor. After a key, the key has already written the
// comma and indentation, so only the flag is cleared. At depth 0 nothing is written.
void Writer::value_prefix() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_ += ',';
  first_ = false;
  if (pretty_) newline_indent();
}

void Writer::u64(uint64_t v) {
  value_prefix();
  // The longest uint64_t has 20 digits, so the conversion always fits.
  char buf[24];
  out_.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void Writer::i64(int64_t v) {
  value_prefix();
  char buf[24];
  out_.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void Writer::f64(double v) {
  value_prefix();
  append_f64(out_, v);
}

void Writer::string(std::string_view v) {
  value_prefix();
  append_escaped(out_, v);
}

void Writer::time(UtcTime t) {
  value_prefix();
  out_ += '"';
  append_json_time(out_, t);
  out_ += '"';
}

// Recurses once per nesting level, so stack use grows with the depth of the tree.
void Writer::value(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: null(); break;
    case Value::Kind::boolean: boolean(v.b); break;
    case Value::Kind::u64: u64(v.u); break;
    case Value::Kind::i64: i64(v.i); break;
    case Value::Kind::f64: f64(v.f); break;
    case Value::Kind::string: string(v.s); break;
    case Value::Kind::array:
      begin_array();
      for (const Value& item : v.items) value(item);
      end_array();
      break;
    case Value::Kind::object:
      begin_object();
      for (const auto& [k, item] : v.members) {
        key(k);
        value(item);
      }
      end_object();
      break;
  }
}

void Writer::begin_object() {
  value_prefix();
  out_ += '{';
  ++depth_;
  first_ = true;
}

void Writer::key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  if (pretty_) newline_indent();
  append_escaped(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

// Writes k without escaping, so it must hold no quote, backslash or control character.
void Writer::plain_key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  if (pretty_) newline_indent();
  out_ += '"';
  out_ += k;
  out_ += pretty_ ? "\": " : "\":";
  after_key_ = true;
}

void Writer::end_object() {
  const bool had = !first_;
  --depth_;
  // The closed object is itself an item of its parent, so the next sibling needs a comma.
  first_ = false;
  if (pretty_ && had) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  value_prefix();
  out_ += '[';
  ++depth_;
  first_ = true;
}

void Writer::end_array() {
  const bool had = !first_;
  --depth_;
  first_ = false;
  if (pretty_ && had) newline_indent();
  out_ += ']';
}

}  // namespace kestrav::json
