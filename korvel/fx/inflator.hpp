// The inflator: an arctangent loudness curve normalised so that full scale
// stays full scale, on the whole signal or on three bands split at 250 Hz and
// 3500 Hz, with an optional clip at full scale. The curve is anti-aliased by
// its first antiderivative.
#pragma once

#include <array>

#include "korvel-core/circuit/numeric.hpp"
#include "korvel/fx/settings.hpp"

namespace korvel {

class Inflator {
 public:
  // Levels and the curve from `current`; clip and split from `target`. [audio]
  Stereo process(Stereo run, const FxSettings& current, const FxSettings& target,
                 double sample_rate) noexcept;
  void clear() noexcept {
    history_ = {};
    split_ = {};
    integral_valid_ = {};
  }

 private:
  struct Curve {
    double k = 0.0;
    double norm = 0.0;
  };
  struct Split {
    double c1 = 0.0;  // 250 Hz one-pole coefficient
    double c2 = 0.0;  // 3500 Hz
  };
  // Per channel: full or low band, middle band, high band.
  std::array<std::array<double, 3>, 2> history_{};
  // The antiderivative at each history value when it was taken with the
  // curve's present k (it is the next step's start value).
  std::array<std::array<double, 3>, 2> integral_{};
  std::array<std::array<bool, 3>, 2> integral_valid_{};
  double integral_k_ = 0.0;
  // Per channel: the 250 Hz and the 3500 Hz low-pass states.
  std::array<std::array<double, 2>, 2> split_{};
  OneEntryCache<double> input_gain_;
  OneEntryCache<double> output_gain_;
  OneEntryCache<Curve> curve_;
  OneEntryCache<Split> split_coefficients_;
};

}  // namespace korvel
