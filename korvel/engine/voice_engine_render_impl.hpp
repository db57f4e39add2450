// BasicVoiceEngine: the block render (chunked or per sample), the start and
// stop ramp, ending an all-sound-off, gathering and mixing the voices, and
// the meters.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>

#include "korvel/engine/render_chunk.hpp"
#include "korvel/engine/sample_blocks.hpp"
#include "korvel/engine/voice_engine.hpp"

namespace korvel {

namespace detail {
inline double finite_or_zero(double x) {
  return std::isfinite(x) ? x : 0.0;
}
}  // namespace detail

template <EngineVoiceType V>
VoiceRenderParams BasicVoiceEngine<V>::render_params() const noexcept {
  VoiceRenderParams p;
  p.filter_drift = 2 * settings_.drift_spread;
  p.pitch_drift = settings_.normalize_level ? 0 : 0.75 + 2 * settings_.drift_spread;
  if (forced_drift_) p.pitch_drift = *forced_drift_;
  p.drift_depth = p.filter_drift > p.pitch_drift ? p.filter_drift : p.pitch_drift;
  p.stereo_spread = settings_.stereo_spread;
  return p;
}

template <EngineVoiceType V>
bool BasicVoiceEngine<V>::move_ramp() noexcept {
  if (stopping_) {
    ramp_ = std::max(ramp_ - ramp_down_step_, 0.0);
    if (ramp_ == 0) ++silent_samples_;
  } else if (settings_.running) {
    ramp_ = std::min(ramp_ + ramp_up_step_, 1.0);
  } else {
    ramp_ = std::max(ramp_ - ramp_up_step_, 0.0);
  }
  return true;
}

// Samples (1..limit) after which the ramp, falling by `step`, reaches 0;
// found by repeating the subtraction, so rounding matches the render.
template <EngineVoiceType V>
std::size_t BasicVoiceEngine<V>::samples_until_silent(std::size_t limit,
                                                      double step) const noexcept {
  double r = ramp_;
  std::size_t k = 0;
  while (k < limit) {
    ++k;
    r = std::max(r - step, 0.0);
    if (r == 0) break;
  }
  return k;
}

template <EngineVoiceType V>
void BasicVoiceEngine<V>::render_block(std::span<const float> input, std::span<float> left,
                                       std::span<float> right) noexcept {
  platform::AudioThreadScope audio;
  const std::size_t total = std::min(left.size(), right.size());
  if (!settings_.polyphonic || resamplers_ || slots_.empty()) {
    for (std::size_t i = 0; i < total; ++i) {
      const float x = i < input.size() && std::isfinite(input[i]) ? input[i] : 0.0f;
      std::tie(left[i], right[i]) = render_sample_resampled(x);
    }
    return;
  }
  const VoiceRenderParams params = render_params();
  // Each chunk writes what it reads of these first.
  std::array<double, kChunkMax> in, mix_left, mix_right;
  std::size_t pos = 0;
  while (pos < total) {
    finish_stop();
    const std::size_t c = std::min<std::size_t>(total - pos, kChunkMax);
    std::size_t n = c, r = c;
    if (stopping_ && ramp_ > 0) {
      n = r = samples_until_silent(c, ramp_down_step_);
    } else if (!stopping_ && !settings_.running) {
      r = ramp_ > 0 ? samples_until_silent(c, ramp_up_step_) : 0;
    }
    const std::size_t given = pos < input.size() ? std::min(r, input.size() - pos) : 0;
    for (std::size_t i = 0; i < given; ++i) in[i] = detail::finite_or_zero(input[pos + i]);
    std::fill_n(in.begin() + given, r - given, 0.0);
    std::fill_n(mix_left.begin(), r, 0.0);
    std::fill_n(mix_right.begin(), r, 0.0);
    if (env_.on_chunk) env_.on_chunk(n);
    if (r > 0)
      render_voices(r, in.data(), sample_rate_, params, true, mix_left.data(), mix_right.data());
    if (!stopping_ && settings_.running && ramp_ == 1.0 && ramp_ + ramp_up_step_ >= 1.0) {
      // Fully up and staying there: the ramp's factor of exactly 1 leaves
      // the products as they are.
      detail::scaled_mix_to_float(mix_left.data(), mix_right.data(), level_, n, &left[pos],
                                  &right[pos]);
      pos += n;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      float l = 0, rr = 0;
      if (i < r) {
        move_ramp();
        l = static_cast<float>(mix_left[i] * level_ * ramp_);
        rr = static_cast<float>(mix_right[i] * level_ * ramp_);
        if (!std::isfinite(l) || !std::isfinite(rr)) l = rr = 0;
      }
      left[pos + i] = l;
      right[pos + i] = rr;
    }
    pos += n;
  }
}

template <EngineVoiceType V>
void BasicVoiceEngine<V>::finish_stop() noexcept {
  if (!stopping_ || ramp_ > 0) return;
  bool failed = false;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (!s.stop_pending) continue;
    if (settings_.polyphonic && s.gate) {
      s.stop_pending = false;  // a note started since
      continue;
    }
    bool swapped = false;
    if (auto ev = s.voice->try_lock()) swapped = swap_rebuilt_voice(i, *ev);
    if (!swapped) {
      failed = true;
      continue;
    }
    s.stop_pending = false;
    if (settings_.polyphonic) s.active = false;
  }
  if (!failed || static_cast<double>(silent_samples_) >= 0.1 * sample_rate_) {
    stopping_ = false;
    for (Slot& s : slots_) s.stop_pending = false;
  }
}

// Slots that are not rendered but still owe their voice a delivery (queued
// key events, a deferred release) get it here, so no key stays held.
template <EngineVoiceType V>
void BasicVoiceEngine<V>::flush_idle_slots(std::size_t first) noexcept {
  for (std::size_t i = first; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (s.active && settings_.polyphonic) continue;
    if (s.pending.empty() && !s.release_deferred) continue;
    if (auto ev = s.voice->try_lock()) flush_voice_events(i, *ev);
  }
}

template <EngineVoiceType V>
void BasicVoiceEngine<V>::render_voices(std::size_t n, const double* input, double rate_hz,
                                        const VoiceRenderParams& params, bool allow_pool,
                                        double* mix_left, double* mix_right) noexcept {
  std::array<std::size_t, kSlotCount> listed{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < slots_.size() && count < kSlotCount; ++i) {
    Slot& s = slots_[i];
    if (!s.active) continue;
    if (auto ev = s.voice->try_lock()) {
      flush_voice_events(i, *ev);
      ev->gate = s.gate;
      ev->key = s.key;
      ev->retrigger |= s.retrigger;
      listed[count++] = i;
    }
  }
  flush_idle_slots(0);

  std::array<bool, kSlotCount> finished{};
  if (allow_pool && pool_ && count >= 2 && n >= 8) {
    pool_->dispatch(listed.data(), count, n, input, rate_hz, params, deadline_, finished.data());
  } else if (count == 1) {
    // A voice alone renders through its own per-sample routine, which gives
    // the bits of a lane and skips the lane calls' set-up.
    if (auto ev = slots_[listed[0]].voice->try_lock()) {
      render_voice_chunk(*ev, n, input, rate_hz, params);
      finished[0] = true;
    }
  } else {
    try_render_positions<V>(
        [this](std::size_t slot) -> LockedEngineVoice<V>& { return *slots_[slot].voice; },
        listed.data(), 0, count, n, input, rate_hz, params, finished.data());
  }

  // A released slot is freed right after the chunk in which its voice became
  // done (kQuietSpan quiet samples, counted by the voice wherever it was
  // rendered), before the next event: so the sample where a tail ends, and
  // which slot a later note finds free, do not depend on the host's blocks.
  // A voice that was busy or missed the deadline keeps its slot.
  for (std::size_t k = 0; k < count; ++k) {
    Slot& s = slots_[listed[k]];
    s.retrigger = false;
    if (!finished[k]) {
      s.gate_delivered |= s.gate;
      continue;
    }
    s.gate_delivered = s.gate;
    auto ev = s.voice->try_lock();
    if (!ev) continue;
    detail::add_block(mix_left, ev->out_left.data(), n);
    detail::add_block(mix_right, ev->out_right.data(), n);
    s.broken = ev->broken;
    s.rendered = true;
    const bool settled = !s.gate && !s.release_deferred && s.pending.empty();
    if (settled && detail::voice_done(*ev)) s.active = false;
  }
}

template <EngineVoiceType V>
std::pair<float, float> BasicVoiceEngine<V>::render_sample_resampled(float x) noexcept {
  finish_stop();
  if ((!settings_.running && ramp_ == 0) || slots_.empty()) return {0.0f, 0.0f};
  double l = 0, r = 0;
  if (!resamplers_) {
    std::tie(l, r) = render_sample(x, sample_rate_);
  } else {
    std::array<double, 8> up{};
    resamplers_->up.process(x, std::span<double>(up.data(), oversampling_));
    const double rate = voice_rate();
    for (std::size_t k = 0; k < oversampling_; ++k) {
      const auto [vl, vr] = render_sample(up[k], rate);
      if (auto out = resamplers_->left.push(vl)) l = *out;
      if (auto out = resamplers_->right.push(vr)) r = *out;
    }
  }
  move_ramp();
  const float fl = static_cast<float>(ramp_ * (level_ * l));
  const float fr = static_cast<float>(ramp_ * (level_ * r));
  if (!std::isfinite(fl) || !std::isfinite(fr)) {
    if (resamplers_) {
      resamplers_->up.reset();
      resamplers_->left.reset();
      resamplers_->right.reset();
    }
    return {0.0f, 0.0f};
  }
  return {fl, fr};
}

template <EngineVoiceType V>
std::pair<double, double> BasicVoiceEngine<V>::render_sample(double x, double rate_hz) noexcept {
  const VoiceRenderParams params = render_params();
  if (!settings_.polyphonic) return render_mono_sample(x, rate_hz, params);
  double l = 0, r = 0;
  render_voices(1, &x, rate_hz, params, false, &l, &r);
  return {l, r};
}

template <EngineVoiceType V>
std::pair<double, double> BasicVoiceEngine<V>::render_mono_sample(
    double x, double rate_hz, const VoiceRenderParams& params) noexcept {
  flush_idle_slots(1);
  Slot& s = slots_[0];
  auto ev = s.voice->try_lock();
  if (!ev) return {0, 0};
  flush_voice_events(0, *ev);
  s.rendered = true;
  s.gate_delivered = false;  // the voice's key list follows the events directly
  if (ev->broken) return {0, 0};
  VoiceInput in;
  in.external_input = x;
  const bool any_held = std::find(held_.begin(), held_.end(), true) != held_.end();
  const double g = detail::modulate(in, ev->character, ev->envelope, any_held, rate_hz,
                                    detail::drift_scales(params));
  const double y = g * ev->voice->process(in);
  if (!std::isfinite(y)) {
    ev->broken = true;
    s.broken = true;
    return {0, 0};
  }
  const detail::PanGains pan = detail::pan_gains(ev->character.pan(), params.stereo_spread);
  return {y * pan.left, y * pan.right};
}

template <EngineVoiceType V>
float BasicVoiceEngine<V>::peak_level(std::size_t block_samples) noexcept {
  platform::AudioThreadScope audio;
  double m = 0;
  const bool mono = !settings_.polyphonic;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (auto ev = s.voice->try_lock()) {
      double& meter = ev->voice->meter_peak();
      m = nan_max(m, meter);
      meter = 0;
    }
    // Polyphonic slots are freed where their voices are rendered
    // (render_voices). In a monophonic mode the slots left over from a
    // polyphonic one go as soon as their voices have let go: slot 0 once it
    // was rendered, the others (never rendered) at once. No output depends
    // on them until a polyphonic mode comes back.
    const bool settled = !s.gate_delivered && !s.release_deferred && s.pending.empty();
    if (mono && s.active && !s.gate && settled && (s.rendered || i > 0)) s.active = false;
    s.rendered = false;
  }
  float d =
      std::exp(-static_cast<float>(block_samples) / (0.05f * static_cast<float>(sample_rate_)));
  if (!std::isfinite(d)) d = 0;
  const float decayed = d * voice_meter_;
  const float fresh = static_cast<float>(clamp01(m));
  voice_meter_ = fresh > decayed ? fresh : decayed;
  return voice_meter_;
}

}  // namespace korvel
