// One voice at 48 kHz holding middle C while the filter moves (the engine's
// filter offset swept by a 0.5 Hz sine over +-3 V): ns per sample and the
// real-time factor, for the default settings in economy (what the engine
// sends), the super saw (detune 0.5) in economy, and the default settings
// precise; four economy voices one after another and with their filters in
// lanes. Then the cost of building a voice: the first build in the process
// (every shared table built too), a build at a further rate (the
// rate-independent tables shared), and a copy from the prototype cache.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>

#include "korvel-core/voice/voice.hpp"
#include "korvel-core/voice/voice_group.hpp"
#include "tools/support/voice_render.hpp"

namespace korvel {
namespace {

constexpr double kFs = 48000;
constexpr std::uint32_t kMiddleC = 60;

// Registered first: the first build in the process also builds every
// shared table. Manual timing: a build happens once per rate and process.
void time_build(benchmark::State& state, double rate) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Voice v(rate, prototype_voice_settings());
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(v.last_output);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_VoiceFirstBuild48k(benchmark::State& state) {
  time_build(state, kFs);
}
void BM_VoiceBuildFurtherRate44k1(benchmark::State& state) {
  time_build(state, 44100);
}
BENCHMARK(BM_VoiceFirstBuild48k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VoiceBuildFurtherRate44k1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_VoicePrototypeClone(benchmark::State& state) {
  voice_prototype(kFs);  // cached
  for (auto _ : state) {
    Voice v = voice_prototype(kFs);
    benchmark::DoNotOptimize(v.last_output);
  }
}
BENCHMARK(BM_VoicePrototypeClone)->Unit(benchmark::kMicrosecond);

// Set up as the render helper does, key pressed, 0.5 s played in.
Voice held_voice(Quality quality, std::optional<double> super_saw) {
  Voice v = voice_prototype(kFs);
  render::RenderJob job;
  job.sample_rate = kFs;
  job.seconds = 0.5;
  job.settings.quality = quality;
  job.keys = {{kMiddleC, 0, 1e9}};
  v.super_saw = super_saw;
  render::render(v, job);
  return v;
}

void hold(benchmark::State& state, Quality quality, std::optional<double> super_saw) {
  Voice v = held_voice(quality, super_saw);
  const double step = 2 * std::numbers::pi * 0.5 / kFs;
  std::uint64_t n = 0;
  VoiceInput input;
  for (auto _ : state) {
    input.filter_offset = 3 * std::sin(step * static_cast<double>(n++ % 96000));
    benchmark::DoNotOptimize(v.process(input));
  }
  const double samples = static_cast<double>(state.iterations());
  state.counters["ns_per_sample"] =
      benchmark::Counter(samples * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["realtime_factor"] =
      benchmark::Counter(samples / kFs, benchmark::Counter::kIsRate);
}

void BM_VoiceHoldEconomy(benchmark::State& state) {
  hold(state, Quality::Economy, std::nullopt);
}
void BM_VoiceHoldSuperSawEconomy(benchmark::State& state) {
  hold(state, Quality::Economy, 0.5);
}
void BM_VoiceHoldPrecise(benchmark::State& state) {
  hold(state, Quality::Precise, std::nullopt);
}
// Four economy voices holding a chord (C3, G3, C4, E4), the filter offset
// swept as above: rendered one after another, and side by side in a
// Voice::Group over 128-sample runs, as the engine renders its chunks. ns
// per voice sample (four per iteration).
void hold_four(benchmark::State& state, bool lanes) {
  std::array<Voice, 4> voices = {voice_prototype(kFs), voice_prototype(kFs), voice_prototype(kFs),
                                 voice_prototype(kFs)};
  const std::uint32_t notes[] = {48, 55, 60, 64};
  std::array<Voice*, 4> pointers;
  for (std::size_t i = 0; i < 4; ++i) {
    render::RenderJob job;
    job.sample_rate = kFs;
    job.seconds = 0.5;
    job.settings.quality = Quality::Economy;
    job.keys = {{notes[i], 0, 1e9}};
    render::render(voices[i], job);
    pointers[i] = &voices[i];
  }
  const double step = 2 * std::numbers::pi * 0.5 / kFs;
  std::uint64_t n = 0;
  std::array<VoiceInput, 4> inputs;
  std::array<double, 4> out{};
  constexpr std::uint64_t kRun = 128;
  VoiceGroup group;
  for (auto _ : state) {
    const double offset = 3 * std::sin(step * static_cast<double>(n % 96000));
    for (VoiceInput& in : inputs) in.filter_offset = offset;
    if (lanes) {
      if (n % kRun == 0) group.begin(pointers);
      group.process(inputs, out);
      if (n % kRun == kRun - 1) group.end();
    } else {
      for (std::size_t i = 0; i < 4; ++i) out[i] = voices[i].process(inputs[i]);
    }
    ++n;
    benchmark::DoNotOptimize(out);
  }
  const double samples = 4 * static_cast<double>(state.iterations());
  state.counters["ns_per_voice_sample"] =
      benchmark::Counter(samples * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_FourVoicesEconomyOneAfterAnother(benchmark::State& state) {
  hold_four(state, false);
}
void BM_FourVoicesEconomyInLanes(benchmark::State& state) {
  hold_four(state, true);
}

BENCHMARK(BM_VoiceHoldEconomy)->MinTime(2.0);
BENCHMARK(BM_FourVoicesEconomyOneAfterAnother)->MinTime(2.0);
BENCHMARK(BM_FourVoicesEconomyInLanes)->MinTime(2.0);
BENCHMARK(BM_VoiceHoldSuperSawEconomy)->MinTime(2.0);
BENCHMARK(BM_VoiceHoldPrecise)->MinTime(2.0);

}  // namespace
}  // namespace korvel
