// Timing audio blocks in a Google Benchmark loop: each iteration renders one
// block and is timed by hand; afterwards the state carries the median and
// 99th-percentile block time (p50_us, p99_us), the same as multiples of real
// time (p50_rt, p99_rt: the block's audio time over that block time, so the
// slow 99th-percentile block gives the smaller figure) and the real-time
// factor (all audio time over all compute time).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace korvel::bench {

// `render` renders one block of `block` samples at `rate` Hz.
template <class Render>
void time_blocks(benchmark::State& state, std::size_t block, double rate, Render&& render) {
  std::vector<double> times;
  times.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    render();
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    times.push_back(t);
    state.SetIterationTime(t);
  }
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) {
    return times[static_cast<std::size_t>(q * static_cast<double>(times.size() - 1))];
  };
  double total = 0;
  for (const double t : times) total += t;
  const double audio = static_cast<double>(block) / rate;
  state.counters["p50_us"] = at(0.5) * 1e6;
  state.counters["p99_us"] = at(0.99) * 1e6;
  state.counters["p50_rt"] = audio / at(0.5);
  state.counters["p99_rt"] = audio / at(0.99);
  state.counters["realtime_factor"] = static_cast<double>(times.size()) * audio / total;
}

}  // namespace korvel::bench
