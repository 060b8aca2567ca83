// The one JSON layer of the station: a streaming reader with its refusal texts, a held value for
// payloads read before their kind is known, a compact (or pretty) writer, and record descriptors so
// that each record lists its members once and is read and written from that list.
//
// A record T is described by specialising `Record<T>`:
//
//   template <> struct json::Record<Position> {
//     static constexpr std::string_view name = "Position";
//     static constexpr auto fields = std::make_tuple(
//         json::field("latitude", &Position::latitude),
//         json::field("altitude_m", &Position::altitude_m, json::optional), ...);
//   };
//
// and a value set E by specialising `ValueSet<E>` with its texts in declaration order.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_error.h"
#include "base/time.h"

namespace kestrav::json {

// Nesting limit of record reading: at most this many arrays and objects open at once, minus one.
inline constexpr int kMaxDepth = 128;

// ---------------------------------------------------------------------------------------------
// Held value: a JSON document kept whole, member order and repeated keys included.

struct Value;
using Member = std::pair<std::string, Value>;

struct Value {
  enum class Kind { null, boolean, u64, i64, f64, string, array, object };
  Kind kind = Kind::null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
  std::string s;
  std::vector<Value> items;     // array
  std::vector<Member> members;  // object
  // Marks of a value held for reading later (hold_value): an array or object past the nesting
  // limit, whose syntax was checked but whose content was not kept; a number beyond the range of
  // a double. Reading either refuses, as reading it in the text would; skipping it does not.
  bool too_deep = false;
  bool out_of_range = false;

  static Value null() { return {}; }
  bool is_null() const { return kind == Kind::null; }
  // First member of an object with this key, or nullptr.
  const Value* find(std::string_view key) const;
  bool operator==(const Value&) const = default;
};

// Parses one whole JSON text into a held value (nesting limit applies).
Result<Value, JsonError> parse_value(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Writer

class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void null() { value_prefix(); out_ += "null"; }
  void boolean(bool v) { value_prefix(); out_ += v ? "true" : "false"; }
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);  // shortest round trip; ".0" on whole values; exponent outside 1e-5..1e16
  void string(std::string_view v);
  void time(UtcTime t);
  void value(const Value& v);
  // Inserts already-written JSON text as one value.
  void raw(std::string_view json_text) { value_prefix(); out_ += json_text; }

  void begin_object();
  void key(std::string_view k);
  // A key known to need no escaping (a record descriptor's member names).
  void plain_key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  std::string& out() { return out_; }
  bool pretty() const { return pretty_; }

 private:
  void value_prefix();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  std::size_t depth_ = 0;  // arrays and objects open
  // Whether the innermost open container holds no member yet; once one is closed, the container
  // around it holds at least that one, so no stack is needed.
  bool first_ = true;
  bool after_key_ = false;
};

namespace detail {
// The longest text put_f64 writes.
inline constexpr std::size_t kF64MaxChars = 32;
// Writes v as Writer::f64 does at p; returns the end of the text.
char* put_f64(char* p, double v);
}  // namespace detail

// The number and string forms used everywhere, for callers that write text by hand.
void append_f64(std::string& out, double v);
void append_escaped(std::string& out, std::string_view s);  // with the surrounding quotes

// ---------------------------------------------------------------------------------------------
// Record descriptors

// How a member behaves when missing from an object, missing from the end of the array form.
//   required: refused when missing (object: missing field; array: invalid length).
//   optional: absent when missing from an object, refused when missing from an array.
//   defaulted: takes its default when missing from either form.
// Whether null is accepted depends on the member's type: std::optional members read null as absent.
enum Presence { required, optional, defaulted };

// How an absent optional member or an empty list is written.
enum WriteRule { write_always, omit_absent, null_absent, omit_empty };

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Presence presence;
  WriteRule write;
  M (*make_default)();
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Presence presence = required,
                            M (*make_default)() = nullptr) {
  WriteRule rule = is_optional<M>::value ? omit_absent : write_always;
  return {key, member, presence, rule, make_default};
}
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Presence presence, WriteRule write,
                            M (*make_default)() = nullptr) {
  return {key, member, presence, write, make_default};
}

template <class T>
struct Record;  // specialised per record: name, fields

template <class E>
struct ValueSet;  // specialised per value set: static constexpr std::array<std::string_view, N> names

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};
template <class T, class = void>
struct is_value_set : std::false_type {};
template <class T>
struct is_value_set<T, std::void_t<decltype(ValueSet<T>::names)>> : std::true_type {};

// A value set whose members are read under several texts also gives, beside `names` (every
// accepted text, in the order refusals list them):
//   values:  the member each accepted text stands for, parallel to `names`;
//   written: the one text each member is written with, in declaration order.
template <class T, class = void>
struct has_aliases : std::false_type {};
template <class T>
struct has_aliases<T, std::void_t<decltype(ValueSet<T>::values), decltype(ValueSet<T>::written)>>
    : std::true_type {};

template <class E>
std::string_view value_name(E v) {
  auto i = static_cast<std::size_t>(v);
  if constexpr (has_aliases<E>::value) {
    const auto& written = ValueSet<E>::written;
    return i < written.size() ? written[i] : std::string_view{};
  } else {
    const auto& names = ValueSet<E>::names;
    return i < names.size() ? names[i] : std::string_view{};
  }
}

// A custom member kind specialises Codec<M> with:
//   static constexpr std::string_view expected;               // "a string", "f64", ...
//   template <class Src> static void read(Src&, M&);
//   static void write(Writer&, const M&);
template <class M, class = void>
struct Codec;

// ---------------------------------------------------------------------------------------------
// Reading machinery. The record readers run over a source: the text source (a JSON text read front to
// back) or the held source (a held value). Sources throw ReadFailure internally; the public read
// functions turn it into a JsonError.

struct ReadFailure {
  JsonError error;
};

struct Number {
  enum class Kind { u64, i64, f64 } kind = Kind::u64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
};

enum class Token { null, boolean, number, string, array, object };

// A number as a held value of the same kind.
Value number_value(const Number& n);

// Text of serde-style "unknown variant" expectations: "expected one of `a`, `b`".
std::string one_of(const std::string_view* names, std::size_t count);
// A found value described for refusals: "integer `5`", "string \"x\"", "floating point `1.5`".
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);
// Control characters of input quoted in refusals are escaped so one refusal stays one log line.
std::string escape_for_message(std::string_view s);

class TextSource {
 public:
  TextSource(std::string_view text, bool track_path) : text_(text), track_path_(track_path) {}

  Token peek() {
    const int c = skip_blanks();
    switch (c) {
      case 'n':
        return Token::null;
      case 't':
      case 'f':
        return Token::boolean;
      case '"':
        return Token::string;
      case '[':
        return Token::array;
      case '{':
        return Token::object;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Token::number;
        fail_no_value(c);
    }
  }
  void read_null();
  bool read_bool();
  Number read_number();
  // The same, but a number beyond the range of a double gives nothing instead of a refusal.
  std::optional<Number> read_number_in_range();
  // Unescaped, UTF-8 checked; returns a view into the text or into scratch.
  std::string_view read_string(std::string& scratch);
  void skip_value();  // any depth, iterative
  // Keeps the next value for a reading that comes later (a message payload that precedes its
  // type), to be read by a HeldSource started at depth(): what is refused only when read (a
  // container past the nesting limit, a number beyond a double) is marked instead of refused, so
  // that an ignored key of it needs only valid syntax, as when the value is read in place.
  void hold_value(Value& out);
  // The number of arrays and objects open.
  int depth() const { return depth_; }

  void begin_object();
  // Reads the next key (false at "}"), consuming the ':' after it.
  bool next_key(std::string& scratch, std::string_view& key);
  void begin_array();
  bool next_element();
  // After the last member of a record written as an array: anything but "]" is refused.
  void end_record_array(std::size_t members);
  // Leaves the object or array (depth bookkeeping; "}" / "]" consumed).
  void end_container() { --depth_; }

  [[noreturn]] void fail_invalid_type(std::string_view expected);
  [[noreturn]] void fail_value_set_kind();
  [[noreturn]] void fail_value_set_entries();
  // A value set written as an object: opened like any object here, the key checked as it comes.
  void begin_value_set_object() { begin_object(); }
  // A value set written as an object: checks the one entry's value is null and the object closes.
  void finish_value_set_object();
  [[noreturn]] void fail_data(std::string text);
  [[noreturn]] void fail_syntax(std::string text);

  void push_key(std::string_view k) {
    if (track_path_) path_.push_back({k, 0, false});
  }
  void push_index(std::size_t i) {
    if (track_path_) path_.push_back({{}, i, true});
  }
  void pop_path() {
    if (track_path_) path_.pop_back();
  }

  // Nothing but blanks may follow the value.
  void expect_end();
  std::size_t offset() const { return pos_; }

 private:
  struct Seg {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  // Next byte or -1 at the end. Compact text has no blanks between tokens: that case is inline.
  int skip_blanks() {
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') {
      return static_cast<unsigned char>(text_[pos_]);
    }
    return skip_blank_run();
  }
  int skip_blank_run();
  [[noreturn]] void fail_no_value(int c);  // c: the byte where a value should start, or -1
  [[noreturn]] void fail(ErrorKind kind, std::string text, std::size_t at);
  void parse_literal(std::string_view rest);
  // Moves past one number, checking its syntax only; true when it has a fraction or an exponent.
  bool scan_number();
  // Reads a number of the common short forms at once: up to 19 digits without exponent, whose
  // digits make at most 2^53 when there is a fraction (read as the quotient of two exact doubles,
  // rounded once). False, having read nothing, for any other number.
  bool read_short_number(Number& n);
  // Reads any number at the cursor (syntax refused as such); nothing when beyond a double's range.
  std::optional<Number> read_any_number();
  std::string path_text() const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool track_path_;
  std::vector<Seg> path_;
  // Per open container, indexed by depth (at most kMaxDepth - 1): no element read yet.
  std::array<bool, kMaxDepth> first_{};
};

class HeldSource {
 public:
  // depth: the arrays and objects open around root in the document it came from, counted towards
  // the nesting limit.
  explicit HeldSource(const Value& root, int depth = 0) : cur_(&root), depth_(depth) {}

  Token peek();
  void read_null();
  bool read_bool();
  Number read_number();
  std::string_view read_string(std::string& scratch);
  void skip_value();
  void hold_value(Value& out);  // a copy of the next value, marks included
  int depth() const { return depth_; }

  void begin_object();
  bool next_key(std::string& scratch, std::string_view& key);
  void begin_array();
  bool next_element();
  void end_record_array(std::size_t members);
  void end_container();

  [[noreturn]] void fail_invalid_type(std::string_view expected);
  [[noreturn]] void fail_value_set_kind();
  [[noreturn]] void fail_value_set_entries();
  // The whole object is at hand: one that does not hold exactly one key is refused before its key
  // is looked at.
  void begin_value_set_object();
  void finish_value_set_object();
  [[noreturn]] void fail_data(std::string text);
  [[noreturn]] void fail_syntax(std::string text);
  void push_key(std::string_view) {}
  void push_index(std::size_t) {}
  void pop_path() {}

 private:
  struct Open {
    const Value* container;
    std::size_t next;
  };
  const Value& take();  // the value to read next; it is consumed
  const Value& take_in_range();  // the same, refusing a number marked out of range
  void open_container();
  [[noreturn]] void fail(ErrorKind kind, std::string text);

  const Value* cur_;         // the value to read next, or nullptr
  int depth_;
  std::vector<Open> open_;   // open arrays and objects
};

// ---------------------------------------------------------------------------------------------
// Codecs of the member kinds

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  template <class Src>
  static void read(Src& src, std::string& out) {
    if (src.peek() != Token::string) src.fail_invalid_type(expected);
    std::string scratch;
    out = src.read_string(scratch);
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  template <class Src>
  static void read(Src& src, bool& out) {
    if (src.peek() != Token::boolean) src.fail_invalid_type(expected);
    out = src.read_bool();
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  template <class Src>
  static void read(Src& src, double& out) {
    if (src.peek() != Token::number) src.fail_invalid_type(expected);
    Number n = src.read_number();
    out = n.kind == Number::Kind::u64   ? static_cast<double>(n.u)
          : n.kind == Number::Kind::i64 ? static_cast<double>(n.i)
                                        : n.f;
  }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else return "i64";
}

// Integers: a JSON integer without fraction or exponent within the type's range.
template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr std::string_view expected = integer_name<I>();
  template <class Src>
  static void read(Src& src, I& out) {
    if (src.peek() != Token::number) src.fail_invalid_type(expected);
    Number n = src.read_number();
    if (n.kind == Number::Kind::f64) {
      src.fail_data("invalid type: " + describe_number(n) + ", expected " + std::string(expected));
    }
    bool fits = n.kind == Number::Kind::u64
                    ? n.u <= static_cast<uint64_t>(std::numeric_limits<I>::max())
                    : (std::is_signed_v<I> &&
                       n.i >= static_cast<int64_t>(std::numeric_limits<I>::min()));
    if (!fits) {
      src.fail_data("invalid value: " + describe_number(n) + ", expected " + std::string(expected));
    }
    out = n.kind == Number::Kind::u64 ? static_cast<I>(n.u) : static_cast<I>(n.i);
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) w.i64(v);
    else w.u64(v);
  }
};

template <>
struct Codec<UtcTime> {
  static constexpr std::string_view expected = "an RFC 3339 formatted date and time string";
  template <class Src>
  static void read(Src& src, UtcTime& out) {
    if (src.peek() != Token::string) src.fail_invalid_type(expected);
    std::string scratch;
    auto t = parse_time(src.read_string(scratch));
    if (!t) src.fail_data(t.error().message());
    out = *t;
  }
  static void write(Writer& w, UtcTime v) { w.time(v); }
};

template <>
struct Codec<Value> {
  static constexpr std::string_view expected = "any valid JSON value";
  template <class Src>
  static void read(Src& src, Value& out);
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class M>
struct Codec<std::optional<M>> {
  static constexpr std::string_view expected = Codec<M>::expected;
  template <class Src>
  static void read(Src& src, std::optional<M>& out) {
    if (src.peek() == Token::null) {
      src.read_null();
      out.reset();
      return;
    }
    M v{};
    Codec<M>::read(src, v);
    out = std::move(v);
  }
  static void write(Writer& w, const std::optional<M>& v) {
    if (v) Codec<M>::write(w, *v);
    else w.null();
  }
};

template <class M, class A>
struct Codec<std::vector<M, A>> {
  static constexpr std::string_view expected = "a sequence";
  template <class Src>
  static void read(Src& src, std::vector<M, A>& out) {
    if (src.peek() != Token::array) src.fail_invalid_type(expected);
    src.begin_array();
    std::vector<M, A> items;
    for (std::size_t i = 0; src.next_element(); ++i) {
      src.push_index(i);
      Codec<M>::read(src, items.emplace_back());
      src.pop_path();
    }
    src.end_container();
    out = std::move(items);
  }
  static void write(Writer& w, const std::vector<M, A>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<M>::write(w, item);
    w.end_array();
  }
};

// Fixed-length lists (a coordinate pair): an array of exactly N values. Too few elements are
// refused with the count found; a surplus one like a surplus element of a record's array form.
template <class M, std::size_t N>
struct Codec<std::array<M, N>> {
  static inline const std::string expected = "an array of length " + std::to_string(N);
  template <class Src>
  static void read(Src& src, std::array<M, N>& out) {
    if (src.peek() != Token::array) src.fail_invalid_type(expected);
    src.begin_array();
    std::array<M, N> items{};
    for (std::size_t i = 0; i < N; ++i) {
      if (!src.next_element()) {
        src.fail_data("invalid length " + std::to_string(i) + ", expected " + expected);
      }
      src.push_index(i);
      Codec<M>::read(src, items[i]);
      src.pop_path();
    }
    src.end_record_array(N);
    src.end_container();
    out = items;
  }
  static void write(Writer& w, const std::array<M, N>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<M>::write(w, item);
    w.end_array();
  }
};

// Value sets: a string holding one of the texts, or an object whose one key is a text and whose
// value is null.
template <class E>
struct Codec<E, std::enable_if_t<is_value_set<E>::value>> {
  static constexpr std::string_view expected = "";
  template <class Src>
  static E match(Src& src, std::string_view text) {
    const auto& names = ValueSet<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] != text) continue;
      if constexpr (has_aliases<E>::value) return ValueSet<E>::values[i];
      else return static_cast<E>(i);
    }
    src.fail_data("unknown variant `" + escape_for_message(text) + "`, " +
                  one_of(names.data(), names.size()));
  }
  template <class Src>
  static void read(Src& src, E& out) {
    std::string scratch;
    switch (src.peek()) {
      case Token::string:
        out = match(src, src.read_string(scratch));
        return;
      case Token::object: {
        src.begin_value_set_object();
        std::string_view key;
        if (!src.next_key(scratch, key)) src.fail_value_set_entries();
        out = match(src, key);
        src.finish_value_set_object();
        return;
      }
      default:
        src.fail_value_set_kind();
    }
  }
  static void write(Writer& w, E v) { w.string(value_name(v)); }
};

template <class T>
std::string record_expected() {
  return "struct " + std::string(Record<T>::name);
}

namespace detail {

// Whether key is the name of member I of T. The name is a constant, so this compiles to a length
// test and a few loads.
template <class T, std::size_t I>
bool is_field_key(std::string_view key) {
  constexpr std::string_view name = std::get<I>(Record<T>::fields).key;
  return key.size() == name.size() && std::memcmp(key.data(), name.data(), name.size()) == 0;
}

template <class T, std::size_t... I>
std::size_t field_index(std::string_view key, std::index_sequence<I...>) {
  std::size_t index = sizeof...(I);
  ((is_field_key<T, I>(key) && (index = I, true)) || ...);
  return index;
}

}  // namespace detail

// Index of the member a key names (exact, case-sensitive), or the member count for any other key.
template <class T>
std::size_t field_index(std::string_view key) {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cv_t<decltype(Record<T>::fields)>>;
  return detail::field_index<T>(key, std::make_index_sequence<n>{});
}

template <class T>
struct Codec<T, std::enable_if_t<is_record<T>::value>> {
  template <class Src>
  static void read(Src& src, T& out);
  static void write(Writer& w, const T& v);
};

namespace detail {

// Gives a member left out its default, when the descriptor names a maker. A function of its own:
// tested inline on a constexpr descriptor, a maker that is given draws "can never be null".
template <class T, class M>
void apply_default(const Field<T, M>& f, T& out) {
  if (f.make_default != nullptr) out.*(f.member) = f.make_default();
}

template <class T, class Src, std::size_t... I>
void read_object(Src& src, T& out, std::index_sequence<I...>) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t n = sizeof...(I);
  std::array<bool, n> seen{};
  std::string scratch;
  std::string_view key;
  // Members mostly come in the descriptor's order (the writer's): the key after the last one read
  // is tried first, then all of them.
  std::size_t expected = 0;
  src.begin_object();
  while (src.next_key(scratch, key)) {
    std::size_t index = n;
    ((expected == I && is_field_key<T, I>(key) && (index = I, true)) || ...);
    if (index == n) index = field_index<T>(key, std::index_sequence<I...>{});
    if (index == n) {
      src.skip_value();
      continue;
    }
    expected = index + 1;
    (
        [&] {
          if (index != I) return;
          if (seen[I]) src.fail_data("duplicate field `" + std::string(key) + "`");
          seen[I] = true;
          const auto& f = std::get<I>(fields);
          src.push_key(f.key);
          using M = std::remove_reference_t<decltype(out.*(f.member))>;
          Codec<M>::read(src, out.*(f.member));
          src.pop_path();
        }(),
        ...);
  }
  (
      [&] {
        const auto& f = std::get<I>(fields);
        if (seen[I]) return;
        if (f.presence == required) {
          src.fail_data("missing field `" + std::string(f.key) + "`");
        }
        apply_default(f, out);
      }(),
      ...);
  src.end_container();
}

template <class T, class Src, std::size_t... I>
void read_array(Src& src, T& out, std::index_sequence<I...>) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t n = sizeof...(I);
  src.begin_array();
  bool ended = false;
  (
      [&] {
        const auto& f = std::get<I>(fields);
        if (!ended && src.next_element()) {
          src.push_index(I);
          using M = std::remove_reference_t<decltype(out.*(f.member))>;
          Codec<M>::read(src, out.*(f.member));
          src.pop_path();
          return;
        }
        ended = true;
        if (f.presence != defaulted) {
          src.fail_data("invalid length " + std::to_string(I) + ", expected " + record_expected<T>() +
                        " with " + std::to_string(n) + " elements");
        }
        apply_default(f, out);
      }(),
      ...);
  if (!ended) src.end_record_array(n);
  src.end_container();
}

// Members whose text has a known longest length (0: none). A record made only of them is written
// into a buffer on the stack and handed to the writer at once: positions, the bulk of a track list.
template <class M>
struct BoundedText {
  static constexpr std::size_t max = 0;
};
template <>
struct BoundedText<double> {
  static constexpr std::size_t max = kF64MaxChars;
};
template <>
struct BoundedText<UtcTime> {
  static constexpr std::size_t max = kJsonTimeMaxChars + 2;
};
template <class M>
struct BoundedText<std::optional<M>> {
  // Room for "null" too.
  static constexpr std::size_t max =
      BoundedText<M>::max == 0 ? 0 : std::max<std::size_t>(BoundedText<M>::max, 4);
};

inline char* put_bounded(char* p, double v) { return put_f64(p, v); }
inline char* put_bounded(char* p, UtcTime t) {
  *p = '"';
  p = put_json_time(p + 1, t);
  *p = '"';
  return p + 1;
}
template <class M>
char* put_bounded(char* p, const std::optional<M>& v) {
  if (v) return put_bounded(p, *v);
  std::memcpy(p, "null", 4);
  return p + 4;
}

// Whether member m, described by f, appears in the written object: an absent optional only when
// written as null, an empty list unless left out when empty.
template <class F, class M>
bool is_written(const F& f, const M& m) {
  if constexpr (is_optional<M>::value) return m.has_value() || f.write == null_absent;
  else if constexpr (is_vector<M>::value) return !m.empty() || f.write != omit_empty;
  else return true;
}

// The longest compact text of a record of bounded members, or 0 when a member is unbounded.
template <class T, std::size_t... I>
constexpr std::size_t bounded_record_max(std::index_sequence<I...>) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t sizes[] = {BoundedText<std::remove_cv_t<std::remove_reference_t<
      decltype(std::declval<const T&>().*(std::get<I>(fields).member))>>>::max...};
  std::size_t total = 2;  // "{" and "}"
  for (std::size_t i = 0; i < sizeof...(I); ++i) {
    if (sizes[i] == 0) return 0;
    total += sizes[i];
  }
  // Per member: its key, two quotes, the colon and a comma.
  ((total += std::get<I>(fields).key.size() + 4), ...);
  return total;
}

template <class T, std::size_t Max, std::size_t... I>
void write_bounded_object(Writer& w, const T& v, std::index_sequence<I...>) {
  constexpr auto& fields = Record<T>::fields;
  char text[Max];
  char* p = text;
  *p++ = '{';
  (
      [&] {
        constexpr const auto& f = std::get<I>(fields);
        const auto& m = v.*(f.member);
        if (!is_written(f, m)) return;
        if (p != text + 1) *p++ = ',';
        *p++ = '"';
        std::memcpy(p, f.key.data(), f.key.size());
        p += f.key.size();
        *p++ = '"';
        *p++ = ':';
        p = put_bounded(p, m);
      }(),
      ...);
  *p++ = '}';
  w.raw(std::string_view(text, static_cast<std::size_t>(p - text)));
}

template <class T, std::size_t... I>
void write_object(Writer& w, const T& v, std::index_sequence<I...> members) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t bounded = bounded_record_max<T>(members);
  if constexpr (bounded > 0) {
    if (!w.pretty()) {
      write_bounded_object<T, bounded>(w, v, members);
      return;
    }
  }
  w.begin_object();
  (
      [&] {
        const auto& f = std::get<I>(fields);
        const auto& m = v.*(f.member);
        if (!is_written(f, m)) return;
        w.plain_key(f.key);
        Codec<std::remove_cv_t<std::remove_reference_t<decltype(m)>>>::write(w, m);
      }(),
      ...);
  w.end_object();
}

}  // namespace detail

template <class T>
template <class Src>
void Codec<T, std::enable_if_t<is_record<T>::value>>::read(Src& src, T& out) {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cv_t<decltype(Record<T>::fields)>>;
  switch (src.peek()) {
    case Token::object:
      detail::read_object(src, out, std::make_index_sequence<n>{});
      return;
    case Token::array:
      detail::read_array(src, out, std::make_index_sequence<n>{});
      return;
    default:
      src.fail_invalid_type(record_expected<T>());
  }
}

template <class T>
void Codec<T, std::enable_if_t<is_record<T>::value>>::write(Writer& w, const T& v) {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cv_t<decltype(Record<T>::fields)>>;
  detail::write_object(w, v, std::make_index_sequence<n>{});
}

template <class Src>
void Codec<Value>::read(Src& src, Value& out) {
  std::string scratch;
  switch (src.peek()) {
    case Token::null:
      src.read_null();
      out = Value{};
      return;
    case Token::boolean:
      out = Value{};
      out.kind = Value::Kind::boolean;
      out.b = src.read_bool();
      return;
    case Token::number:
      out = number_value(src.read_number());
      return;
    case Token::string:
      out = Value{};
      out.kind = Value::Kind::string;
      out.s = src.read_string(scratch);
      return;
    case Token::array: {
      Value v;
      v.kind = Value::Kind::array;
      src.begin_array();
      while (src.next_element()) {
        v.items.emplace_back();
        read(src, v.items.back());
      }
      src.end_container();
      out = std::move(v);
      return;
    }
    case Token::object: {
      Value v;
      v.kind = Value::Kind::object;
      src.begin_object();
      std::string_view key;
      while (src.next_key(scratch, key)) {
        v.members.emplace_back(std::string(key), Value{});
        read(src, v.members.back().second);
      }
      src.end_container();
      out = std::move(v);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Public entry points

namespace detail {

// Reads one T from a source, then runs finish on it; a refusal becomes the result's error.
template <class T, class Src, class Finish>
Result<T, JsonError> read_from(Src& src, Finish finish) {
  try {
    T out{};
    Codec<T>::read(src, out);
    finish(src);
    return out;
  } catch (ReadFailure& f) {
    return std::move(f.error);
  }
}

}  // namespace detail

// Reads a T from a whole JSON text (only blanks may follow).
template <class T>
Result<T, JsonError> read(std::string_view text) {
  TextSource src(text, false);
  return detail::read_from<T>(src, [](TextSource& s) { s.expect_end(); });
}

// Reads a T from the start of a text and reports where it ended; the caller checks what follows.
template <class T>
Result<T, JsonError> read_prefix(std::string_view text, std::size_t& end_offset) {
  TextSource src(text, false);
  return detail::read_from<T>(src, [&](TextSource& s) { end_offset = s.offset(); });
}

// Reads a T from a request body: refusals carry the path of the member where reading stopped.
template <class T>
Result<T, JsonError> read_body(std::string_view body) {
  TextSource src(body, true);
  return detail::read_from<T>(src, [](TextSource& s) { s.expect_end(); });
}

// Reads a T from a held value (a payload taken apart before its kind was known).
template <class T>
Result<T, JsonError> read_held(const Value& value) {
  HeldSource src(value);
  return detail::read_from<T>(src, [](HeldSource&) {});
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
void write(std::string& out, const T& v) {
  Writer w(out);
  Codec<T>::write(w, v);
}

template <class T>
std::string to_json(const T& v) {
  std::string out;
  out.reserve(128);
  write(out, v);
  return out;
}

template <class T>
std::string to_pretty_json(const T& v) {
  std::string out;
  Writer w(out, true);
  Codec<T>::write(w, v);
  return out;
}

}  // namespace kestrav::json
