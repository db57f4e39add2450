// The chorus: each channel's own delay line read at two taps swept by sine
// LFOs around 12 ms and 19 ms (the second LFO 1.66 times as fast); the output
// is one tap or both scaled by 0.70710678. The right LFO lags by up to half a
// cycle (width).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "korvel-core/base/numeric.hpp"
#include "korvel/fx/fast_trig.hpp"
#include "korvel/fx/line_bank.hpp"
#include "korvel/fx/settings.hpp"

namespace korvel {

class Chorus {
 public:
  // Lines of 60 ms + 4 cells. Allocates. [main]
  void prepare(double sample_rate);
  // Takes the mode from `target`, rate, depth and width from `current`; the
  // chain calls it whenever its settings move. [audio]
  void take(const FxSettings& current, const FxSettings& target, double sample_rate) noexcept;
  // One step with the controls taken last; the lines take the input scaled
  // by input_gain (the slot's fade-in, 1 when steady). Inline: it runs
  // inside the chain's step. [audio]
  Stereo process(Stereo run, double input_gain) noexcept;
  // The same after taking the controls. [audio]
  Stereo process(Stereo run, const FxSettings& current, const FxSettings& target,
                 double sample_rate, double input_gain) noexcept {
    take(current, target, sample_rate);
    return process(run, input_gain);
  }
  // Empties both lines; the LFO phase runs on. [audio]
  void clear() noexcept { lines_.clear(); }

 private:
  using FourLanes = double __attribute__((vector_size(32)));
  using FourQuadrants = std::int64_t __attribute__((vector_size(32)));

  LineBank<2> lines_;  // left, right
  // Cycles, 0..600: 600 x 1.66 = 996 whole cycles of the second LFO, so both
  // taps stay continuous when the phase wraps.
  double phase_ = 0.0;

  // The controls taken last.
  unsigned mode_ = 0;
  double depth_s_ = 0.0;  // s
  double width_ = 0.0;
  double sample_rate_ = 48000.0;
  double phase_step_ = 0.0;  // cycles per sample
};

// ---------------------------------------------------------------------------
// Inline definitions

[[gnu::always_inline]] inline Stereo Chorus::process(Stereo run, double input_gain) noexcept {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  const unsigned mode = mode_;
  const double depth_s = depth_s_;
  const double width = width_;
  const double sample_rate = sample_rate_;
  // Both taps of both channels in four lanes: left and right first tap, then
  // left and right second tap.
  const StereoLanes p = phase_ + StereoLanes{0.0, width * 0.5};
  const FourLanes angle = two_pi * FourLanes{p[0], p[1], 1.66 * p[0] + 0.25, 1.66 * p[1] + 0.25};
  FourLanes sine, cosine;
  detail::sincos_lanes<FourLanes, FourQuadrants>(angle, sine, cosine);
  const FourLanes centre = {0.012, 0.012, 0.019, 0.019};
  FourLanes tap;
  lines_.read((centre + depth_s * sine) * sample_rate, tap);
  lines_.write(StereoLanes{run.left, run.right} * input_gain);
  double outputs[2];
  for (std::size_t c = 0; c < 2; ++c) {
    switch (mode) {
      case 1:
        outputs[c] = tap[2 + c];
        break;
      case 2:
        outputs[c] = (tap[c] + tap[2 + c]) * 0.70710678;
        break;
      default:
        outputs[c] = tap[c];
        break;
    }
  }
  // The phase stays in 0..600 with one subtraction, exact there (as is fmod's
  // remainder); a step out of that range takes the remainder.
  double phase = phase_ + phase_step_;
  if (phase >= 600.0 && phase < 1200.0) {
    phase -= 600.0;
  } else if (!(phase >= 0.0 && phase < 600.0)) {
    phase = std::fmod(phase, 600.0);
    if (phase < 0.0) phase += 600.0;
  }
  phase_ = phase;
  return Stereo{outputs[0], outputs[1]};
}

}  // namespace korvel
