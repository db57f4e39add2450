// The inflator: an arctangent loudness curve normalised so that full scale
// stays full scale, on the whole signal or on three bands split at 250 Hz and
// 3500 Hz, with an optional clip at full scale. The curve is anti-aliased by
// its first antiderivative.
#pragma once

#include <array>

#include "korvel/fx/cuts.hpp"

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
};

}  // namespace korvel
