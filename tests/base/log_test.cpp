/*
 * Checks the logging library from line layout through filtering to output. The formatting tests
 * call format_line directly with a pinned time, so whole lines can be compared byte for byte. The
 * filter tests feed directive strings to a Filter and ask what it lets through. One test then
 * installs the process-wide logger with a sink that stores lines in a mutex-guarded vector, and
 * its steps must run in order because installation cannot be repeated. The last test uses a
 * separate logger, points standard output at a temporary file and looks for broken lines from
 * concurrent writers.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrav {
namespace {

// 2025-06-01T08:15:30.123456Z
const UtcTime kPinned = UtcTime::from_unix(1'748'765'730, 123'456'789);

using log::Field;
using log::Level;
using log::LevelFilter;

// Defaults leave out fields, colour and spans, so a row names just what it exercises. The record
// refers to the caller's initializer list through a span, which holds because the list lives until
// the full call expression ends and the text is returned as an owned string before that.
std::string line_of(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields = {}, bool colour = false,
                    std::span<const log::SpanText> spans = {}) {
  const log::Record record{level, target, message,
                           std::span<const Field>(fields.begin(), fields.size())};
  // The pinned time carries 123456789 nanoseconds but lines show .123456, so the fraction is cut
  // to microseconds; rounding would have given .123457.
  return log::format_line(record, kPinned, colour, spans);
}

TEST(LogFormatTest, PlainLines) {
  struct Case {
    const char* name;
    // Filled in while the table is being built, so the loop below does nothing but compare.
    std::string actual;
    std::string expected;
  };
  const std::string addr = "127.0.0.1:10110";
  // Level names are right-aligned in five columns: INFO and WARN get a leading space, which
  // together with the separator makes two spaces after the time, while TRACE, DEBUG and ERROR have
  // one. With an empty message the first field follows the target's colon directly, without a
  // doubled space. Carriage return, newline and escape inside a message or field value become
  // visible text, so one event cannot spread over several lines; the sole real newline is the
  // terminator.
  const std::array<Case, 8> cases{{
      {"info, message only", line_of(Level::info, "kestrav_client::handlers", "Piste créée"),
       "2025-06-01T08:15:30.123456Z  INFO kestrav_client::handlers: Piste créée\n"},
      {"trace", line_of(Level::trace, "kestrav_nmea::gps", "x"),
       "2025-06-01T08:15:30.123456Z TRACE kestrav_nmea::gps: x\n"},
      {"debug", line_of(Level::debug, "kestrav_nmea::gps", "x"),
       "2025-06-01T08:15:30.123456Z DEBUG kestrav_nmea::gps: x\n"},
      {"warn", line_of(Level::warn, "kestrav_client::sync", "x"),
       "2025-06-01T08:15:30.123456Z  WARN kestrav_client::sync: x\n"},
      {"error", line_of(Level::error, "kestrav_client::sync", "x"),
       "2025-06-01T08:15:30.123456Z ERROR kestrav_client::sync: x\n"},
      {"fields after the message",
       line_of(Level::info, "kestrav_client::acquisition", "Source TCP connectée",
               {{"addr", addr}, {"lines", 42}, {"ok", true}, {"speed", 12.5}, {"n", -3}}),
       "2025-06-01T08:15:30.123456Z  INFO kestrav_client::acquisition: Source TCP connectée "
       "addr=127.0.0.1:10110 lines=42 ok=true speed=12.5 n=-3\n"},
      {"fields without a message", line_of(Level::info, "t", "", {{"a", 1u}, {"b", "x"}}),
       "2025-06-01T08:15:30.123456Z  INFO t: a=1 b=x\n"},
      {"control characters escaped, tab kept",
       line_of(Level::warn, "t", "ligne\r\nfausse\x1b[31m\tfin", {{"raw", "$GPRMC\n"}}),
       "2025-06-01T08:15:30.123456Z  WARN t: ligne\\r\\nfausse\\u{1b}[31m\tfin raw=$GPRMC\\n\n"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(LogFormatTest, Spans) {
  // Spans are listed outermost first. The second has empty text, so it must print as a bare name
  // without braces.
  const std::vector<log::SpanText> spans{{"sync", "url=wss://cop.example/ws"}, {"session", ""}};
  EXPECT_EQ(line_of(Level::info, "kestrav_client::sync", "connecté", {{"id", 7}}, false, spans),
            "2025-06-01T08:15:30.123456Z  INFO sync{url=wss://cop.example/ws}:session: "
            "kestrav_client::sync: connecté id=7\n");
  // With colour on, the time and the target with its colon are dim and span names are bold, while
  // span text, separators and the message stay plain.
  EXPECT_EQ(line_of(Level::info, "t", "m", {}, true, spans),
            "\x1b[2m2025-06-01T08:15:30.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[1msync\x1b[0m{url=wss://cop.example/ws}:\x1b[1msession\x1b[0m: "
            "\x1b[2mt:\x1b[0m m\n");
}

TEST(LogFormatTest, Colours) {
  struct Case {
    Level level;
    const char* coloured_level;
  };
  // The padding belongs to the coloured part: INFO and WARN have their leading space after the
  // colour code, not before it.
  const std::array<Case, 5> cases{{
      {Level::trace, "\x1b[35mTRACE\x1b[0m"},
      {Level::debug, "\x1b[34mDEBUG\x1b[0m"},
      {Level::info, "\x1b[32m INFO\x1b[0m"},
      {Level::warn, "\x1b[33m WARN\x1b[0m"},
      {Level::error, "\x1b[31mERROR\x1b[0m"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(log::level_column(c.level)));
    EXPECT_EQ(line_of(c.level, "kestrav_client::sync", "m", {{"a", 1}}, true),
              std::string("\x1b[2m2025-06-01T08:15:30.123456Z\x1b[0m ") + c.coloured_level +
                  " \x1b[2mkestrav_client::sync:\x1b[0m m a=1\n");
  }
}

// The value is not read as a boolean: "0" and a single space switch colour off just as "1" does.
// Null, empty and undecodable values leave it on.
TEST(LogEnvTest, NoColor) {
  EXPECT_TRUE(log::colour_from_env_value(nullptr));
  EXPECT_TRUE(log::colour_from_env_value(""));
  EXPECT_TRUE(log::colour_from_env_value("\xFF"));  // not valid text
  EXPECT_FALSE(log::colour_from_env_value("1"));
  EXPECT_FALSE(log::colour_from_env_value("0"));
  EXPECT_FALSE(log::colour_from_env_value(" "));
}

struct FilterCase {
  const char* env;  // nullptr: variable not set
  Level level;
  const char* target;
  bool expected;
};

TEST(LogFilterTest, DirectivesTable) {
  // The size must equal the number of rows. A larger size would compile and append zeroed rows
  // whose null target would then be joined to a string in the loop.
  const std::array<FilterCase, 40> cases{{
      // Not set: info.
      {nullptr, Level::info, "kestrav_client::sync", true},
      {nullptr, Level::warn, "kestrav_client::sync", true},
      {nullptr, Level::error, "glib", true},
      {nullptr, Level::debug, "kestrav_client::sync", false},
      {nullptr, Level::trace, "kestrav_client::sync", false},
      // Set but empty, or only empty pieces: nothing at all.
      {"", Level::error, "kestrav_client::sync", false},
      {",,", Level::error, "kestrav_client::sync", false},
      // A level alone applies to every target.
      {"debug", Level::debug, "kestrav_client::sync", true},
      {"debug", Level::trace, "kestrav_client::sync", false},
      {"DEBUG", Level::debug, "x", true},
      {"trace", Level::trace, "x", true},
      {"error", Level::warn, "x", false},
      {"off", Level::error, "x", false},
      {",,warn,,", Level::warn, "x", true},
      // Targets select by module-path prefix.
      {"kestrav_client::sync=debug", Level::debug, "kestrav_client::sync", true},
      {"kestrav_client::sync=debug", Level::debug, "kestrav_client::sync::session", true},
      {"kestrav_client::sync=debug", Level::debug, "kestrav_client::relay", false},
      {"kestrav_client::sync=debug", Level::error, "kestrav_client::relay", false},
      {"kestrav_client::sync=debug", Level::error, "kestrav", false},
      // A target alone lets every level of it through.
      {"kestrav_nmea", Level::trace, "kestrav_nmea::ais", true},
      {"kestrav_nmea", Level::error, "kestrav_client::sync", false},
      // The longest matching target decides, whatever the order.
      {"warn,kestrav_client=debug,kestrav_client::sync=off", Level::error, "kestrav_client::sync",
       false},
      {"warn,kestrav_client=debug,kestrav_client::sync=off", Level::debug,
       "kestrav_client::relay", true},
      {"warn,kestrav_client=debug,kestrav_client::sync=off", Level::info, "kestrav_nmea::gps",
       false},
      {"warn,kestrav_client=debug,kestrav_client::sync=off", Level::warn, "kestrav_nmea::gps",
       true},
      {"kestrav_client::sync=trace,kestrav_client=error", Level::trace, "kestrav_client::sync",
       true},
      {"kestrav_client::sync=trace,kestrav_client=error", Level::warn, "kestrav_client::relay",
       false},
      {"off,WebKit=warn", Level::warn, "WebKit", true},
      // Among equal targets the later directive decides.
      {"info,debug", Level::debug, "x", true},
      {"debug,info", Level::debug, "x", false},
      // Any invalid piece: the whole value is ignored, "info" is used.
      {"debug,kestrav_client=verbose", Level::debug, "kestrav_client::sync", false},
      {"debug,kestrav_client=verbose", Level::info, "kestrav_client::sync", true},
      {"off,kestrav_client=", Level::info, "x", true},
      {"off,=debug", Level::info, "x", true},
      {"off,a b=debug", Level::info, "x", true},
      {"off, debug", Level::info, "x", true},
      {"off,x=debug=trace", Level::info, "x", true},
      {"off,x[span]=debug", Level::info, "x", true},
      {"off,5", Level::info, "x", true},
      {"off\xFF", Level::info, "x", true},  // not valid text
  }};
  for (const auto& c : cases) {
    // A null env is swapped for "(unset)" because appending a null pointer to a std::string is
    // undefined.
    SCOPED_TRACE(std::string("KESTRAV_LOG=") + (c.env ? c.env : "(unset)") + " level " +
                 std::string(log::level_column(c.level)) + " target " + c.target);
    // Example with "warn,kestrav_client=debug,kestrav_client::sync=off": target
    // kestrav_client::sync matches all three directives and the longest says off, so even an error
    // is rejected. kestrav_client::relay matches the first two and gets debug; kestrav_nmea::gps
    // matches just the bare warn. The invalid rows mostly start with "off" and expect info to
    // pass: skipping the bad piece alone would leave off in force and fail them.
    EXPECT_EQ(log::Filter::from_env_value(c.env).enabled(c.level, c.target), c.expected);
  }
}

TEST(LogFilterTest, ParseAndMaxLevel) {
  const auto parsed = log::Filter::parse("warn,kestrav_client=debug,kestrav_nmea");
  // Stops the test here on failure, since the result is dereferenced below.
  ASSERT_TRUE(parsed.ok());
  // A bare level is stored with an empty target, which matches everything, and a bare target is
  // stored with trace.
  EXPECT_EQ(parsed->directives(),
            (std::vector<log::Directive>{{"", LevelFilter::warn},
                                         {"kestrav_client", LevelFilter::debug},
                                         {"kestrav_nmea", LevelFilter::trace}}));
  // The maximum is the most verbose level among the directives, here trace from kestrav_nmea. It
  // is an upper bound over targets, not the answer for one of them.
  EXPECT_EQ(parsed->max_level(), LevelFilter::trace);
  // parse reports a bad piece as an error; the fallback to info belongs to from_env_value.
  EXPECT_FALSE(log::Filter::parse("info,nope=loud").ok());

  EXPECT_EQ(log::Filter::from_env_value(nullptr).max_level(), LevelFilter::info);
  // An empty value yields no directives, so the maximum is off, unlike the unset variable above,
  // which gives info.
  EXPECT_EQ(log::Filter::from_env_value("").max_level(), LevelFilter::off);
  EXPECT_EQ(log::Filter::from_env_value("off").max_level(), LevelFilter::off);
  EXPECT_EQ(log::Filter::from_env_value("error,x=debug").max_level(), LevelFilter::debug);
}

// Counts how often it is formatted, to show that rejected events are never formatted.
struct Counted {
  // Not owned. Copies of a Counted share the same counter, and the int must outlive any formatting
  // of them.
  int* count;
};

}  // namespace
}  // namespace kestrav

// A specialisation of an fmt template cannot be declared inside kestrav, so the namespaces are
// closed before it and reopened after. It has to be seen before the first log call that formats a
// Counted. Parsing of the format spec is inherited from the string_view formatter.
template <>
struct fmt::formatter<kestrav::Counted> : fmt::formatter<std::string_view> {
  auto format(const kestrav::Counted& c, fmt::format_context& ctx) const {
    // The object is const but the int it points to is not, so counting works through the const
    // reference.
    ++*c.count;
    return fmt::formatter<std::string_view>::format("compté", ctx);
  }
};

namespace kestrav {
namespace {

// Lines captured by the installed logger of this test program.
std::mutex captured_mutex;
// Read and written under captured_mutex. It sits at namespace scope because the installed logger
// keeps its sink after the test body returns, so the sink must not refer to locals.
std::vector<std::string> captured;

std::vector<std::string> take_captured() {
  // The swap with an empty vector happens under the lock, so successive calls return just the
  // lines written since the previous one.
  const std::lock_guard lock(captured_mutex);
  return std::exchange(captured, {});
}

// The one process-wide logger can be installed once only, so every check of the global calls
// lives in this test.
TEST(LogInstalledTest, CallsFilterThenFormatAndWrite) {
  // These checks must precede install. Without a logger the maximum level is off, and events are
  // dropped silently.
  EXPECT_FALSE(log::enabled(Level::error, "kestrav_client::sync"));  // nothing installed yet
  EXPECT_EQ(log::max_level(), LevelFilter::off);
  log::error("kestrav_client::sync", "perdu");  // dropped, no crash

  auto filter = log::Filter::parse("info,kestrav_client::acquisition=debug,glib=warn");
  ASSERT_TRUE(filter.ok());
  const auto sink = [](std::string_view line) {
    const std::lock_guard lock(captured_mutex);
    // Builds an owning string from the view, so the stored line does not depend on the logger's
    // buffer.
    captured.emplace_back(line);
  };
  ASSERT_TRUE(log::install(log::Logger(*filter, false, sink, [] { return kPinned; })).ok());
  // The second install must fail and leave the first logger in place. The next check confirms it:
  // the maximum is still debug, from the acquisition directive, where the rejected logger would
  // give info.
  EXPECT_FALSE(log::install(log::Logger(log::Filter::info(), false, sink)).ok());
  EXPECT_EQ(log::max_level(), LevelFilter::debug);
  // Empties the store so that the comparison below starts from nothing.
  take_captured();

  const std::string addr = "10.0.0.2:4001";
  const std::string_view target = "kestrav_client::acquisition";
  log::info(target, "Source TCP connectée", {{"addr", addr}});
  log::debug(target, "trame de {} octets", 82);
  // Fields come before the format string in this overload, yet the line still prints them after
  // the message.
  log::debug(target, {{"port", 4001}}, "source {}", "tcp");
  log::trace(target, "jamais");
  log::debug("kestrav_client::sync", "caché");
  log::warn("kestrav_client::sync", "avertissement");
  log::emit(Level::info, "glib", "caché aussi");
  log::emit(Level::warn, "glib", "GLib-GIO: avertissement", {{"domain", "GLib-GIO"}});

  const std::string prefix = "2025-06-01T08:15:30.123456Z ";
  // Eight calls yield five lines. Dropped are the trace event on acquisition, which stops at
  // debug, the debug event on sync, which falls under the bare info, and the info event on glib,
  // which starts at warn.
  EXPECT_EQ(take_captured(),
            (std::vector<std::string>{
                prefix + " INFO kestrav_client::acquisition: Source TCP connectée addr=10.0.0.2:4001\n",
                prefix + "DEBUG kestrav_client::acquisition: trame de 82 octets\n",
                prefix + "DEBUG kestrav_client::acquisition: source tcp port=4001\n",
                prefix + " WARN kestrav_client::sync: avertissement\n",
                prefix + " WARN glib: GLib-GIO: avertissement domain=GLib-GIO\n",
            }));

  // The filter runs before formatting: rejected events never format their arguments.
  int formatted = 0;
  // Three rejected calls cover a target with its own directive, one under the default level, and
  // the overload with fields.
  log::trace(target, "valeur {}", Counted{&formatted});
  log::debug("kestrav_client::sync", "valeur {}", Counted{&formatted});
  log::debug("kestrav_client::sync", {{"n", 1}}, "valeur {}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  // An accepted call raises the counter to exactly one, which shows that the zero above was not
  // due to a dead counter and that the argument is formatted once.
  log::info(target, "valeur {}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(take_captured(),
            std::vector<std::string>{prefix + " INFO kestrav_client::acquisition: valeur compté\n"});

  // Spans are per thread and closed in order.
  {
    // A span lasts as long as its object, so it needs a name; an unnamed temporary would close at
    // the semicolon. Inner closes at its brace first, so "boucle" carries just sync and "fin"
    // carries no span.
    log::Span outer("sync", {{"station", "CLI-ABC123"}});
    {
      log::Span inner("session");
      log::info("kestrav_client::sync", "connecté");
    }
    log::info("kestrav_client::sync", "boucle");
  }
  log::info("kestrav_client::sync", "fin");
  EXPECT_EQ(take_captured(),
            (std::vector<std::string>{
                prefix + " INFO sync{station=CLI-ABC123}:session: kestrav_client::sync: connecté\n",
                prefix + " INFO sync{station=CLI-ABC123}: kestrav_client::sync: boucle\n",
                prefix + " INFO kestrav_client::sync: fin\n",
            }));
}

// Lines of several threads written through standard output stay whole.
TEST(LogStdoutTest, ThreadsNeverInterleave) {
  // The process id keeps test processes running at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("kestrav_log_test_" + std::to_string(::getpid()) + ".txt");
  const int file = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(file, 0);
  // Pushes out text already buffered for stdout before the descriptor changes; otherwise it would
  // land in the file and be counted as log lines.
  std::fflush(stdout);
  // Keeps a second descriptor to the real standard output, used to restore it after the threads
  // finish.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(file, STDOUT_FILENO), 0);

  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  {
    const log::Logger logger(log::Filter::info(), false, log::stdout_sink(),
                             [] { return kPinned; });
    // Long lines give a write that is split into pieces more chance to show up as mixed output.
    const std::string long_text(5000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The loop index is captured by value because it changes while threads run. The logger and
      // text are captured by reference, which holds because the threads are joined inside the
      // block that owns them.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          const Field fields[] = {{"thread", t}, {"i", i}};
          // Writes through the local logger directly, so the result does not depend on whether the
          // test above has installed its own.
          logger.write(log::Record{Level::info, "kestrav::test", long_text, fields});
        }
      });
    }
    // Must come before standard output is restored, or late lines would miss the file.
    for (auto& th : threads) th.join();
  }

  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);

  std::ifstream in(path);
  std::string line;
  int count = 0;
  const std::string head = "2025-06-01T08:15:30.123456Z  INFO kestrav::test: " + std::string(5000, 'x') + " thread=";
  while (std::getline(in, line)) {
    ++count;
    // The expected head spans the time, the 5000 characters and the start of the first field, so
    // text from another thread anywhere in it fails the comparison. A line shorter than the head
    // merely compares unequal.
    ASSERT_EQ(line.substr(0, head.size()), head) << "line " << count;
    ASSERT_NE(line.find(" i="), std::string::npos) << "line " << count;
  }
  // 4 threads times 300 lines gives 1200. Lost or merged lines lower the count and split ones
  // raise it; the order between threads is left unchecked.
  EXPECT_EQ(count, kThreads * kLines);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kestrav
