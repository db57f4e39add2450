// The engine's settings for one block: its own fields (voice mode,
// polyphony, transposition, overload compensation, level), the voices'
// VoiceSettings and the envelope settings, all derived from the parameter
// set once per block and at initialize. The engine compares the record with
// the one it holds and pushes settings to the voices only when they differ.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "korvel-core/voice/common/voice_settings.hpp"
#include "korvel/envelope/mseg.hpp"
#include "korvel/params.hpp"
#include "korvel/voice_mode.hpp"

namespace korvel {

// Range and waveform codes of oscillators 1 and 2 by octave / waveform index
// (the index limited to 5). Waveform code 2 (reverse saw) is never chosen.
inline constexpr std::array<std::uint8_t, 6> kRangeCodes = {1, 2, 3, 4, 5, 5};
inline constexpr std::array<std::uint8_t, 6> kWaveformCodes = {0, 1, 3, 4, 5, 6};

struct EngineSettings {
  std::optional<double> supersaw_detune;  // 0..1, present only in SUPERSAW
  VoiceSettings voice;
  EnvelopeSettings envelope;
  double osc1_transpose = 0;  // semitones
  double osc2_interval = 0;   // semitones
  double level = 1;           // the engine's output level pot, 0..1
  double bend_range = 2;      // semitones at full bend
  std::uint64_t voice_count = 4;
  double drift_spread = 0;
  double stereo_spread = 0;
  double overload_compensation = 0;  // output into the preamplifier input, 0..1
  bool ring = false;
  bool level_enabled = true;
  bool running = true;
  bool polyphonic = false;
  bool normalize_level = false;

  // Every field counts: the engine takes a record only when it differs from
  // the one it holds, and reads every field from the one it holds. Floats
  // compare by floating-point equality, so a NaN field always counts as a
  // change.
  bool operator==(const EngineSettings&) const = default;
};

// The gain of a 5 kOhm audio-taper pot at `position` (0..1, read as
// pot_taper reads it) whose wiper is loaded by 10 kOhm: 1 gives 1, 0 gives 0.
// The law of the engine's level and of the plug-in's master volume. [any]
inline double loaded_pot_gain(double position) {
  const double x = pot_taper(position);
  const double j = 5000.0 * x;                        // the pot's lower leg, ohms
  const double loaded = j * 10000.0 / (j + 10000.0);  // in parallel with the 10 kOhm load
  return loaded > 0.0 ? loaded / ((1.0 - x) * 5000.0 + loaded) : 0.0;
}

// The record for the parameters' current values (host modulation included).
// Pure; reads nothing but the values. [any]
EngineSettings engine_settings_from_params(const SynthParams& params);

}  // namespace korvel
