// Test support for the tiles and update routes: the lines their log targets write, captured for
// the whole process (a logger is installed once per process).
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace kestrav::test {

class LogCapture {
 public:
  static LogCapture& get() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture();
      Result<log::Filter> filter =
          log::Filter::parse("kestrav_client::tiles=debug,kestrav_client::update=debug");
      if (!filter.ok()) throw std::runtime_error("log filter");
      log::Logger logger(*filter, false, [c](std::string_view line) {
        std::lock_guard lock(c->mutex_);
        c->lines_.emplace_back(line);
      });
      if (!log::install(std::move(logger)).ok()) throw std::runtime_error("logger installed");
      return c;
    }();
    return *capture;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // The lines holding text.
  std::vector<std::string> matching(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kestrav::test
