// Cost of the oscillators in nanoseconds per output sample (the counter
// "per_sample"): one oscillator, the three of a voice, and oscillator 1 with
// the super saw's six cores. Factor 1 runs as economy quality does (converter
// table, fast exponential), factor 4 as precise quality (exact converter
// solves through the two-slot cache). "glide" 1 moves the input current
// every sample, as glide or modulation do, so the cache cannot answer; 0
// holds a note. The last case compares economy oscillators ticked alone with
// the lane kernel.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/quality.hpp"
#include "korvel-core/voice/vco/vco.hpp"
#include "korvel-core/voice/vco/vco_lanes.hpp"

namespace {

using korvel::Quality;
using korvel::Vco;

constexpr double kFs = 48000;
constexpr std::size_t kBlock = 1024;

// Input currents around 0.4 mA (a few hundred Hz), with a slow sweep when
// gliding.
std::vector<double> input_currents(double centre, bool glide) {
  std::vector<double> i(kBlock);
  for (std::size_t n = 0; n < kBlock; ++n) {
    i[n] = centre + (glide ? 2e-6 * std::sin(0.003 * static_cast<double>(n)) : 0.0);
  }
  return i;
}

Vco oscillator(std::uint64_t factor) {
  Vco v(kFs, 4);
  v.set_oversampling(1);
  v.swap_oversampling(factor);
  v.use_table = factor == 1;
  return v;
}

Quality quality_for(std::uint64_t factor) {
  return factor == 1 ? Quality::Economy : Quality::Precise;
}

void report(benchmark::State& state) {
  state.counters["per_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBlock),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Oscillator(benchmark::State& state) {
  const auto factor = static_cast<std::uint64_t>(state.range(0));
  Vco v = oscillator(factor);
  const std::vector<double> in = input_currents(4e-4, state.range(1) != 0);
  const korvel::FastMathScope fast(factor == 1);
  double sum = 0;
  for (auto _ : state) {
    for (const double i : in) sum += v.tick(i, 0).saw;
    benchmark::DoNotOptimize(sum);
  }
  report(state);
}
BENCHMARK(BM_Oscillator)->ArgNames({"factor", "glide"})->ArgsProduct({{1, 4}, {0, 1}});

void BM_ThreeOscillators(benchmark::State& state) {
  const auto factor = static_cast<std::uint64_t>(state.range(0));
  std::vector<Vco> v(3, oscillator(factor));
  const bool glide = state.range(1) != 0;
  const std::vector<double> in[3] = {input_currents(4e-4, glide), input_currents(3.9e-4, glide),
                                     input_currents(3.5e-4, glide)};
  const korvel::FastMathScope fast(factor == 1);
  double sum = 0;
  for (auto _ : state) {
    for (std::size_t n = 0; n < kBlock; ++n) {
      sum += v[0].tick(in[0][n], 0).saw + v[1].tick(in[1][n], -1.5).pulse +
             v[2].tick(in[2][n], 0).triangle;
    }
    benchmark::DoNotOptimize(sum);
  }
  report(state);
}
BENCHMARK(BM_ThreeOscillators)->ArgNames({"factor", "glide"})->ArgsProduct({{1, 4}, {0, 1}});

void BM_SuperSaw(benchmark::State& state) {
  const auto factor = static_cast<std::uint64_t>(state.range(0));
  Vco main = oscillator(factor);
  korvel::SuperSaw s = korvel::derive_supersaw_cores(main);
  const korvel::VcoTuning tuning = korvel::kInitialVcoTuning;
  korvel::VcoCvNetwork net = korvel::vco_cv_network({}, tuning, 2.0, korvel::kTuningVcoCvInputs, 3);
  const double current = korvel::vco_network_current(main.params, net);
  const Quality q = quality_for(factor);
  const korvel::FastMathScope fast(factor == 1);
  double sum = 0;
  for (auto _ : state) {
    for (std::size_t n = 0; n < kBlock; ++n) {
      const double saw = main.tick(current, 0).saw;
      sum +=
          s.tick(saw, main.last_reset_time, main.reset_count, 0.5, net, tuning.range_step, kFs, q);
    }
    benchmark::DoNotOptimize(sum);
  }
  report(state);
}
BENCHMARK(BM_SuperSaw)->ArgName("factor")->Arg(1)->Arg(4);

// Economy oscillators at different phases and pitches, ticked one after
// another ("lanes" 0) or through vco_tick_lanes ("lanes" 1), as four
// voices' nine oscillators would be; per oscillator sample.
void BM_EconomyOscillators(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool lanes = state.range(1) != 0;
  const korvel::FastMathScope fast(true);
  std::vector<Vco> v(count, oscillator(1));
  std::vector<Vco*> pointers;
  std::vector<korvel::VcoLaneInput> inputs;
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t n = 0; n < 37 * k; ++n) v[k].tick(4e-4, 0);
    pointers.push_back(&v[k]);
    inputs.push_back({3.9e-4 + 2e-6 * static_cast<double>(k), 0});
  }
  std::vector<korvel::VcoOutput> out(count);
  double sum = 0;
  for (auto _ : state) {
    for (std::size_t n = 0; n < kBlock; ++n) {
      if (lanes) {
        korvel::vco_tick_lanes(pointers, inputs, out);
      } else {
        for (std::size_t k = 0; k < count; ++k) {
          out[k] = v[k].tick(inputs[k].input_current, inputs[k].pulse_width);
        }
      }
      sum += out[0].saw;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["per_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBlock * count),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EconomyOscillators)
    ->ArgNames({"oscillators", "lanes"})
    ->ArgsProduct({{4, 9, 36}, {0, 1}});

}  // namespace
