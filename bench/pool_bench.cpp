// The voice engine with 0, 1, 2 and 4 workers (forced, whatever the
// machine) beside the audio thread: 8 held economy voices of the default
// sound in SUPERSAW and 4 in POLY at 48 kHz in 128-sample blocks, rendered
// offline (no deadline, so every voice renders every block). Reports the
// median and 99th percentile block time and the real-time factor. Two POLY
// voices on the audio thread alone are the share of each thread when two
// workers split the four: the bound of that split.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/block_times.hpp"
#include "korvel/engine/voice_engine.hpp"

namespace korvel {
namespace {

constexpr double kRate = 48000;
constexpr std::size_t kBlock = 128;

std::uint32_t many_processors() noexcept {
  return 64;
}

void render_pool(benchmark::State& state, float mode, int voices) {
  const auto workers = static_cast<std::uint32_t>(state.range(0));
  ThreadBudget budget(&many_processors);
  EngineEnvironment env;
  env.budget = &budget;
  auto params = SynthParams::make_default();
  (*params)[kParamMode].set_plain(mode);
  VoiceEngine engine(env);
  engine.apply_settings(engine_settings_from_params(*params));
  engine.prepare_voices(kRate, 0x4B6F7276656C);
  engine.prepare(workers, std::chrono::nanoseconds(2666667));
  for (int k = 0; k < voices; ++k)
    engine.handle_event(note_event(static_cast<std::uint8_t>(48 + 3 * k), true));
  std::vector<float> left(kBlock), right(kBlock);
  for (int b = 0; b < 375; ++b) engine.render_block({}, left, right);  // 1 s in
  bench::time_blocks(state, kBlock, kRate, [&] {
    engine.render_block({}, left, right);
    engine.peak_level(kBlock);
  });
  engine.release_pool();
}

void BM_PoolSupersaw8(benchmark::State& state) {
  render_pool(state, 1, 8);
}
void BM_PoolPoly4(benchmark::State& state) {
  render_pool(state, 0, 4);
}
void BM_PoolPoly2(benchmark::State& state) {
  render_pool(state, 0, 2);
}
BENCHMARK(BM_PoolSupersaw8)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolPoly4)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolPoly2)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel
