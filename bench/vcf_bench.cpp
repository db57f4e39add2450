// Cost of the ladder filter in nanoseconds per base-rate output sample (the
// counter "per_sample") at oversampling factors 2 and 4, precise and economy
// solvers, on a 220 Hz sawtooth of mixer level at 48 kHz, with emphasis 0 or
// 0.7 and a cutoff current that is constant (1e-4 A) or changes on every
// sample like a contour sweep (1e-5 A .. 3e-4 A, a new bias point each
// sample).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "korvel-core/voice/vcf.hpp"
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

}  // namespace
