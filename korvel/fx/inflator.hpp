// The inflator: an arctangent loudness curve normalised so that full scale
// stays full scale, on the whole signal or on three bands split at 250 Hz and
// 3500 Hz, with an optional clip at full scale. The curve is anti-aliased by
// its first antiderivative.
#pragma once

#include <array>
#include <cmath>

#include "korvel-core/base/numeric.hpp"
#include "korvel/fx/cuts.hpp"
#include "korvel/fx/fast_math.hpp"
#include "korvel/fx/settings.hpp"

namespace korvel {

class Inflator {
 public:
  // Takes the levels and the curve from `current`, clip and split from
  // `target`; the chain calls it whenever its settings move. [audio]
  void take(const FxSettings& current, const FxSettings& target, double sample_rate) noexcept;
  // One step with the controls taken last. Inline: it runs inside the
  // chain's step. [audio]
  Stereo process(Stereo run) noexcept;
  // The same after taking the controls. [audio]
  Stereo process(Stereo run, const FxSettings& current, const FxSettings& target,
                 double sample_rate) noexcept {
    take(current, target, sample_rate);
    return process(run);
  }
  void clear() noexcept {
    history_ = {};
    split_ = {};
    integral_valid_ = {};
  }

  // Lanes of two doubles, one per channel.
  using Lanes = double __attribute__((vector_size(16)));
  using Mask = decltype(Lanes{} < Lanes{});

 private:
  struct Curve {
    double k = 0.0;
    double norm = 0.0;
  };
  struct Split {
    double c1 = 0.0;  // 250 Hz one-pole coefficient
    double c2 = 0.0;  // 3500 Hz
  };
  // Per band (full or low, middle, high), both channels: the last input, the
  // antiderivative there while it is valid for the curve's present k (it is
  // the next step's start value) and whether it is (all bits set).
  std::array<Lanes, 3> history_{};
  std::array<Lanes, 3> integral_{};
  std::array<Mask, 3> integral_valid_{};
  double integral_k_ = 0.0;
  // The 250 Hz and the 3500 Hz low-pass states, both channels.
  std::array<Lanes, 2> split_{};
  OneEntryCache<double> input_gain_;
  OneEntryCache<double> output_gain_;
  OneEntryCache<Curve> curve_;
  OneEntryCache<Split> split_coefficients_;

  // The controls taken last.
  double gain_in_ = 1.0;
  double gain_out_ = 1.0;
  Curve curve_taken_{};
  Split split_taken_{};
  double amount_ = 0.0;
  bool clip_ = false;
  bool split_bands_ = false;
};

// ---------------------------------------------------------------------------
// Inline definitions

namespace detail {

// F(u) = u atan(k u) - ln(1 + (k u)^2) / (2k), an antiderivative of atan(k u),
// on both channels.
[[gnu::always_inline]] inline Inflator::Lanes inflator_antiderivative(Inflator::Lanes u,
                                                                      double k) noexcept {
  const Inflator::Lanes ku = k * u;
  return u * fast_atan(ku) - fast_log1p(ku * ku) / (2.0 * k);
}

[[gnu::always_inline]] inline bool any_lane(Inflator::Mask m) noexcept {
  return (m[0] | m[1]) != 0;
}

}  // namespace detail

[[gnu::always_inline]] inline Stereo Inflator::process(Stereo run) noexcept {
  const double gi = gain_in_;
  const double go = gain_out_;
  const Curve curve = curve_taken_;
  const Split split_c = split_taken_;
  const double amount = amount_;
  // Both channels in two lanes.
  const Lanes x = Lanes{run.left, run.right} * gi;
  split_[0] += (x - split_[0]) * split_c.c1;
  split_[1] += (x - split_[1]) * split_c.c2;
  // The shaper f(u) = atan(k u) / atan(k) over the step from the history
  // value to b: the difference of F over the step, or f at the midpoint of
  // a step too short for it (below 1e-5). F at b is kept for the next step.
  const auto band = [&](Lanes b, std::size_t i) __attribute__((always_inline)) {
    const Lanes h = history_[i];
    const Lanes d = b - h;
    const Mask short_step = d < 1e-5 && d > -1e-5;
    const Lanes fb = detail::inflator_antiderivative(b, curve.k);
    Lanes fh = integral_[i];
    if (!(integral_valid_[i][0] && integral_valid_[i][1])) {
      fh = integral_valid_[i] ? fh : detail::inflator_antiderivative(h, curve.k);
    }
    Lanes shaped = (fb - fh) / (d * curve.norm);
    if (detail::any_lane(short_step)) {
      const Lanes midpoint = fast_atan(curve.k * (b + h) / 2.0) / curve.norm;
      shaped = short_step ? midpoint : shaped;
    }
    integral_[i] = fb;
    integral_valid_[i] = ~short_step;
    history_[i] = b;
    return b + amount * (shaped - b);
  };
  Lanes sum;
  if (split_bands_) {
    sum = band(split_[0], 0) + band(split_[1] - split_[0], 1) + band(x - split_[1], 2);
  } else {
    sum = band(x, 0);
  }
  if (clip_) {
    // clamp_nan(sum, -1, 1): a NaN gives -1.
    const Lanes raised = sum > -1.0 ? sum : Lanes{} - 1.0;
    sum = raised < 1.0 ? raised : Lanes{} + 1.0;
  }
  const Lanes out = sum * go;
  return Stereo{out[0], out[1]};
}

}  // namespace korvel
