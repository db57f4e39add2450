// render_voice_chunk: one voice, one chunk (declared in engine_voice.hpp);
// render_voice_group: up to four voices, one chunk, in lanes. Included by the
// engine's and the pool's implementations.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <type_traits>

#include "korvel-core/base/stop.hpp"
#include "korvel-core/voice/voice_group.hpp"
#include "korvel/engine/engine_voice.hpp"

namespace korvel {

namespace detail {

// The key step of one sample: a pending retrigger releases the old key; a
// held gate presses the slot's key once the retrigger gap has passed (the new
// key before the old one comes up, so the circuit glides legato); a low gate
// releases. False when the voice is broken and the sample is silent.
template <EngineVoiceType V>
[[gnu::always_inline]] inline bool step_keys(EngineVoice<V>& ev) noexcept {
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

// Whether a released voice has been quiet for kQuietSpan samples and renders
// nothing more (a gate or a retrigger wakes it).
template <EngineVoiceType V>
bool voice_done(const EngineVoice<V>& ev) noexcept {
  return ev.quiet >= kQuietSpan && !ev.gate && !ev.retrigger;
}

// Counts one rendered sample `y` towards the quiet span: released and below
// kQuietLevel extends it, anything else ends it.
template <EngineVoiceType V>
void count_quiet(EngineVoice<V>& ev, double y) noexcept {
  if (!ev.gate && std::fabs(y) < kQuietLevel) {
    if (ev.quiet < kQuietSpan) ++ev.quiet;
  } else {
    ev.quiet = 0;
  }
}

// Sample i's key step: false, with the voice's outputs there at 0 and its
// quiet count kept, when the voice is done or broken and does not sound.
template <EngineVoiceType V>
[[gnu::always_inline]] inline bool sounds_at(EngineVoice<V>& ev, std::size_t i) noexcept {
  if (voice_done(ev)) {
    ev.out_left[i] = ev.out_right[i] = 0;
    return false;
  }
  if (!step_keys(ev)) {
    ev.out_left[i] = ev.out_right[i] = 0;
    count_quiet(ev, 0.0);
    return false;
  }
  return true;
}

// The drift's depth and the pitch's and the filter's shares of it, divided
// once for a chunk; a depth of 0 means no drift.
struct DriftScales {
  double depth = 0, pitch = 0, filter = 0;
};
inline DriftScales drift_scales(const VoiceRenderParams& p) noexcept {
  if (!(p.drift_depth > 0)) return {};
  return {p.drift_depth, p.pitch_drift / p.drift_depth, p.filter_drift / p.drift_depth};
}

// The envelope into the input's offsets for its value `e`; returns the
// sample gain of a volume envelope (1 otherwise).
inline double apply_envelope(VoiceInput& in, const VoiceEnvelope& envelope, double e) noexcept {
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

// Drift and envelope into the input's offsets; returns the sample gain of a
// volume envelope (1 otherwise).
inline double modulate(VoiceInput& in, VoiceCharacter& character, VoiceEnvelope& envelope,
                       bool envelope_gate, double rate_hz, const DriftScales& drift) noexcept {
  if (drift.depth > 0) {
    const DriftOutputs d = character.drift_tick(drift.depth, rate_hz);
    in.pitch_offset_1 = d.pitch[0] * drift.pitch;
    in.pitch_offset_2 = d.pitch[1] * drift.pitch;
    in.pitch_offset_3 = d.pitch[2] * drift.pitch;
    in.filter_offset = d.filter * drift.filter;
  }
  return apply_envelope(in, envelope, voice_envelope_value(envelope, envelope_gate));
}

// One voice's drift for a chunk, drawn at its start. The samples that tick
// the drift are a prefix of the chunk (a voice done or broken stays so to
// the chunk's end), so a voice that stops early puts its character back as
// that prefix alone would have left it.
class ChunkDrift {
 public:
  void begin(VoiceCharacter& character, std::size_t n, double rate_hz,
             const DriftScales& drift) noexcept {
    character_ = &character;
    drawn_ = 0;
    next_ = samples_.data();
    if (!(drift.depth > 0)) return;
    start_.emplace(character);
    rate_hz_ = rate_hz;
    drift_ = drift;
    character.drift_block(drift.depth, rate_hz, drift.pitch, drift.filter,
                          std::span<DriftSample>(samples_.data(), n));
    drawn_ = n;
  }

  // The next sample's offsets into the input (0 without drift).
  void next(VoiceInput& in) noexcept {
    if (drawn_ == 0) {
      in.pitch_offset_1 = in.pitch_offset_2 = in.pitch_offset_3 = in.filter_offset = 0;
      return;
    }
    const DriftSample& d = *next_++;
    in.pitch_offset_1 = d.offset[0];
    in.pitch_offset_2 = d.offset[1];
    in.pitch_offset_3 = d.offset[2];
    in.filter_offset = d.offset[DriftSample::kFilter];
  }

  // After the chunk: the character as the samples used would have left it.
  void finish() noexcept {
    const auto used = static_cast<std::size_t>(next_ - samples_.data());
    if (used == drawn_) return;
    *character_ = *start_;
    if (used > 0)
      character_->drift_block(drift_.depth, rate_hz_, drift_.pitch, drift_.filter,
                              std::span<DriftSample>(samples_.data(), used));
  }

 private:
  VoiceCharacter* character_ = nullptr;
  std::optional<VoiceCharacter> start_;  // the character before the draw
  double rate_hz_ = 0;
  DriftScales drift_;
  std::size_t drawn_ = 0;
  std::array<DriftSample, kChunkMax> samples_;
  const DriftSample* next_ = samples_.data();  // the next sample's offsets
};

// The envelope of one voice through a chunk: a value of 0 without a call
// while it rests with the gate it last had; nothing else touches it during
// a chunk, so a rest found at the chunk's start lasts until the gate moves.
class ChunkEnvelope {
 public:
  void begin(VoiceEnvelope& envelope) noexcept {
    envelope_ = &envelope;
    resting_ = voice_envelope_resting(envelope, envelope.gate);
  }

  // Whether it rests with the gate: the values are 0 and change nothing.
  bool resting_with(bool gate) const noexcept { return resting_ && gate == envelope_->gate; }

  // The sample's value with the gate, as voice_envelope_value gives it.
  double value(bool gate) noexcept {
    if (resting_with(gate)) return 0.0;
    resting_ = false;
    return voice_envelope_value(*envelope_, gate);
  }

 private:
  VoiceEnvelope* envelope_ = nullptr;
  bool resting_ = false;
};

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
  const detail::DriftScales drift = detail::drift_scales(params);
  double peak = 0;
  detail::ChunkDrift chunk_drift;
  chunk_drift.begin(ev.character, n, rate_hz, drift);
  detail::ChunkEnvelope envelope;
  envelope.begin(ev.envelope);
  // Built once; each sample sets every entry that the drift and the envelope
  // touch.
  VoiceInput in;
  // One sounding sample into the outputs; returns the voice's output. An
  // idle envelope adds nothing and gives a gain of 1.
  auto sound = [&](std::size_t i, bool envelope_gate, bool envelope_idle)
      __attribute__((always_inline)) {
    in.external_input = input ? input[i] : 0.0;
    chunk_drift.next(in);
    const double g = envelope_idle
                         ? 1.0
                         : detail::apply_envelope(in, ev.envelope, envelope.value(envelope_gate));
    double y = ev.voice->process(in);
    if (!std::isfinite(y)) {
      ev.broken = true;
      y = 0;
    }
    ev.out_left[i] = pan.left * g * y;
    ev.out_right[i] = g * y * pan.right;
    peak = std::max(peak, std::fabs(y));
    return y;
  };
  // A held key the voice already sounds, nothing pending: through the chunk
  // the key step does nothing but stop at a broken sample, the envelope's
  // gate stays high and the quiet count at 0. Resting so with an amount of
  // 0, the envelope is idle for the chunk.
  if (n > 0 && ev.gate && !ev.retrigger && !ev.broken && ev.sounding == ev.key) {
    ev.quiet = 0;
    // One loop for each, so that the sample's work does not test it.
    const auto held = [&](auto envelope_idle) __attribute__((always_inline)) {
      for (std::size_t i = 0; i < n; ++i) {
        if (ev.broken)
          ev.out_left[i] = ev.out_right[i] = 0;
        else
          sound(i, true, envelope_idle());
      }
    };
    if (envelope.resting_with(true) && ev.envelope.settings.amount == 0)
      held(std::true_type{});
    else
      held(std::false_type{});
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      if (detail::sounds_at(ev, i)) detail::count_quiet(ev, sound(i, ev.sounding != kNoKey, false));
    }
  }
  chunk_drift.finish();
  ev.peak = peak;
  return peak;
}

// Voices whose type renders several in lanes over a run of samples
// (Voice::Group: begin with the voices, process each sample, end).
template <class V>
concept LaneVoiceType = requires(typename V::Group& g, std::span<V* const> v,
                                 std::span<const VoiceInput> in, std::span<double> out) {
  { g.begin(v) }
  noexcept;
  { g.process(in, out) }
  noexcept;
  { g.end() }
  noexcept;
};

inline constexpr std::size_t kVoiceGroupMax = 4;

// render_voice_chunk for each of up to four voices, each getting exactly its
// own samples: with a lane voice type the circuit voices step side by side
// in one group over the chunk (their filters' state in vector lanes), begun
// anew when the set of sounding voices changes; otherwise one after another. The caller
// holds every voice's lock. [audio], [worker]
template <EngineVoiceType V>
void render_voice_group(std::span<EngineVoice<V>* const> group, std::size_t n, const double* input,
                        double rate_hz, const VoiceRenderParams& params) noexcept {
  if constexpr (!LaneVoiceType<V>) {
    for (EngineVoice<V>* ev : group) render_voice_chunk(*ev, n, input, rate_hz, params);
  } else {
    if (group.size() > kVoiceGroupMax) stop("render_voice_group: more than four voices");
    if (n > kChunkMax) stop("render_voice_chunk: more than 128 samples");
    const std::size_t count = group.size();
    std::array<detail::PanGains, kVoiceGroupMax> pan;
    std::array<double, kVoiceGroupMax> peak{};
    for (std::size_t v = 0; v < count; ++v) {
      pan[v] = detail::pan_gains(group[v]->character.pan(), params.stereo_spread);
    }
    const detail::DriftScales drift = detail::drift_scales(params);
    std::array<detail::ChunkDrift, kVoiceGroupMax> drifts;
    std::array<detail::ChunkEnvelope, kVoiceGroupMax> envelopes;
    for (std::size_t v = 0; v < count; ++v) {
      drifts[v].begin(group[v]->character, n, rate_hz, drift);
      envelopes[v].begin(group[v]->envelope);
    }
    std::array<V*, kVoiceGroupMax> voices;
    std::array<VoiceInput, kVoiceGroupMax> inputs;
    std::array<double, kVoiceGroupMax> gains, y;
    std::array<std::size_t, kVoiceGroupMax> which;
    typename V::Group lanes;
    std::array<std::size_t, kVoiceGroupMax> members;  // the group's voices, as `which`
    std::size_t member_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t sounding = 0;
      for (std::size_t v = 0; v < count; ++v) {
        EngineVoice<V>& ev = *group[v];
        if (!detail::sounds_at(ev, i)) continue;
        VoiceInput& in = inputs[sounding] = VoiceInput{};
        in.external_input = input ? input[i] : 0.0;
        drifts[v].next(in);
        gains[sounding] =
            detail::apply_envelope(in, ev.envelope, envelopes[v].value(ev.sounding != kNoKey));
        voices[sounding] = ev.voice.get();
        which[sounding++] = v;
      }
      if (sounding == 0) continue;  // every voice done or broken at this sample
      if (sounding != member_count ||
          !std::equal(which.begin(), which.begin() + sounding, members.begin())) {
        lanes.begin(std::span<V* const>(voices.data(), sounding));
        members = which;
        member_count = sounding;
      }
      lanes.process(std::span<const VoiceInput>(inputs.data(), sounding),
                    std::span<double>(y.data(), sounding));
      for (std::size_t k = 0; k < sounding; ++k) {
        const std::size_t v = which[k];
        EngineVoice<V>& ev = *group[v];
        double out = y[k];
        if (!std::isfinite(out)) {
          ev.broken = true;
          out = 0;
        }
        ev.out_left[i] = pan[v].left * gains[k] * out;
        ev.out_right[i] = gains[k] * out * pan[v].right;
        peak[v] = std::max(peak[v], std::fabs(out));
        detail::count_quiet(ev, out);
      }
    }
    lanes.end();
    for (std::size_t v = 0; v < count; ++v) {
      drifts[v].finish();
      group[v]->peak = peak[v];
    }
  }
}

// Try-locks the voices of list positions first .. first + count - 1
// (voice_of(slot) gives a slot's LockedEngineVoice) and renders those it
// gets in groups of up to four, in list order; marks them in rendered[]. A
// busy voice is skipped. [audio]
template <EngineVoiceType V, class VoiceOf>
void try_render_positions(VoiceOf&& voice_of, const std::size_t* listed, std::size_t first,
                          std::size_t count, std::size_t n, const double* input, double rate_hz,
                          const VoiceRenderParams& params, bool* rendered) noexcept {
  const std::size_t end = first + count;
  for (std::size_t k = first; k < end;) {
    std::array<typename LockedEngineVoice<V>::Guard, kVoiceGroupMax> locks;
    std::array<EngineVoice<V>*, kVoiceGroupMax> group;
    std::array<std::size_t, kVoiceGroupMax> position;
    std::size_t size = 0;
    for (; k < end && size < kVoiceGroupMax; ++k) {
      if (auto ev = voice_of(listed[k]).try_lock()) {
        group[size] = &*ev;
        position[size] = k;
        locks[size++] = std::move(ev);
      }
    }
    render_voice_group<V>(std::span<EngineVoice<V>* const>(group.data(), size), n, input, rate_hz,
                          params);
    for (std::size_t j = 0; j < size; ++j) rendered[position[j]] = true;
  }
}

}  // namespace korvel
