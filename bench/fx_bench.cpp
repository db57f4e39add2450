// The effects chain at 48 kHz: nanoseconds per stereo sample with all six
// effects on, with each effect alone, and with everything off.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "korvel/fx/chain.hpp"

namespace {

using korvel::FxChain;
using korvel::FxSettings;
using korvel::StereoFloat;

constexpr std::size_t kBlock = 4096;
constexpr std::array<std::size_t, 6> kOnSwitches = {korvel::kFxEqOn,     korvel::kFxInflOn,
                                                    korvel::kFxPhaserOn, korvel::kFxChorusOn,
                                                    korvel::kFxDelayOn,  korvel::kFxReverbOn};
constexpr const char* kNames[] = {"EQ", "inflator", "phaser", "chorus", "delay", "reverb"};

std::vector<StereoFloat> noise_block() {
  std::vector<StereoFloat> block(kBlock);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<float>(static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5);
  };
  for (StereoFloat& x : block) x = {next(), next()};
  return block;
}

// range(0): 0..5 one effect alone, 6 all six, 7 none.
void BM_FxChain(benchmark::State& state) {
  const auto which = static_cast<std::size_t>(state.range(0));
  auto params = korvel::SynthParams::make_default();
  FxSettings s = korvel::fx_settings_from_params(*params);
  for (std::size_t k = 0; k < kOnSwitches.size(); ++k)
    if (which == k || which == 6) s[kOnSwitches[k]] = 1.0;
  // The EQ with its cuts in the path, the way it is usually set.
  s[korvel::kFxEqLow] = 40.0;
  s[korvel::kFxEqHigh] = 16000.0;
  s[korvel::kFxEqTilt] = 2.0;
  FxChain chain;
  chain.prepare(48000.0, s, 120.0);
  const std::vector<StereoFloat> input = noise_block();
  for (auto _ : state) {
    chain.update(s, 120.0, std::nullopt);
    for (const StereoFloat& x : input) benchmark::DoNotOptimize(chain.process(x));
  }
  state.SetLabel(which < 6 ? kNames[which] : which == 6 ? "all six" : "all off");
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FxChain)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

}  // namespace
