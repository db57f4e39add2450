// One voice's running multi-stage envelope: gate edges, the three playback
// modes, a 20 ms linear release fade, a 1 ms crossfade after every settings
// change while it runs, and an attack-decay fallback while the drawn
// envelope is off.
//
// A plain value owned by its voice and touched only under that voice's lock,
// by the thread that renders the voice or by the engine applying settings.
#pragma once

#include <type_traits>

#include "korvel/envelope/mseg.hpp"

namespace korvel {

struct VoiceEnvelope {
  // A new envelope: the default settings, compiled; sample rate 0, so the
  // value stays 0 until the engine hands it a rate. [main]
  VoiceEnvelope();

  EnvelopeSettings settings;  // the settings last taken
  CompiledEnvelope compiled;  // compile_envelope(settings)
  double sample_rate = 0.0;   // Hz
  bool gate = false;          // the gate of the previous sample
  bool started = false;       // a gate has risen since creation or reset
  double phase = 0.0;         // position in the pass, 0..1
  double last_value = 0.0;
  bool releasing = false;
  double release_start = 0.0;       // value at the falling gate
  double release_progress = 0.0;    // 0..1 through the release fade
  double crossfade_progress = 1.0;  // 0..1; 1 = no crossfade running
  double crossfade_start = 0.0;
  double ad_level = 0.0;  // AD fallback level, 0..1
  bool ad_decaying = false;
  double ad_attack_rate = 0.0;  // per-sample growth factors of the AD fallback
  double ad_decay_rate = 0.0;
};
static_assert(std::is_trivially_copyable_v<VoiceEnvelope>);

// Takes new settings and the voice's sample rate (Hz). Unchanged settings and
// rate change nothing; otherwise the envelope recompiles and, while it runs,
// crossfades from its last value over 1 ms. Switching `enable` resets the
// envelope instead: it waits for the next rising gate. Allocation-free. [any]
void update_voice_envelope(VoiceEnvelope& envelope, const EnvelopeSettings& settings,
                           double sample_rate) noexcept;

// Back to idle, as a change of `enable` leaves it: no gate, not started,
// value 0, no crossfade; the settings and rates stay. Allocation-free. [any]
void reset_voice_envelope(VoiceEnvelope& envelope) noexcept;

// Advances one sample with the gate (key held) and returns the value, 0..1.
// 0 before the first rising gate and while no sample rate is set.
// Allocation-free. [audio]
double voice_envelope_value(VoiceEnvelope& envelope, bool gate) noexcept;

// True when voice_envelope_value(envelope, gate) would give 0 and change
// nothing: no sample rate, or the gate as it was and the envelope idle before
// its first gate or its AD fallback decayed to rest. [any]
bool voice_envelope_resting(const VoiceEnvelope& envelope, bool gate) noexcept;

}  // namespace korvel
