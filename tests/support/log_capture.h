// The lines a test program's logger writes, captured for the whole process: a logger is installed
// once per process, with the filter of the first call.
#pragma once

#include <cstddef>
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
  // The process's capture; the first call installs it as the logger, keeping what filter lets by.
  static LogCapture& installed(std::string_view filter) {
    static LogCapture* capture = [filter] {
      auto* c = new LogCapture();
      Result<log::Filter> parsed = log::Filter::parse(filter);
      if (!parsed.ok()) throw std::runtime_error("log filter");
      log::Logger logger(*parsed, false, [c](std::string_view line) {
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
  std::size_t count(std::string_view text) const { return matching(text).size(); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kestrav::test
