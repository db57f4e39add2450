// Cost of the ladder filter in nanoseconds per base-rate output sample (the
// counter "per_sample") at oversampling factors 2 and 4, precise and economy
// solvers, on a 220 Hz sawtooth of mixer level at 48 kHz, with emphasis 0 or
// 0.7 and a cutoff current that is constant (1e-4 A) or changes on every
// sample like a contour sweep (1e-5 A .. 3e-4 A, a new bias point each
// sample). Then four economy filters one after another and in lanes.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

#include "korvel-core/voice/vcf/vcf.hpp"
#include "korvel-core/voice/vcf/vcf_lanes.hpp"
#include "tests/support/vcf_voice_filter.hpp"

namespace {

constexpr double kSampleRate = 48000;
constexpr std::size_t kBlock = 4800;

void BM_Vcf(benchmark::State& state) {
  const auto factor = static_cast<std::uint64_t>(state.range(0));
  const auto quality = static_cast<korvel::Quality>(state.range(1));
  const double emphasis = static_cast<double>(state.range(2)) / 100;
  const bool sweep = state.range(3) != 0;
  korvel::Vcf vcf(kSampleRate, factor);
  vcf.params.trim_position = korvel::test::kVoiceTrimPosition;
  vcf.set_oversampling(factor == 4 ? 2 : 4);
  vcf.params.emphasis_resistance = korvel::test::emphasis_resistance(emphasis);
  // Take the requested solver without letting the quality choose the factor.
  const bool eco = quality == korvel::Quality::Economy;
  vcf.fast_solve = quality != korvel::Quality::Precise;
  vcf.economy = eco;
  vcf.newton_tolerance = eco ? 1e-4 : 1e-10;

  std::vector<double> input(kBlock);
  std::vector<double> cutoff(kBlock);
  for (std::size_t n = 0; n < kBlock; ++n) {
    const double phase = std::fmod(220.0 * static_cast<double>(n) / kSampleRate, 1.0);
    input[n] = (2 * phase - 1) * 6e-5;  // A: about 3 V through the mixer
    cutoff[n] = sweep ? 1e-5 * std::exp(3.4 * static_cast<double>(n) / kBlock) : 1e-4;
  }
  double sum = 0;
  for (auto _ : state) {
    for (std::size_t n = 0; n < kBlock; ++n)
      sum += vcf.tick(input[n], korvel::test::kMixerConductance, cutoff[n]);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["per_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBlock),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Vcf)
    ->ArgNames({"factor", "quality", "emphasis_pct", "sweep"})
    ->ArgsProduct({{2, 4}, {0, 2}, {0, 70}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// Four economy filters at factor 2 (the voice's economy form), each on its
// own sawtooth (110, 165, 220, 330 Hz) with its own emphasis and a cutoff
// current swept as above, ticked one after another or side by side in
// lanes (vcf_tick_lanes); ns per filter sample (the counter
// "per_filter_sample").
void BM_VcfFourEconomy(benchmark::State& state) {
  const bool in_lanes = state.range(0) != 0;
  constexpr std::size_t kFilters = 4;
  const double frequency[kFilters] = {110, 165, 220, 330};
  const double emphasis[kFilters] = {0.0, 0.3, 0.7, 0.5};
  std::vector<korvel::Vcf> filters;
  for (std::size_t i = 0; i < kFilters; ++i) {
    filters.push_back(
        korvel::test::voice_filter(kSampleRate, korvel::Quality::Economy, emphasis[i]));
  }
  std::vector<korvel::Vcf*> pointers;
  for (korvel::Vcf& f : filters) pointers.push_back(&f);
  std::vector<std::array<korvel::VcfLaneInput, kFilters>> inputs(kBlock);
  for (std::size_t n = 0; n < kBlock; ++n) {
    const double cutoff = 1e-5 * std::exp(3.4 * static_cast<double>(n) / kBlock);
    for (std::size_t i = 0; i < kFilters; ++i) {
      const double phase = std::fmod(frequency[i] * static_cast<double>(n) / kSampleRate, 1.0);
      inputs[n][i] = {(2 * phase - 1) * 6e-5, korvel::test::kMixerConductance,
                      cutoff * (1 + 0.1 * static_cast<double>(i))};
    }
  }
  std::array<double, kFilters> out{};
  double sum = 0;
  for (auto _ : state) {
    for (std::size_t n = 0; n < kBlock; ++n) {
      if (in_lanes) {
        korvel::vcf_tick_lanes(pointers, inputs[n], out);
      } else {
        for (std::size_t i = 0; i < kFilters; ++i) {
          const korvel::VcfLaneInput& in = inputs[n][i];
          out[i] = filters[i].tick(in.input_current, in.input_conductance, in.cutoff_current);
        }
      }
      sum += out[0] + out[1] + out[2] + out[3];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["per_filter_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBlock * kFilters),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VcfFourEconomy)->ArgName("lanes")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
