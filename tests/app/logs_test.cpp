// GLib, GTK and WebKit records reach the process's logger: same filter, same line format, their
// log domain as target.
#include <glib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/shell.h"
#include "base/log.h"

namespace kestrav {
namespace {

// Installs a logger that captures its lines, routes the toolkit's records to it, then sends four
// records through GLib and expects three back, in order. The mutex guards the captured lines
// between sink and test.
std::mutex lines_mutex;
std::vector<std::string> lines;

TEST(ToolkitLogs, PassTheLoggersFilterWithTheirDomainAsTarget) {
  // The bare "warn" covers Gtk, so its message is dropped and its warning kept, while the probe
  // domain passes from debug up.
  auto filter = log::Filter::parse("warn,Kestrav-probe=debug");
  ASSERT_TRUE(filter.ok());
  const log::Sink capture = [](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  };
  ASSERT_TRUE(log::install(log::Logger(std::move(filter).value(), false, capture)).ok());
  route_toolkit_logs();

  g_log("Kestrav-probe", G_LOG_LEVEL_DEBUG, "détail %d", 1);
  g_log("Kestrav-probe", G_LOG_LEVEL_CRITICAL, "grave");
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "filtré");
  g_log("Gtk", G_LOG_LEVEL_WARNING, "avertissement");

  // Locked only after the last g_log, since the sink takes this same non-recursive mutex.
  std::lock_guard lock(lines_mutex);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" DEBUG Kestrav-probe: détail 1\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" ERROR Kestrav-probe: grave\n"), std::string::npos) << lines[1];
  // Two spaces before WARN: levels are right-aligned to five characters.
  EXPECT_NE(lines[2].find("  WARN Gtk: avertissement\n"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace kestrav
