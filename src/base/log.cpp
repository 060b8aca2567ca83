/*
 * Turns log events into single text lines and hands them to a sink, after filtering them by level
 * and target. A filter is parsed from comma-separated directives and moved into a logger, and
 * install() publishes one logger through an atomic pointer for the whole process. Events then load
 * that pointer, pass the filter, are joined with the calling thread's open spans and are written
 * by the sink. Until install() succeeds, the pointer is null and events are dropped. The spans
 * live in a thread-local stack, so they need no lock but must close in reverse order of opening.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace kestrav::log {
namespace {

constexpr std::string_view kFilterVariable = "KESTRAV_LOG";
constexpr std::string_view kNoColorVariable = "NO_COLOR";

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace:
      return "\x1b[35m";  // purple
    case Level::debug:
      return "\x1b[34m";  // blue
    case Level::info:
      return "\x1b[32m";  // green
    case Level::warn:
      return "\x1b[33m";  // yellow
    case Level::error:
      return "\x1b[31m";  // red
  }
  return "";
}

std::optional<LevelFilter> parse_level(std::string_view text) {
  struct Name {
    std::string_view name;
    LevelFilter level;
  };
  static constexpr Name kNames[] = {
      {"trace", LevelFilter::trace}, {"debug", LevelFilter::debug}, {"info", LevelFilter::info},
      {"warn", LevelFilter::warn},   {"error", LevelFilter::error}, {"off", LevelFilter::off},
  };
  for (const auto& n : kNames) {
    if (equals_ignore_ascii_case(text, n.name)) return n.level;
  }
  return std::nullopt;
}

// A module path or a library's log domain: starts with a letter or "_".
bool is_target_text(std::string_view text) {
  if (text.empty()) return false;
  const char first = text.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) {
    return false;
  }
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Result<Directive> parse_directive(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    // The level names are also valid target text, so they are tried first: "debug" sets the level
    // for every target, while "kestrav_nmea" becomes a target at trace.
    if (const auto level = parse_level(text)) return Directive{"", *level};
    if (is_target_text(text)) return Directive{std::string(text), LevelFilter::trace};
    return Error(fmt::format("directive de journal invalide : {}", text));
  }
  const std::string_view target = text.substr(0, eq);
  // The split is at the first "=", so "a=b=info" fails because "b=info" is no level. "=info" fails
  // too, since an empty target is refused in this form.
  const auto level = parse_level(text.substr(eq + 1));
  if (!is_target_text(target) || !level) {
    return Error(fmt::format("directive de journal invalide : {}", text));
  }
  return Directive{std::string(target), *level};
}

// Appends text so that it cannot end the line or drive a terminal: line ends and other control
// characters (tab excepted) become visible escapes.
void append_escaped(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 characters whole.
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
    } else if (c == '\t') {
      out.push_back('\t');
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    }
  }
}

void append_fields(std::string& out, std::span<const Field> fields, bool space_before_first) {
  bool first = true;
  for (const Field& f : fields) {
    if (!first || space_before_first) out.push_back(' ');
    first = false;
    out.append(f.name);
    out.push_back('=');
    // The value is rendered into its own string first so that its text can be escaped before it
    // joins the line.
    std::string value;
    f.value.append_to(value);
    append_escaped(out, value);
  }
}

// Spans opened on this thread, outermost first.
thread_local std::vector<SpanText> open_spans;

// Goes from null to a logger once and is never reset or freed, so readers can use the loaded
// pointer without a lock.
std::atomic<const Logger*> installed_logger{nullptr};

}  // namespace

std::string_view level_column(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
  }
  return "     ";
}

void Value::append_to(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          out.append(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      v_);
}

Result<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    const std::size_t comma = text.find(',');
    // When there is no comma left, comma is npos and substr takes the whole rest. The first
    // invalid piece fails the entire parse.
    const std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) {
      auto directive = parse_directive(piece);
      if (!directive) return std::move(directive).error();
      // Keeps the highest level of all directives, which lets enabled() reject an event before it
      // compares targets.
      if (static_cast<int>(directive->level) > static_cast<int>(filter.max_level_)) {
        filter.max_level_ = directive->level;
      }
      filter.directives_.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::info() {
  Filter filter;
  filter.directives_.push_back(Directive{"", LevelFilter::info});
  filter.max_level_ = LevelFilter::info;
  return filter;
}

// Null and empty differ: null falls back to info, while an empty text parses to no directives and
// a maximum of off.
Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return info();
  const std::string_view text(value);
  if (!is_valid_utf8(text)) return info();
  auto filter = parse(text);
  if (!filter) return info();
  return std::move(*filter);
}

// With "info,kestrav_nmea=debug", a debug event of "kestrav_nmea::gps" matches both directives,
// and the longer target decides, so it passes. The same event from "kestrav_client::sync" matches
// only the empty target and is rejected at info. Matching is by plain prefix, without regard to
// "::", so "kestrav" also covers "kestrav_client::sync".
bool Filter::enabled(Level level, std::string_view target) const {
  if (!passes(level, max_level_)) return false;
  const Directive* decides = nullptr;
  for (const Directive& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // The >= lets a later directive replace an earlier one of equal length.
    if (decides == nullptr || d.target.size() >= decides->target.size()) decides = &d;
  }
  return decides != nullptr && passes(level, decides->level);
}

bool colour_from_env_value(const char* value) {
  if (value == nullptr) return true;
  const std::string_view text(value);
  return text.empty() || !is_valid_utf8(text);
}

std::string format_line(const Record& record, UtcTime time, bool colour,
                        std::span<const SpanText> spans) {
  std::string out;
  // An estimate to save reallocations, not a limit; the string still grows for long spans or
  // values.
  out.reserve(64 + record.target.size() + record.message.size() + 24 * record.fields.size());

  if (colour) out.append(kDim);
  out.append(format_log_time(time));
  if (colour) out.append(kReset);
  out.push_back(' ');

  if (colour) out.append(level_colour(record.level));
  out.append(level_column(record.level));
  if (colour) out.append(kReset);
  out.push_back(' ');

  for (const SpanText& span : spans) {
    if (colour) out.append(kBold);
    out.append(span.name);
    if (colour) out.append(kReset);
    if (!span.fields.empty()) {
      out.push_back('{');
      // Span fields had their values escaped when the span was built. A second pass changes
      // nothing, because the escapes are printable and a backslash is not itself escaped.
      append_escaped(out, span.fields);
      out.push_back('}');
    }
    out.push_back(':');
  }
  if (!spans.empty()) out.push_back(' ');

  if (colour) out.append(kDim);
  out.append(record.target);
  out.push_back(':');
  if (colour) out.append(kReset);
  out.push_back(' ');

  append_escaped(out, record.message);
  // The target already ends with a space, so an empty message must not add another before the
  // first field.
  append_fields(out, record.fields, !record.message.empty());
  out.push_back('\n');
  return out;
}

Sink stdout_sink() {
  // std::function needs a copyable callable and a mutex cannot be copied, so it is held by shared
  // pointer. Copies of the sink then share one lock.
  auto lock = std::make_shared<std::mutex>();
  return [lock](std::string_view line) {
    const std::lock_guard guard(*lock);
    const char* data = line.data();
    std::size_t left = line.size();
    // write() may accept only part of the line, so the loop goes on from the first unwritten byte,
    // still under the lock. A call interrupted by a signal is repeated with the same data.
    while (left > 0) {
      const ssize_t n = ::write(STDOUT_FILENO, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failed log write
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  };
}

Logger::Logger(Filter filter, bool colour, Sink sink, Clock clock)
    : filter_(std::move(filter)),
      colour_(colour),
      sink_(std::move(sink)),
      clock_(std::move(clock)) {}

void Logger::write(const Record& record) const {
  // Checked before the clock is read and the line is built, so a rejected event costs only the
  // filter lookup.
  if (!enabled(record.level, record.target)) return;
  sink_(format_line(record, clock_(), colour_, open_spans));
}

Logger logger_from_env() {
  return Logger(Filter::from_env_value(std::getenv(kFilterVariable.data())),
                colour_from_env_value(std::getenv(kNoColorVariable.data())));
}

Result<void> install(Logger logger) {
  auto owned = std::make_unique<const Logger>(std::move(logger));
  const Logger* expected = nullptr;
  // The exchange succeeds only while the pointer is null, so of several concurrent calls one wins.
  // A losing logger is destroyed with owned.
  if (!installed_logger.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel)) {
    return Error("la sortie du journal est déjà installée");
  }
  owned.release();  // lives as long as the process
  return {};
}

bool enabled(Level level, std::string_view target) {
  // The acquire load pairs with the exchange in install(), so a thread that sees the pointer also
  // sees the fully built logger.
  const Logger* logger = installed_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

LevelFilter max_level() {
  const Logger* logger = installed_logger.load(std::memory_order_acquire);
  return logger != nullptr ? logger->max_level() : LevelFilter::off;
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  detail::write_unchecked(level, target, message,
                          std::span<const Field>(fields.begin(), fields.size()));
}

namespace detail {
// Skips the filter check itself, but Logger::write applies the filter again. The null test covers
// calls made before install().
void write_unchecked(Level level, std::string_view target, std::string_view message,
                     std::span<const Field> fields) {
  const Logger* logger = installed_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  logger->write(Record{level, target, message, fields});
}
}  // namespace detail

// Fields are rendered to text here, so the views they hold need not outlive the constructor.
Span::Span(std::string_view name, Fields fields) {
  SpanText span{std::string(name), {}};
  append_fields(span.fields, std::span<const Field>(fields.begin(), fields.size()), false);
  open_spans.push_back(std::move(span));
}

// Removes the newest entry, whichever span it belongs to. Spans must therefore end on the thread
// that opened them, last opened first.
Span::~Span() { open_spans.pop_back(); }

}  // namespace kestrav::log
