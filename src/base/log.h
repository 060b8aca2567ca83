// The process-wide log output: the directive filter (from KESTRAV_LOG), the one-line event format
// with optional colours (off when NO_COLOR is set and not empty), and the calls that modules use.
//
// Targets name the emitting module as "<library>::<module>", the library being the CMake library
// that holds the module ("kestrav_client::sync", "kestrav_nmea::gps", "kestrav_core::track") and
// "kestrav" for the desktop program ("kestrav::entry"). Records of GLib, GTK and WebKit come in
// through emit() with their own targets.
//
//   log::info(kTarget, "Source TCP connectée", {{"addr", addr}});
//   log::warn(kTarget, "échec de lecture : {}", error.message());
//   log::debug(kTarget, {{"bytes", n}}, "trame reçue de {}", peer);
//
// The level check comes first: a rejected event is neither formatted nor written.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"
#include "base/time.h"

namespace kestrav::log {

// Event levels, most severe first.
enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The most verbose level that passes; off lets nothing through. Compares with Level by number.
enum class LevelFilter { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

constexpr bool passes(Level level, LevelFilter filter) {
  return static_cast<int>(level) <= static_cast<int>(filter);
}

// The level's column text, right-aligned in five characters (" INFO").
std::string_view level_column(Level level);

// A field value, held by view: building one costs no allocation. The text a value views must
// outlive the call that logs it (true of any argument of the call).
class Value {
 public:
  Value(std::string_view v) : v_(v) {}
  Value(const char* v) : v_(std::string_view(v)) {}
  Value(const std::string& v) : v_(std::string_view(v)) {}
  Value(bool v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }

  // Appends the value's text (texts as they are, numbers in their shortest form).
  void append_to(std::string& out) const;

 private:
  std::variant<std::string_view, int64_t, uint64_t, double, bool> v_;
};

struct Field {
  std::string_view name;
  Value value;
};
using Fields = std::initializer_list<Field>;

// One event as the formatter sees it.
struct Record {
  Level level = Level::info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// A span already rendered: its name and its fields as "a=1 b=2" (empty when it has none).
struct SpanText {
  std::string name;
  std::string fields;
};

// One directive: the events whose target begins with target (every target when empty) pass up
// to level.
struct Directive {
  std::string target;
  LevelFilter level = LevelFilter::info;

  bool operator==(const Directive&) const = default;
};

// The ordered directives. An event passes when the matching directive with the longest target
// (the later one among equals) lets its level through; no matching directive lets nothing
// through.
class Filter {
 public:
  // Comma-separated directives; empty pieces are skipped. A directive is a level ("trace",
  // "debug", "info", "warn", "error", "off", any ASCII case), a target alone (every level), or
  // target "=" level. A target starts with an ASCII letter or "_" and goes on with
  // letters, digits, "_", ":", "-" and ".".
  static Result<Filter> parse(std::string_view text);
  // The filter for a value of the log-filter variable (nullptr when not set): "info" when not
  // set, not valid UTF-8 or holding any invalid directive; nothing passes when set but empty.
  static Filter from_env_value(const char* value);
  // The single directive "info".
  static Filter info();

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through (handed to GLib and WebKit).
  LevelFilter max_level() const { return max_level_; }
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
  LevelFilter max_level_ = LevelFilter::off;
};

// Colours are on unless value (of NO_COLOR, nullptr when not set) is non-empty valid UTF-8.
bool colour_from_env_value(const char* value);

// The whole line for an event, line end included. Control characters other than tab in the
// message, field values and span fields are escaped ("\n", "\r", "\u{1b}") so that an event
// always stays one line whatever text it carries.
std::string format_line(const Record& record, UtcTime time, bool colour,
                        std::span<const SpanText> spans = {});

// Receives each whole line; called once per line.
using Sink = std::function<void(std::string_view line)>;
using Clock = std::function<UtcTime()>;

// Writes each line to standard output with one write, under a lock, so that lines of different
// threads never interleave.
Sink stdout_sink();

class Logger {
 public:
  Logger(Filter filter, bool colour, Sink sink = stdout_sink(), Clock clock = &UtcTime::now);

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  LevelFilter max_level() const { return filter_.max_level(); }
  bool colour() const { return colour_; }

  // Formats and writes the record when the filter lets it through, with the calling thread's
  // open spans.
  void write(const Record& record) const;

 private:
  Filter filter_;
  bool colour_;
  Sink sink_;
  Clock clock_;
};

// The logger from the environment: KESTRAV_LOG and NO_COLOR, to standard output.
Logger logger_from_env();

// Makes logger the process-wide output. Fails when one is already installed. Until then events
// are dropped.
Result<void> install(Logger logger);

// The installed logger's filter; false / off while none is installed.
bool enabled(Level level, std::string_view target);
LevelFilter max_level();

// Emits one event through the installed logger's filter and format, with an explicit level and
// target (the route for records of other libraries).
void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

// An open span of the calling thread: events written by this thread while it lives show
// "name{fields}:" before their target. Thread-bound: never keep one open across a co_await.
class Span {
 public:
  explicit Span(std::string_view name, Fields fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

namespace detail {
void write_unchecked(Level level, std::string_view target, std::string_view message,
                     std::span<const Field> fields);
}  // namespace detail

// The five level calls: log::info(target, message[, fields]), log::info(target, format, args...),
// log::info(target, fields, format, args...).
template <Level kLevel>
struct LevelCall {
  void operator()(std::string_view target, std::string_view message, Fields fields = {}) const {
    if (!enabled(kLevel, target)) return;
    detail::write_unchecked(kLevel, target, message, std::span<const Field>(fields.begin(), fields.size()));
  }

  template <class... Args>
  void operator()(std::string_view target, fmt::format_string<Args...> format,
                  Args&&... args) const {
    if (!enabled(kLevel, target)) return;
    const std::string message = fmt::format(format, std::forward<Args>(args)...);
    detail::write_unchecked(kLevel, target, message, {});
  }

  template <class... Args>
  void operator()(std::string_view target, Fields fields, fmt::format_string<Args...> format,
                  Args&&... args) const {
    if (!enabled(kLevel, target)) return;
    const std::string message = fmt::format(format, std::forward<Args>(args)...);
    detail::write_unchecked(kLevel, target, message,
                            std::span<const Field>(fields.begin(), fields.size()));
  }
};

inline constexpr LevelCall<Level::trace> trace{};
inline constexpr LevelCall<Level::debug> debug{};
inline constexpr LevelCall<Level::info> info{};
inline constexpr LevelCall<Level::warn> warn{};
inline constexpr LevelCall<Level::error> error{};

}  // namespace kestrav::log
