// The voice engine rendering the default sound at 48 kHz in 128-sample
// blocks on one thread: 1 and 4 held economy voices in POLY and 8 in
// SUPERSAW (the one mode with eight voices). Reports ns per output sample
// and the real-time factor (seconds of audio per second of rendering), both
// from the CPU time.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "korvel/engine/voice_engine.hpp"

namespace korvel {
namespace {

constexpr double kRate = 48000;
constexpr std::size_t kBlock = 128;

void render_engine(benchmark::State& state, float mode, int voices) {
  auto params = SynthParams::make_default();
  (*params)[kParamMode].set_plain(mode);
  VoiceEngine engine;
  engine.apply_settings(engine_settings_from_params(*params));
  engine.prepare_voices(kRate, 0x4B6F7276656C);
  for (int k = 0; k < voices; ++k)
    engine.handle_event(note_event(static_cast<std::uint8_t>(48 + 3 * k), true));
  std::vector<float> left(kBlock), right(kBlock);
  for (int b = 0; b < 375; ++b) engine.render_block({}, left, right);  // 1 s in
  for (auto _ : state) {
    engine.render_block({}, left, right);
    engine.peak_level(kBlock);
    benchmark::DoNotOptimize(left.data());
  }
  const double samples = static_cast<double>(state.iterations()) * kBlock;
  state.counters["ns_per_sample"] =
      benchmark::Counter(samples / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["realtime_factor"] =
      benchmark::Counter(samples / kRate, benchmark::Counter::kIsRate);
}

void BM_EnginePoly1(benchmark::State& state) {
  render_engine(state, 0, 1);
}
void BM_EnginePoly4(benchmark::State& state) {
  render_engine(state, 0, 4);
}
void BM_EngineSupersaw8(benchmark::State& state) {
  render_engine(state, 1, 8);
}
BENCHMARK(BM_EnginePoly1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnginePoly4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineSupersaw8)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel
