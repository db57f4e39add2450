// Cost per audio sample of the circuit-solver voice blocks at 48 kHz, by
// quality (the argument): the keyboard idle and gliding, the preamplifier in
// each form, the reverse sawtooth, the noise source; the modulation mixer's
// table build and read; the cutoff network's solve alone and in lanes. And
// the keyboard's worst samples: right after a full-range key change, and a
// failed sub-step retried by halving.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "korvel-core/voice/keyboard/keyboard.hpp"
#include "korvel-core/voice/modulation/modulation.hpp"
#include "korvel-core/voice/noise/noise.hpp"
#include "korvel-core/voice/preamp/preamp.hpp"
#include "korvel-core/voice/vcf/vcf_cutoff_lanes.hpp"
#include "korvel-core/voice/vco/revsaw.hpp"

namespace korvel {
namespace {

constexpr double kFs = 48000;

Quality quality_of(const benchmark::State& state) {
  return static_cast<Quality>(state.range(0));
}

KeyAssignment pressed(std::int64_t key) {
  KeyAssignment a;
  a.key_down = true;
  a.lowest = a.highest = key;
  a.gate = true;
  return a;
}

VoiceSettings keyboard_settings(Quality q, double glide) {
  VoiceSettings s;
  s.quality = q;
  s.glide = glide;
  s.glide_on = glide > 0;
  s.filter_keyboard_1 = true;
  return s;
}

// A held key: after settling the keyboard steps once per 64 samples.
void keyboard_idle(benchmark::State& state) {
  Keyboard kb({}, kFs);
  const VoiceSettings s = keyboard_settings(quality_of(state), 0.0);
  for (int i = 0; i < 48000; ++i) kb.drive(s, pressed(20));
  for (auto _ : state) benchmark::DoNotOptimize(kb.drive(s, pressed(20)));
}

// Gliding between keys 4 and 40 (glide 0.3, tau 0.17 s), a new key every
// 100 ms: the keyboard sub-steps all the time.
void keyboard_gliding(benchmark::State& state) {
  Keyboard kb({}, kFs);
  const VoiceSettings s = keyboard_settings(quality_of(state), 0.3);
  std::uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kb.drive(s, pressed((n++ / 4800) % 2 ? 40 : 4)));
  }
  state.counters["unsaved_steps"] = static_cast<double>(kb.retry_failures);
}

// A keyboard settled on key 0 at the quality, then asked for key 43 with
// the Newton cap of the second argument (0: the quality's own).
Keyboard before_jump(benchmark::State& state) {
  Keyboard kb({}, kFs);
  const VoiceSettings s = keyboard_settings(quality_of(state), 0.0);
  kb.drive(s, pressed(0));
  kb.set_keys(KeyPair{0, 0}, true);
  kb.settle();
  if (state.range(1) > 0) kb.circuit.max_iterations = static_cast<std::uint64_t>(state.range(1));
  return kb;
}

// The slowest of the first 16 samples after the jump, timed one by one.
void keyboard_jump_worst_sample(benchmark::State& state) {
  const Keyboard base = before_jump(state);
  const VoiceSettings s = keyboard_settings(quality_of(state), 0.0);
  double worst = 0;
  std::uint64_t unsaved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Keyboard kb = base;
    double slowest = 0;
    for (int i = 0; i < 16; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(kb.drive(s, pressed(43)));
      slowest = std::fmax(
          slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    worst = std::fmax(worst, slowest);
    unsaved = kb.retry_failures;
    state.ResumeTiming();
  }
  state.counters["worst_sample_us"] = worst * 1e6;
  state.counters["unsaved_steps"] = static_cast<double>(unsaved);
}

// One failed sub-step right after the jump, retried by halving.
void keyboard_halving(benchmark::State& state) {
  Keyboard base = before_jump(state);
  base.set_keys(KeyPair{43, 43}, true);
  const double dt = quality_of(state) == Quality::Economy ? 8 / kFs : 1 / (8 * kFs);
  {
    Keyboard probe = base;
    if (probe.circuit.step(dt)) {
      state.SkipWithError("the full step converged; nothing to halve");
      return;
    }
  }
  bool saved = false;
  for (auto _ : state) {
    state.PauseTiming();
    Keyboard kb = base;
    state.ResumeTiming();
    saved = kb.step_with_halving(dt, 0);
  }
  state.counters["saved"] = saved ? 1 : 0;
}

BENCHMARK(keyboard_idle)->Name("keyboard/idle")->Arg(0)->Arg(2);
BENCHMARK(keyboard_gliding)->Name("keyboard/gliding")->Arg(0)->Arg(2);
BENCHMARK(keyboard_jump_worst_sample)
    ->Name("keyboard/jump_0_to_43")
    ->Args({0, 0})
    ->Args({2, 0})
    ->Args({0, 3})
    ->Args({2, 3})
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(keyboard_halving)
    ->Name("keyboard/halved_substep")
    ->Args({0, 3})
    ->Args({2, 3})
    ->Args({0, 2})
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

// The circuit kind's forms by quality; feedback picks the twice-rate
// equations in economy; the second argument 2 is the behavioural stage.
void preamp(benchmark::State& state) {
  PreampStage stage(Preamp::build({}, kFs, 210e3).value(), kFs);
  VoiceSettings s;
  s.quality = quality_of(state);
  s.overload_on = true;
  s.overload_drive = 0.7;
  stage.kind = state.range(1) == 2 ? PreampKind::Behavioural : PreampKind::Circuit;
  stage.external_input = state.range(1) == 1;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // 1 kHz, driving the amplifier into clipping on the peaks.
    const double v = 0.05 * std::sin(0.1308996938995747 * static_cast<double>(n++ % 48));
    benchmark::DoNotOptimize(preamp_stage_tick(stage, s, v));
  }
}
BENCHMARK(preamp)
    ->Name("preamp")
    ->ArgNames({"quality", "form"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({0, 2});

void revsaw(benchmark::State& state) {
  RevSaw rs = RevSaw::build({}, kFs).value();
  const Quality q = quality_of(state);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const double v = 5 * (2 * std::fmod(static_cast<double>(n++) * 220 / kFs, 1.0) - 1);
    rs.set_quality(q);
    benchmark::DoNotOptimize(rs.tick(v));
  }
}
BENCHMARK(revsaw)->Name("revsaw")->Arg(0)->Arg(1)->Arg(2);

void noise(benchmark::State& state) {
  NoiseSource n =
      NoiseSource::build(kVoiceNoiseSettings,
                         {7638.888888888889, 24000, std::numeric_limits<double>::infinity()}, kFs,
                         1299148647)
          .value();
  n.set_density(1e-6);
  n.set_quality(quality_of(state));
  for (auto _ : state) benchmark::DoNotOptimize(n.tick());
}
BENCHMARK(noise)->Name("noise")->Arg(0)->Arg(2);

void mod_mix_build(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mod_mix_table());
}
BENCHMARK(mod_mix_build)->Name("modulation/table_build")->Unit(benchmark::kMillisecond);

void mod_mix_lookup(benchmark::State& state) {
  const ModMixTable table = mod_mix_table().value();
  double x = 0;
  for (auto _ : state) {
    x = x > 1 ? 0 : x + 0.001;
    benchmark::DoNotOptimize(mod_mix_read(table, x));
  }
}
BENCHMARK(mod_mix_lookup)->Name("modulation/read");

// The cutoff network's solve for four voices, one after another and in
// lanes, each sample's node moved by the last sample's tail current so the
// samples form one chain as a voice's do (its node feeds the filter at once).
// ns per voice sample.
void cutoff(benchmark::State& state) {
  const std::shared_ptr<const DriveTable> table = vcf_drive_table(DriveParams{}, 25);
  const double b = 1 / (327.0304 + 1800) + 1 / 200000.0 + 1 / 47000.0 + 1 / 33000.0 + 1e-5;
  std::array<CutoffLaneInput, 4> in;
  for (std::size_t l = 0; l < in.size(); ++l) {
    in[l] = {table.get(), (0.1 + 0.15 * static_cast<double>(l)) * b, b, true};
  }
  std::array<CutoffCurrent, 4> out{};
  const bool lanes = state.range(0) != 0;
  const FastMathScope fast(true);
  for (auto _ : state) {
    for (std::size_t l = 0; l < in.size(); ++l) in[l].source_current += out[l].tail_current * 1e-9;
    if (lanes) {
      vcf_cutoff_current_lanes(in, out);
    } else {
      for (std::size_t l = 0; l < in.size(); ++l) {
        out[l] = vcf_cutoff_current(*in[l].table, in[l].source_current, in[l].conductance);
      }
    }
  }
  benchmark::DoNotOptimize(out);
  state.counters["ns_per_voice_sample"] =
      benchmark::Counter(4e-9 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(cutoff)->Name("cutoff")->ArgName("lanes")->Arg(0)->Arg(1);

}  // namespace
}  // namespace korvel
