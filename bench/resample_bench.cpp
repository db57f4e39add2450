// Cost of each resampling chain in nanoseconds per input sample (the counter
// "per_input"): decimators take high-rate samples, interpolators base-rate ones.
// Then four economy chains one after another and side by side.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "korvel-core/voice/resample/resample.hpp"

namespace {

// Times the resampling chains on one fixed sine block. The single-chain cases build a chain from
// the factor and stage designer in the benchmark arguments, then run the block through it on each
// iteration, and report() turns the iteration count into time per input. The four-chain case
// switches its stages to partial sums first, then drives the same chains through either the
// per-chain calls or the lane calls. Chains are built before timing starts and keep their state
// from one iteration to the next.
constexpr std::size_t kBlock = 1024;

// Reads the second benchmark argument, so only cases registered with two arguments may call it: 0
// selects design_halfband, 1 halfband_stage.
korvel::StageDesigner designer_for(const benchmark::State& state) {
  return state.range(1) ? korvel::halfband_stage : korvel::design_halfband;
}

std::vector<double> test_signal() {
  std::vector<double> x(kBlock);
  for (std::size_t n = 0; n < kBlock; ++n) x[n] = std::sin(0.01 * static_cast<double>(n));
  return x;
}

void report(benchmark::State& state) {
  // Rate divides the count by elapsed time and invert flips it, giving seconds per input; 10
  // iterations count 10240 inputs.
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
      // A push that completes no output returns an empty optional and adds nothing to the sum.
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
  // Eight slots hold the outputs of one input at the largest registered factor.
  std::array<double, 8> out{};
  for (auto _ : state) {
    for (const double v : x) {
      chain.process(v, out);
      // Each call overwrites out, so it is consumed per sample; otherwise earlier results could be
      // discarded as dead stores.
      benchmark::DoNotOptimize(out);
    }
  }
  report(state);
}
BENCHMARK(BM_Interpolator)
    ->ArgNames({"factor", "exact_halfband"})
    ->ArgsProduct({{2, 4, 8}, {0, 1}});

// Four factor-2 chains in the partial-sum form (the filter's economy
// resamplers), one after another or side by side in lanes: ns per chain
// and input sample ("per_input"), a decimator's two pushes and an
// interpolator's one sample.
void BM_FourChains(benchmark::State& state) {
  const bool in_lanes = state.range(0) != 0;
  const bool decimate = state.range(1) != 0;
  constexpr std::size_t kChains = 4;
  std::array<korvel::Decimator, kChains> down = {
      korvel::Decimator(2, korvel::halfband_stage), korvel::Decimator(2, korvel::halfband_stage),
      korvel::Decimator(2, korvel::halfband_stage), korvel::Decimator(2, korvel::halfband_stage)};
  std::array<korvel::Interpolator, kChains> up = {korvel::Interpolator(2, korvel::halfband_stage),
                                                  korvel::Interpolator(2, korvel::halfband_stage),
                                                  korvel::Interpolator(2, korvel::halfband_stage),
                                                  korvel::Interpolator(2, korvel::halfband_stage)};
  std::array<korvel::Decimator*, kChains> down_lanes;
  std::array<korvel::Interpolator*, kChains> up_lanes;
  for (std::size_t l = 0; l < kChains; ++l) {
    for (korvel::HalfbandStage& s : down[l].stages) s.use_partial_sums();
    for (korvel::HalfbandStage& s : up[l].stages) s.use_partial_sums();
    // The lane calls work through these pointers, so both arrays must stay in place while the loop
    // runs.
    down_lanes[l] = &down[l];
    up_lanes[l] = &up[l];
  }
  const std::vector<double> x = test_signal();
  std::array<std::array<double, 8>, kChains> out{};
  std::array<std::optional<double>, kChains> y;
  double sum = 0;
  for (auto _ : state) {
    // Steps through 512 pairs, n = 0 to 1022; the interpolators use only a.
    for (std::size_t n = 0; n + 1 < x.size(); n += 2) {
      // Gives each chain different data: plain, negated, halved, and with the pair swapped.
      const std::array<double, kChains> a = {x[n], -x[n], 0.5 * x[n], x[n + 1]};
      const std::array<double, kChains> b = {x[n + 1], -x[n + 1], 0.5 * x[n + 1], x[n]};
      if (decimate && in_lanes) {
        korvel::Decimator::push2_lanes(down_lanes, a, b, y);
      } else if (decimate) {
        for (std::size_t l = 0; l < kChains; ++l) y[l] = down[l].push2(a[l], b[l]);
      } else if (in_lanes) {
        korvel::Interpolator::process_lanes(up_lanes, a, out);
      } else {
        for (std::size_t l = 0; l < kChains; ++l) up[l].process(a[l], out[l]);
      }
      // An empty decimator output counts as zero.
      sum += decimate ? (y[0] ? *y[0] : 0.0) + (y[3] ? *y[3] : 0.0) : out[0][0] + out[3][1];
    }
    benchmark::DoNotOptimize(sum);
  }
  // One iteration counts 512 * 4 = 2048 chain steps, whichever direction runs.
  state.counters["per_input"] =
      benchmark::Counter(static_cast<double>(state.iterations() * (kBlock / 2) * kChains),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FourChains)->ArgNames({"lanes", "decimate"})->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace
