// Helpers shared by the fuzz targets: a logger that formats every event and drops the line, and a
// check that stops the run when a property of the station fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/log.h"

namespace kestrav::fuzz {

// Installs, once per process, a logger that lets every level through and drops the lines: the
// log formatting runs on fuzzed text as in the station, without filling the output.
inline void install_silent_logger() {
  static const bool installed = [] {
    Result<log::Filter> filter = log::Filter::parse("trace");
    if (!filter.ok()) std::abort();
    (void)log::install(log::Logger(*filter, false, [](std::string_view) {}));
    return true;
  }();
  (void)installed;
}

// A property that must hold for every input; a failure is a finding.
inline void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

}  // namespace kestrav::fuzz
