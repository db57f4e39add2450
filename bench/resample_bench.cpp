// Cost of each resampling chain in nanoseconds per input sample (the counter
// "per_input"): decimators take high-rate samples, interpolators base-rate ones.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

#include "korvel-core/voice/resample.hpp"

namespace {

constexpr std::size_t kBlock = 1024;

korvel::StageDesigner designer_for(const benchmark::State& state) {
  return state.range(1) ? korvel::halfband_stage : korvel::design_halfband;
}

std::vector<double> test_signal() {
  std::vector<double> x(kBlock);
  for (std::size_t n = 0; n < kBlock; ++n) x[n] = std::sin(0.01 * static_cast<double>(n));
  return x;
}

void report(benchmark::State& state) {
  state.counters["per_input"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBlock),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Decimator(benchmark::State& state) {
  korvel::Decimator chain(static_cast<std::uint64_t>(state.range(0)), designer_for(state));
  const std::vector<double> x = test_signal();
  double sum = 0;
  for (auto _ : state) {
    for (const double v : x) {
      if (const auto y = chain.push(v)) sum += *y;
    }
    benchmark::DoNotOptimize(sum);
  }
  report(state);
}
BENCHMARK(BM_Decimator)->ArgNames({"factor", "exact_halfband"})->ArgsProduct({{2, 4, 8}, {0, 1}});

void BM_Interpolator(benchmark::State& state) {
  korvel::Interpolator chain(static_cast<std::uint64_t>(state.range(0)), designer_for(state));
  const std::vector<double> x = test_signal();
  std::array<double, 8> out{};
  for (auto _ : state) {
    for (const double v : x) {
      chain.process(v, out);
      benchmark::DoNotOptimize(out);
    }
  }
  report(state);
}
BENCHMARK(BM_Interpolator)
    ->ArgNames({"factor", "exact_halfband"})
    ->ArgsProduct({{2, 4, 8}, {0, 1}});

}  // namespace
