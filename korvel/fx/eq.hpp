// The tilt equaliser: a pair of opposite shelves around a pivot, a bass shelf
// at 300 Hz, low and high cuts with five slopes, a saturator and an output
// gain, with an analog mode of faint noise and small random gain offsets.
// Parameter changes ramp linearly over 20 ms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "korvel-core/base/numeric.hpp"
#include "korvel/fx/cuts.hpp"
#include "korvel/fx/settings.hpp"

namespace korvel {

struct EqSettings {
  double tilt = 0.0;              // dB: the high shelf's gain, the low shelf's negated
  double pivot = 900.0;           // Hz
  double bass = 0.0;              // dB
  double q = 0.7071067811865476;  // of both tilt shelves
  double bass_q = 0.7071067811865476;
  double low = 20.0;          // Hz, low cut; 20 bypasses it
  double high = 22000.0;      // Hz, high cut; 22000 bypasses it
  double output = 0.0;        // dB
  double analog = 0.0;        // above 0.5: drift offsets drawn; above 0: noise
  double saturation = 0.0;    // 0..1
  std::size_t low_slope = 0;  // 0..4: 12, 24, 36, 48, 96 dB/octave
  std::size_t high_slope = 0;

  // Every field compared as a number: a NaN field never equals.
  bool operator==(const EqSettings&) const = default;
};

// The EQ's record from a snapshot (the chain mixes the EQ itself); the slopes
// are capped at 4. [any]
EqSettings eq_settings_from(const FxSettings& settings);

class TiltEq {
 public:
  TiltEq(std::uint64_t seed_left, std::uint64_t seed_right);

  // Jumps to `settings` at `sample_rate` and clears every state (the drift
  // generators keep theirs). Stops on a slope above 4. [main] [audio]
  void reset(double sample_rate, const EqSettings& settings);
  // A changed record starts a 20 ms ramp from the values reached. [audio]
  void update_params(const EqSettings& settings) noexcept;
  // Both channels, each a float value held in a double; the output is rounded
  // to float the same way. Inline: it runs inside the chain's step. [audio]
  StereoLanes process(StereoLanes in) noexcept;
  // [audio]
  StereoFloat process(StereoFloat in) noexcept {
    const StereoLanes y = process(StereoLanes{in.left, in.right});
    return StereoFloat{static_cast<float>(y[0]), static_cast<float>(y[1])};
  }

 private:
  void design() noexcept;
  void drift_step(const EqSettings& incoming) noexcept;
  double draw(std::size_t channel) noexcept;  // advances the channel's generator; 0..1
  StereoLanes noise() noexcept;               // the analog mode's noise, both channels
  // One ramp step toward target_ (redesigning every 8th step and at the end).
  void ramp_step() noexcept;
  void take_amounts() noexcept;  // the cuts' amounts from current_
  // The saturator over the step from h to u, by the antiderivative of its
  // curve (or the curve at the midpoint of a short step).
  double saturation_curve(double u, double h) const noexcept;

  double sample_rate_ = 48000.0;
  // The low, high and bass shelves, both channels side by side (each
  // channel's coefficients in its lane).
  struct StereoBiquad {
    StereoLanes a1{}, a2{}, b0{}, b1{}, b2{};
  };
  std::array<StereoBiquadState, 3> shelf_states_{};
  std::array<StereoBiquad, 3> shelf_coefficients_{};
  std::array<std::uint64_t, 2> drift_rng_{};
  std::array<std::array<double, 3>, 2> drift_offsets_{};  // dB
  std::array<std::array<double, 3>, 2> drift_current_{};  // dB
  StereoLanes saturation_history_{};
  EqSettings current_{};
  EqSettings target_{};
  CutFilter low_cut_{CutFilter::Kind::kLowCut};
  CutFilter high_cut_{CutFilter::Kind::kHighCut};
  std::size_t ramp_remaining_ = 0;
  unsigned redesign_counter_ = 0;
  unsigned flush_countdown_ = kFlushInterval;  // steps until the shelves are flushed
  double output_gain_ = 1.0;
  // How far each cut is in the path (0 bypassed, 1 in), from current_.
  double low_amount_ = 0.0;
  double high_amount_ = 0.0;
};

// ---------------------------------------------------------------------------
// Inline definitions

inline double TiltEq::draw(std::size_t channel) noexcept {
  constexpr std::uint64_t kRngMask = (std::uint64_t{1} << 48) - 1;
  std::uint64_t& state = drift_rng_[channel];
  state = (state * 0x5DEECE66DULL + 11) & kRngMask;
  return static_cast<double>(state >> 16) / 4294967296.0;
}

[[gnu::always_inline]] inline StereoLanes TiltEq::noise() noexcept {
  if (!(current_.analog > 0.0)) return StereoLanes{};
  const double left = draw(0);
  const double right = draw(1);
  return (StereoLanes{left, right} - 0.5) * 1e-5 * current_.analog;
}

[[gnu::always_inline]] inline StereoLanes TiltEq::process(StereoLanes x) noexcept {
  if (ramp_remaining_ > 0) ramp_step();
  redesign_counter_ = (redesign_counter_ + 1) % 8;

  // The shelves on both channels at once (each channel draws from its own
  // noise generator), then the cuts, then the saturation. Without the analog
  // mode's noise no zeros are added: that changes at most the sign of a zero
  // along the way, never the output.
  StereoLanes u = x;
  if (current_.analog > 0.0) {
    u += noise();
    for (std::size_t k = 0; k < 3; ++k) {
      biquad_lanes<false>(shelf_coefficients_[k], shelf_states_[k], u);
      u += noise();
    }
  } else {
    for (std::size_t k = 0; k < 3; ++k)
      biquad_lanes<false>(shelf_coefficients_[k], shelf_states_[k], u);
  }
  if (--flush_countdown_ == 0) {
    flush_countdown_ = kFlushInterval;
    for (StereoBiquadState& st : shelf_states_) flush_states(st);
  }
  u = low_cut_.process(u, low_amount_);
  u = high_cut_.process(u, high_amount_);
  const StereoLanes h = saturation_history_;
  saturation_history_ = u;
  if (current_.saturation != 0.0)
    u = StereoLanes{saturation_curve(u[0], h[0]), saturation_curve(u[1], h[1])};
  return round_to_float(x + (u * output_gain_ - x));
}

}  // namespace korvel
