// The stereo delay: two echo lines of up to 8 s with times in seconds or tempo
// divisions, feedback up to 0.92 with optional tanh drive, a band-pass on the
// echoes, read-position modulation by an LFO and by wow and flutter, two
// all-pass diffusion stages, ducking by the input level and ping-pong. Time
// changes crossfade two read taps; the level fades in and out over 20 ms; while
// silent it passes its input untouched and it clears its tail before it sounds
// again.
//
// Lines are sized for at least 8000 Hz, but every time, rate and coefficient is
// computed at the rate the delay is called at, so echoes, tempo sync and LFOs
// stay true below 8000 Hz too.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "korvel/fx/cuts.hpp"
#include "korvel/fx/delay_line.hpp"
#include "korvel/fx/fast_trig.hpp"
#include "korvel/fx/line_bank.hpp"
#include "korvel/fx/settings.hpp"

namespace korvel {

// A linear glide that lands exactly on its target.
struct Ramp {
  double value = 0.0;
  double target = 0.0;
  double step = 0.0;
  std::size_t remaining = 0;

  void set_target(double t, std::size_t n) noexcept {
    target = t;
    remaining = n;
    step = (t - value) / static_cast<double>(n);
  }
  void jump(double v) noexcept {
    value = target = v;
    step = 0.0;
    remaining = 0;
  }
  bool idle() const noexcept { return remaining == 0; }
  void advance() noexcept {
    if (remaining == 0) return;
    value += step;
    if (--remaining == 0) value = target;
  }
};

// Echo times in samples for both channels at `sample_rate` and `tempo_bpm`:
// seconds or tempo divisions, link and clamping to 0.01..8 s applied. [any]
Stereo delay_times(const FxSettings& settings, double sample_rate, double tempo_bpm) noexcept;

class StereoDelay {
 public:
  // Sizes and clears the lines and jumps every ramp but the level to the
  // settings; the level then fades in over 20 ms. Allocates. [main]
  void prepare(double sample_rate, const FxSettings& settings, double tempo_bpm);
  // Once per block, from the chain's target snapshot. [audio]
  void update_params(const FxSettings& settings, double tempo_bpm) noexcept;
  // The echo lines take the input scaled by input_gain (the slot's fade-in, 1
  // when steady); the feedback and the dry path are not scaled. Inline: it
  // runs inside the chain's step. [audio]
  Stereo process(Stereo in, double input_gain = 1.0) noexcept;
  // Empties the lines, filters, LFOs and the duck follower; ramps and times
  // stay. [audio]
  void clear() noexcept;
  // Whether the delay is off and faded out, so that process passes its input
  // through untouched; the lines are then cleared before it sounds again.
  // [audio]
  bool bypassed() noexcept {
    if (!mix_ramp_.idle() || on_) return false;
    needs_clear_ = true;
    return true;
  }

  // The smallest rate the echo lines are sized for, Hz.
  static constexpr double kMinLineRate = 8000.0;

 private:
  using FourLanes = double __attribute__((vector_size(32)));

  LineBank<2> echo_lines_;  // left, right
  // Left first and second stage, right first and second stage.
  std::array<DelayLine, 4> diffusion_lines_;
  double sample_rate_ = 48000.0;  // the rate process runs at, Hz
  std::size_t ramp_length_ = 960;
  std::array<OnePoleBandPass, 2> filter_states_{};
  double low_coefficient_ = 0.0;
  double high_coefficient_ = 1.0;

  Ramp mix_ramp_, feedback_ramp_, width_ramp_, duck_ramp_, drive_ramp_, mod_depth_ramp_, wow_ramp_,
      diffusion_ramp_, mod_rate_ramp_;
  bool ramping_ = false;                // some ramp above has not arrived
  Ramp time_fade_;                      // 0 -> 1, from old_times_ to new_times_
  Stereo old_times_{24000.0, 24000.0};  // samples
  Stereo new_times_{24000.0, 24000.0};
  Stereo pending_times_{};
  bool pending_change_ = false;

  double mod_phase_ = 0.0;  // radians, 0..2 pi
  double wow_phase_ = 0.0;
  double flutter_phase_ = 0.0;
  double duck_envelope_ = 0.0;
  double duck_attack_ = 0.0;
  double duck_release_ = 0.0;
  bool on_ = false;
  bool ping_ = false;
  bool needs_clear_ = false;
};

// ---------------------------------------------------------------------------
// Inline definitions

namespace detail {

inline constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Keeps a phase in 0..2 pi.
inline double wrap_phase(double phase) noexcept {
  if (phase >= kTwoPi) phase = std::fmod(phase, kTwoPi);
  return phase < 0.0 ? phase + kTwoPi : phase;
}

}  // namespace detail

[[gnu::always_inline]] inline Stereo StereoDelay::process(Stereo in, double input_gain) noexcept {
  if (bypassed()) return in;
  if (needs_clear_) clear();

  if (!time_fade_.idle()) {
    time_fade_.advance();
  } else if (pending_change_) {
    pending_change_ = false;
    old_times_ = new_times_;
    new_times_ = pending_times_;
    time_fade_.value = 0.0;
    time_fade_.set_target(1.0, std::max<std::size_t>(ramp_length_, 1));
    time_fade_.advance();
  }
  const double a = time_fade_.value;

  if (ramping_) {
    ramping_ = false;
    for (Ramp* r : {&mix_ramp_, &feedback_ramp_, &width_ramp_, &duck_ramp_, &drive_ramp_,
                    &mod_depth_ramp_, &wow_ramp_, &diffusion_ramp_, &mod_rate_ramp_}) {
      r->advance();
      ramping_ = ramping_ || !r->idle();
    }
  }
  const double mix = mix_ramp_.value;
  const double feedback = feedback_ramp_.value;
  const double width = width_ramp_.value;
  const double duck = duck_ramp_.value;
  const double drive = drive_ramp_.value;
  const double mod_depth = mod_depth_ramp_.value;  // ms
  const double wow = wow_ramp_.value;
  const double diffusion = diffusion_ramp_.value;
  const double mod_rate = mod_rate_ramp_.value;  // Hz

  const double peak = std::max(std::fabs(in.left), std::fabs(in.right));
  duck_envelope_ =
      peak + (duck_envelope_ - peak) * (peak > duck_envelope_ ? duck_attack_ : duck_release_);

  // Read-position modulation in samples; the right channel's LFOs run ahead by
  // pi/2, 0.4 and 0.7 rad. The wow pair swings up to 2.18 ms. Without depth
  // and wow it is 0 and adds nothing to the times.
  StereoLanes old_t = {old_times_.left, old_times_.right};
  StereoLanes new_t = {new_times_.left, new_times_.right};
  if (mod_depth != 0.0 || wow != 0.0) {
    const double ms = sample_rate_ / 1000.0;
    const StereoLanes mod =
        (mod_depth * fast_sin(mod_phase_ + StereoLanes{0.0, std::numbers::pi / 2.0}) +
         wow * (2.0 * fast_sin(wow_phase_ + StereoLanes{0.0, 0.4}) +
                0.18 * fast_sin(flutter_phase_ + StereoLanes{0.0, 0.7}))) *
        ms;
    old_t += mod;
    new_t += mod;
  }
  // While no time change is fading, only the new taps sound.
  StereoLanes raw;
  if (a == 1.0) {
    echo_lines_.read(new_t, raw);
  } else {
    FourLanes taps;
    echo_lines_.read(FourLanes{old_t[0], old_t[1], new_t[0], new_t[1]}, taps);
    raw = (1.0 - a) * StereoLanes{taps[0], taps[1]} + a * StereoLanes{taps[2], taps[3]};
  }
  double echo[2];
  for (std::size_t c = 0; c < 2; ++c)
    echo[c] = filter_states_[c].process(raw[c], low_coefficient_, high_coefficient_);

  const double k = 1.0 + 24.0 * drive;
  const auto shape = [drive, k](double v) { return drive > 0.0 ? std::tanh(k * v) / k : v; };
  // Without ducking the gain is 1 exactly.
  const double duck_gain = duck == 0.0 ? 1.0 : 1.0 / (1.0 + 16.0 * duck * duck_envelope_);
  const StereoLanes feed =
      ping_ ? StereoLanes{(in.left + in.right) / 2.0 * input_gain +
                              feedback * shape(width * echo[1] + (1.0 - width) * echo[0]),
                          feedback * shape(width * echo[0] + (1.0 - width) * echo[1])}
            : StereoLanes{in.left * input_gain + feedback * shape(echo[0]),
                          in.right * input_gain + feedback * shape(echo[1])};
  echo_lines_.write(feed);
  // Two all-pass stages per channel, then the mix.
  const double dry[2] = {in.left, in.right};
  double outputs[2];
  for (std::size_t c = 0; c < 2; ++c) {
    DelayLine& first = diffusion_lines_[2 * c];
    DelayLine& second = diffusion_lines_[2 * c + 1];
    const double e = echo[c];
    const double q1 = first.oldest() - 0.55 * e;
    first.write(e + 0.55 * q1);
    const double q2 = second.oldest() - 0.55 * q1;
    second.write(q1 + 0.55 * q2);
    outputs[c] = dry[c] + mix * duck_gain * (e + diffusion * (q2 - e));
  }

  mod_phase_ = detail::wrap_phase(mod_phase_ + detail::kTwoPi * mod_rate / sample_rate_);
  wow_phase_ = detail::wrap_phase(wow_phase_ + detail::kTwoPi * 0.37 / sample_rate_);
  flutter_phase_ = detail::wrap_phase(flutter_phase_ + detail::kTwoPi * 7.13 / sample_rate_);
  return Stereo{outputs[0], outputs[1]};
}

}  // namespace korvel
