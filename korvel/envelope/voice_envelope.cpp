#include "korvel/envelope/voice_envelope.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "korvel-core/base/numeric.hpp"

namespace korvel {
namespace {

constexpr double kReleaseSeconds = 0.02;
constexpr double kCrossfadeSeconds = 0.001;
// The AD fallback's time base: 176.4 / rate is 0.004 at 44.1 kHz.
constexpr double kAdRateScale = 176.4;

// Per-sample growth factor of the AD fallback for a setting 0..1 (0 fastest).
double ad_rate(double x, double setting, int exponent) {
  return 0.0003 * x + 7.0 * x * std::pow(1.0 - setting / 2.0, exponent);
}

void reset_running_state(VoiceEnvelope& e) noexcept {
  e.gate = false;
  e.started = false;
  e.releasing = false;
  e.ad_decaying = false;
  e.phase = 0.0;
  e.last_value = 0.0;
  e.ad_level = 0.0;
  e.crossfade_progress = 1.0;
}

double drawn_value(VoiceEnvelope& e, bool gate) {
  const EnvelopeSettings& s = e.settings;
  const double r = evaluate_envelope(e.compiled, e.phase);
  double next = e.phase + 1.0 / (s.duration * e.sample_rate);
  if (gate && s.playback == EnvelopePlayback::kLoop && next >= 1.0) {
    next -= std::floor(next);
  } else if (gate && s.playback == EnvelopePlayback::kHold) {
    // Held at the rightmost point that is on (the start when none is).
    next = nan_min(next, e.compiled.breakpoints[e.compiled.count - 2].x);
  }
  e.phase = nan_min(next, 1.0);
  return r;
}

// The AD fallback decayed to 0, no release or crossfade running: with the
// gate as it was, each sample leaves it so and gives 0.
[[gnu::always_inline]] inline bool ad_at_rest(const VoiceEnvelope& e) noexcept {
  return e.started && !e.releasing && !e.settings.enable && e.ad_decaying &&
         std::bit_cast<std::uint64_t>(e.ad_level) == 0 && e.ad_decay_rate >= 0.0 &&
         !(e.crossfade_progress < 1.0) && std::bit_cast<std::uint64_t>(e.last_value) == 0;
}

double ad_value(VoiceEnvelope& e) {
  const double step = (kAdRateScale / e.sample_rate + e.ad_level);
  if (e.ad_decaying) {
    e.ad_level = nan_max(e.ad_level - step * e.ad_decay_rate, 0.0);
    return e.ad_level;
  }
  e.ad_level = nan_min(e.ad_level + step * e.ad_attack_rate, 1.0);
  if (e.ad_level >= 1.0) {
    e.ad_decaying = true;
    return e.ad_level;
  }
  // Attack 0 jumps to 1 at once; the level still climbs beneath, and the
  // decay begins when it arrives.
  return e.settings.ad_attack == 0.0 ? 1.0 : e.ad_level;
}

}  // namespace

void reset_voice_envelope(VoiceEnvelope& envelope) noexcept {
  reset_running_state(envelope);
}

VoiceEnvelope::VoiceEnvelope()
    : settings(EnvelopeSettings::make_default()), compiled(compile_envelope(settings)) {}

void update_voice_envelope(VoiceEnvelope& e, const EnvelopeSettings& settings,
                           double sample_rate) noexcept {
  if (settings.enable != e.settings.enable) {
    reset_running_state(e);
  } else if (settings == e.settings && sample_rate == e.sample_rate) {
    return;
  } else if (e.started) {
    e.crossfade_progress = 0.0;
    e.crossfade_start = e.last_value;
  }
  e.compiled = compile_envelope(settings);
  e.settings = settings;
  e.sample_rate = sample_rate;
  const double x = kAdRateScale / sample_rate;
  e.ad_attack_rate = ad_rate(x, settings.ad_attack, 24);
  e.ad_decay_rate = ad_rate(x, settings.ad_decay, 23);
}

bool voice_envelope_resting(const VoiceEnvelope& e, bool gate) noexcept {
  return !(e.sample_rate > 0.0) || (gate == e.gate && (!e.started || ad_at_rest(e)));
}

double voice_envelope_value(VoiceEnvelope& e, bool gate) noexcept {
  // No rate yet (or a broken one): nothing to advance by.
  if (!(e.sample_rate > 0.0)) return 0.0;
  if (gate == e.gate && ad_at_rest(e)) return 0.0;

  if (gate && !e.gate) {
    e.phase = 0.0;
    e.started = true;
    e.ad_decaying = false;
    e.releasing = false;
    e.ad_level = 0.0;
  } else if (!gate && e.gate) {
    // A ONCE pass of the drawn envelope runs to its end after the key is up.
    if (!e.settings.enable || e.settings.playback != EnvelopePlayback::kOnce) {
      e.releasing = true;
      e.release_start = e.last_value;
      e.release_progress = 0.0;
    }
  }
  e.gate = gate;
  if (!e.started) return 0.0;

  double r;
  if (e.releasing) {
    e.release_progress = nan_min(e.release_progress + 1.0 / (kReleaseSeconds * e.sample_rate), 1.0);
    r = (1.0 - e.release_progress) * e.release_start;
  } else if (e.settings.enable) {
    r = drawn_value(e, gate);
  } else {
    r = ad_value(e);
  }

  if (e.crossfade_progress < 1.0) {
    e.crossfade_progress =
        nan_min(e.crossfade_progress + 1.0 / (kCrossfadeSeconds * e.sample_rate), 1.0);
    r = e.crossfade_start + (r - e.crossfade_start) * e.crossfade_progress;
  }
  const double value = clamp01(r);
  e.last_value = value;
  return value;
}

}  // namespace korvel
