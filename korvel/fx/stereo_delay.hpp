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
#include <cstddef>

#include "korvel/fx/cuts.hpp"
#include "korvel/fx/delay_line.hpp"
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
  // when steady); the feedback and the dry path are not scaled. [audio]
  Stereo process(Stereo in, double input_gain = 1.0) noexcept;
  // Empties the lines, filters, LFOs and the duck follower; ramps and times
  // stay. [audio]
  void clear() noexcept;

  // The smallest rate the echo lines are sized for, Hz.
  static constexpr double kMinLineRate = 8000.0;

 private:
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

}  // namespace korvel
