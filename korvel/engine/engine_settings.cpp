/*
 * Maps the current parameter values to one EngineSettings record, with no state of its own beyond
 * a table of parameter indices built on the first call. Selector parameters are rounded to whole
 * numbers and limited before they index the code tables; continuous ones are mostly divided by ten
 * in double precision. The voice mode then decides what the plain scaling cannot: the waveform and
 * on state of the oscillators, the interval, the voice count, ring and polyphony.
 */
#include "korvel/engine/engine_settings.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/base/stop.hpp"

namespace korvel {

namespace {

// The parameters the record reads, looked up once per process.
struct Indices {
  // The order here must match the initializer list in indices(): all members have one type, so a
  // swapped pair would still compile and read the wrong parameter.
  std::size_t mode, octave, waveform, detune, noise, noise_color, cutoff, emphasis, contour, attack,
      decay, sustain, release, lfo_rate, mod_depth, osc_mod, filter_mod, glide, overload;
};

std::size_t index_of(std::string_view id) {
  const auto i = param_index(id);
  // The dereference below relies on stop not returning.
  if (!i) stop("engine settings: no parameter " + std::string(id));
  return *i;
}

const Indices& indices() {
  static const Indices kIndices = {
      index_of("mode"),       index_of("octave"),      index_of("waveform"),  index_of("detune"),
      index_of("noise"),      index_of("noise_color"), index_of("cutoff"),    index_of("emphasis"),
      index_of("contour"),    index_of("attack"),      index_of("decay"),     index_of("sustain"),
      index_of("release"),    index_of("lfo_rate"),    index_of("mod_depth"), index_of("osc_mod"),
      index_of("filter_mod"), index_of("glide"),       index_of("overload"),
  };
  return kIndices;
}

// A selector's index: rounded half away from zero, saturating (negative and
// NaN give 0).
std::uint64_t selector_index(float value) {
  return saturating_cast<std::uint64_t>(std::round(value));
}

// 5 is the last entry of the six-entry code tables, so a value of 7 reads entry 5 instead of
// running past the end.
std::uint64_t table_index(float value) {
  return std::min<std::uint64_t>(selector_index(value), 5);
}

}  // namespace

EngineSettings engine_settings_from_params(const SynthParams& params) {
  const Indices& ix = indices();
  auto value = [&](std::size_t i) { return params[i].value(); };
  // Each 32-bit value widened before the division.
  auto tenth = [&](std::size_t i) { return static_cast<double>(value(i)) / 10; };

  const VoiceMode mode = voice_mode(value(ix.mode));
  // Kept unlimited beside the limited o: entries 4 and 5 share range code 5, and the exact test
  // for 5 further down adds the octave that tells them apart.
  const std::uint64_t octave = selector_index(value(ix.octave));
  const std::uint64_t o = std::min<std::uint64_t>(octave, 5);
  const std::uint64_t w = table_index(value(ix.waveform));
  const bool supersaw = mode == VoiceMode::supersaw;

  EngineSettings s;
  if (supersaw) s.supersaw_detune = static_cast<double>(value(ix.detune)) / 100;

  VoiceSettings& v = s.voice;
  // A cutoff of 0 gives 0.5 and one of 50 gives 5.5.
  v.cutoff = static_cast<double>(5.0f + value(ix.cutoff)) / 10;  // the sum in 32 bits
  v.emphasis = tenth(ix.emphasis);
  v.contour_amount = tenth(ix.contour);
  v.filter_attack = v.loudness_attack = tenth(ix.attack);
  v.filter_decay = v.loudness_decay = tenth(ix.decay);
  v.filter_sustain = v.loudness_sustain = tenth(ix.sustain);
  v.glide = tenth(ix.glide);
  v.noise_level = tenth(ix.noise);
  v.mod_mix = 0;
  v.pitch_bend = 0;
  v.mod_depth = tenth(ix.mod_depth);
  v.overload_drive = tenth(ix.overload);
  v.master_tune = 0;
  v.channels[0] = {0.76, 0.5, supersaw ? std::uint8_t{3} : kWaveformCodes[w], kRangeCodes[o], true};
  // In supersaw the detune drives supersaw_detune and this oscillator is off; otherwise a detune
  // of 30 gives 0.52 here, 0.5 being no detune.
  v.channels[1] = {0.76, static_cast<double>(value(ix.detune)) / 1500 + 0.5, kWaveformCodes[w],
                   kRangeCodes[o], !supersaw};
  v.channels[2] = {0.8, tenth(ix.lfo_rate), 0, 0, false};
  v.quality = Quality::Economy;
  v.osc3_keyboard = false;
  v.filter_keyboard_1 = true;
  v.filter_keyboard_2 = false;
  v.glide_on = tenth(ix.glide) > 0;
  v.release_on = value(ix.release) > 0.5f;
  v.noise_on = value(ix.noise) > 0;
  v.noise_color = value(ix.noise_color) > 0.5f;
  v.osc_mod = value(ix.osc_mod) > 0.5f;
  v.filter_mod = value(ix.filter_mod) > 0.5f;
  v.overload_on = tenth(ix.overload) > 0;
  v.a440_on = false;

  s.envelope = envelope_snapshot(params);
  s.osc1_transpose = octave == 5 ? 12.0 : 0.0;
  s.osc2_interval = mode == VoiceMode::octave ? 12.0 : mode == VoiceMode::fifth ? 7.0 : 0.0;
  s.level = 1.0;
  s.bend_range = 2.0;
  s.voice_count = supersaw ? 8 : 4;
  s.drift_spread = 0;
  s.stereo_spread = 0;
  // Falls as emphasis rises: 0.18 at emphasis 0, 0.1485 at 5 and 0.054 from 10 up. With overload
  // at zero the field keeps its default of 0.
  if (tenth(ix.overload) > 0) {
    const double e = clamp01(tenth(ix.emphasis));
    s.overload_compensation = 0.18 * (1 - 0.7 * e * e);
  }
  s.ring = mode == VoiceMode::ring || mode == VoiceMode::ring_poly;
  s.level_enabled = true;
  s.running = true;
  s.polyphonic =
      mode == VoiceMode::poly || mode == VoiceMode::supersaw || mode == VoiceMode::ring_poly;
  s.normalize_level = false;
  return s;
}

}  // namespace korvel
