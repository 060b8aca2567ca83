// The latency of each request a benchmark sends, reported as its requests per second
// (items_per_second) and the percentiles of one request.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrav::bench {

class Latencies {
 public:
  // Times one call of request, which tells whether the request succeeded.
  template <class Request>
  bool time(Request request) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = request();
    const auto end = std::chrono::steady_clock::now();
    if (ok) ms_.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    return ok;
  }

  // The count of requests and p50, p90, p99 and max in milliseconds, averaged over the
  // benchmark's threads.
  void report(benchmark::State& state) {
    std::sort(ms_.begin(), ms_.end());
    state.SetItemsProcessed(static_cast<int64_t>(ms_.size()));
    auto counter = [](double value) {
      return benchmark::Counter(value, benchmark::Counter::kAvgThreads);
    };
    state.counters["p50_ms"] = counter(percentile(0.50));
    state.counters["p90_ms"] = counter(percentile(0.90));
    state.counters["p99_ms"] = counter(percentile(0.99));
    state.counters["max_ms"] = counter(ms_.empty() ? 0.0 : ms_.back());
  }

 private:
  double percentile(double p) const {
    if (ms_.empty()) return 0.0;
    const std::size_t at =
        std::min(ms_.size() - 1, static_cast<std::size_t>(p * (ms_.size() - 1) + 0.5));
    return ms_[at];
  }

  std::vector<double> ms_;
};

}  // namespace kestrav::bench
