/*
 * Renders a held note 69 without drift, through the whole engine or a single voice, and separately
 * averages the drift of slot 0. Both paths share the engine seed or the engine's settings, so the
 * tuning and the drift can be added up as cents.
 */
#include "tests/support/plugin_pitch.hpp"

#include <cmath>

#include "korvel/engine/character.hpp"
#include "korvel/engine/engine_voice.hpp"
#include "korvel/engine/synth_plugin.hpp"
#include "korvel/engine/voice_engine.hpp"
#include "korvel/params.hpp"

namespace korvel::test {

namespace {

EngineSettings poly_without_detune() {
  auto params = SynthParams::make_default();
  param_by_id(*params, "mode")->set_plain(0);
  param_by_id(*params, "detune")->set_plain(0);
  return engine_settings_from_params(*params);
}

}  // namespace

std::vector<double> render_a4_without_drift(double rate, std::size_t samples, bool engine) {
  VoiceEngine e;
  e.apply_settings(poly_without_detune());
  e.prepare_voices(rate, kSynthEngineSeed);
  std::vector<double> out(samples);
  if (engine) {
    // Set before the note event, so that no sample of the note is rendered with drift.
    e.force_drift_depth(0.0);
    e.handle_event(note_event(69, true));
    std::vector<float> left(samples), right(samples);
    e.render_block({}, left, right);
    for (std::size_t i = 0; i < samples; ++i) out[i] = left[i];
    return out;
  }
  Voice voice = voice_prototype(rate);
  voice.settings = e.push_copy();
  voice.key_event(69, true);
  for (std::size_t i = 0; i < samples; ++i) out[i] = voice.process(VoiceInput{});
  return out;
}

double slot0_drift_cents(double rate, std::size_t from, std::size_t to) {
  // The engine's depth with the settings' spread of 0: 0.75, all of it pitch.
  constexpr double kDepth = 0.75;
  VoiceCharacter character(kSynthEngineSeed ^ slot_salt(0), 0, 3, 6);
  double sum = 0;
  // Ticks before from are drawn but left out of the sum, as the sequence has to run from the
  // note's start.
  for (std::size_t i = 0; i < to; ++i) {
    const DriftOutputs d = character.drift_tick(kDepth, rate);
    if (i >= from) sum += 0.5 * (d.pitch[0] + d.pitch[1]);
  }
  // An empty range gives 0 and avoids a division by zero.
  return to > from ? sum / static_cast<double>(to - from) : 0.0;
}

// Positive when f is the higher one: 880 against 440 gives 1200.
double cents_between(double f, double reference) {
  return 1200.0 * std::log2(f / reference);
}

}  // namespace korvel::test
