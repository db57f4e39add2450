// The multi-stage envelope: nanoseconds per voice sample of the running
// envelope with all 16 points on (drawn, looping) and in the AD fallback, and
// the cost of one recompile.
#include <benchmark/benchmark.h>

#include "korvel/envelope/voice_envelope.hpp"

namespace {

using korvel::EnvelopePlayback;
using korvel::EnvelopeSettings;
using korvel::NodeWave;
using korvel::VoiceEnvelope;

constexpr double kRate = 48000.0;
constexpr int kBlock = 4096;

// Sixteen points on, spread over the pass out of index order, every node bent
// and carrying a wave.
EnvelopeSettings sixteen_points() {
  EnvelopeSettings s = EnvelopeSettings::make_default();
  s.enable = true;
  s.playback = EnvelopePlayback::kLoop;
  s.duration = 0.25;
  s.curve = 0.3;
  for (std::size_t k = 0; k < korvel::kEnvelopePointCount; ++k)
    s.points[k] = {static_cast<double>((k * 7) % 16 + 1) / 17.0, (k % 5) / 4.0, true};
  for (std::size_t j = 0; j < korvel::kEnvelopeNodeCount; ++j)
    s.nodes[j] = {0.2, -0.4, static_cast<NodeWave>(j % 9), 0.5};
  return s;
}

void run_voice(benchmark::State& state, const EnvelopeSettings& s) {
  VoiceEnvelope e;
  korvel::update_voice_envelope(e, s, kRate);
  for (auto _ : state) {
    double sum = 0.0;
    for (int i = 0; i < kBlock; ++i) sum += korvel::voice_envelope_value(e, true);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlock * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_VoiceEnvelopeSixteenPoints(benchmark::State& state) {
  run_voice(state, sixteen_points());
}
BENCHMARK(BM_VoiceEnvelopeSixteenPoints);

void BM_VoiceEnvelopeAdFallback(benchmark::State& state) {
  EnvelopeSettings s = EnvelopeSettings::make_default();
  s.ad_attack = 0.4;
  s.ad_decay = 0.6;
  run_voice(state, s);
}
BENCHMARK(BM_VoiceEnvelopeAdFallback);

void BM_CompileEnvelopeSixteenPoints(benchmark::State& state) {
  EnvelopeSettings s = sixteen_points();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s);
    korvel::CompiledEnvelope c = korvel::compile_envelope(s);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CompileEnvelopeSixteenPoints);

}  // namespace
