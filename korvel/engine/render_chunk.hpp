// render_voice_chunk: one voice, one chunk (declared in engine_voice.hpp).
// Included by the engine's and the pool's implementations.
#pragma once

#include <algorithm>
#include <cmath>

#include "korvel-core/circuit/stop.hpp"
#include "korvel/engine/engine_voice.hpp"

namespace korvel {

namespace detail {

// The key step of one sample: a pending retrigger releases the old key; a
// held gate presses the slot's key once the retrigger gap has passed (the new
// key before the old one comes up, so the circuit glides legato); a low gate
// releases. False when the voice is broken and the sample is silent.
template <EngineVoiceType V>
bool step_keys(EngineVoice<V>& ev) noexcept {
  auto release = [&] {
    if (ev.sounding != kNoKey) {
      ev.voice->key_event(static_cast<std::uint32_t>(ev.sounding), false);
      ev.sounding = kNoKey;
      ev.since_release = 1;
    } else if (ev.since_release != std::numeric_limits<std::uint32_t>::max()) {
      ++ev.since_release;
    }
  };
  if (ev.retrigger) {
    ev.retrigger = false;
    if (ev.broken) return false;
    release();
    return true;
  }
  if (ev.broken) return false;
  if (!ev.gate) {
    release();
    return true;
  }
  const std::int32_t k = ev.key;
  if (ev.sounding == kNoKey) {
    if (ev.since_release < ev.retrigger_gap) {
      ++ev.since_release;
    } else {
      ev.voice->key_event(static_cast<std::uint32_t>(k), true);
      ev.sounding = k;
    }
  } else if (ev.sounding != k) {
    ev.voice->key_event(static_cast<std::uint32_t>(k), true);
    ev.voice->key_event(static_cast<std::uint32_t>(ev.sounding), false);
    ev.sounding = k;
  }
  return true;
}

// Drift and envelope into the input's offsets; returns the sample gain of a
// volume envelope (1 otherwise).
inline double modulate(VoiceInput& in, VoiceCharacter& character, VoiceEnvelope& envelope,
                       bool envelope_gate, double rate_hz, const VoiceRenderParams& p) noexcept {
  if (p.drift_depth > 0) {
    const DriftOutputs d = character.drift_tick(p.drift_depth, rate_hz);
    const double pitch = p.pitch_drift / p.drift_depth;
    in.pitch_offset_1 = d.pitch[0] * pitch;
    in.pitch_offset_2 = d.pitch[1] * pitch;
    in.pitch_offset_3 = d.pitch[2] * pitch;
    in.filter_offset = d.filter * (p.filter_drift / p.drift_depth);
  }
  const double e = voice_envelope_value(envelope, envelope_gate);
  const double a = envelope.settings.amount;
  double g = 1;
  if (a != 0) {
    switch (envelope.settings.target) {
      case EnvelopeTarget::kVolume: {
        const double m = std::min(std::fabs(a), 1.0);
        g = (a >= 0 ? e : 1 - e) * m + (1 - m);
        break;
      }
      case EnvelopeTarget::kPitch:
        in.pitch_offset_1 += 4800 * a * e;
        in.pitch_offset_2 += 4800 * a * e;
        break;
      case EnvelopeTarget::kFilter:
        in.filter_offset += 4 * a * e;
        break;
      default:
        break;
    }
  }
  return g;
}

// Left and right gains of a pan position with the stereo spread.
struct PanGains {
  double left = 1, right = 1;
};
inline PanGains pan_gains(double pan, double stereo_spread) noexcept {
  if (!(stereo_spread > 0)) return {};
  const double p = clamp_nan(pan * stereo_spread * 0.5 + 0.5, 0.0, 1.0);
  return {static_cast<float>(std::min(2 * (1 - p), 1.0)), static_cast<float>(std::min(2 * p, 1.0))};
}

}  // namespace detail

template <EngineVoiceType V>
double render_voice_chunk(EngineVoice<V>& ev, std::size_t n, const double* input, double rate_hz,
                          const VoiceRenderParams& params) noexcept {
  if (n > kChunkMax) stop("render_voice_chunk: more than 128 samples");
  const detail::PanGains pan = detail::pan_gains(ev.character.pan(), params.stereo_spread);
  double peak = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!detail::step_keys(ev)) {
      ev.out_left[i] = ev.out_right[i] = 0;
      continue;
    }
    VoiceInput in;
    in.external_input = input ? input[i] : 0.0;
    const double g =
        detail::modulate(in, ev.character, ev.envelope, ev.sounding != kNoKey, rate_hz, params);
    double y = ev.voice->process(in);
    if (!std::isfinite(y)) {
      ev.broken = true;
      y = 0;
    }
    ev.out_left[i] = pan.left * g * y;
    ev.out_right[i] = g * y * pan.right;
    peak = std::max(peak, std::fabs(y));
  }
  ev.peak = peak;
  return peak;
}

}  // namespace korvel
