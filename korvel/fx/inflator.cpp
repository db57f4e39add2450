/*
 * Turns the inflator's settings into what process() reads at each step: linear gains from
 * decibels, the curve with its normaliser, the band-split coefficients and the switches.
 */
#include "korvel/fx/inflator.hpp"

#include <cmath>

namespace korvel {

void Inflator::take(const FxSettings& current, const FxSettings& target,
                    double sample_rate) noexcept {
  gain_in_ =
      input_gain_.get(current[kFxInflInput], [](double db) { return std::pow(10.0, db / 20.0); });
  gain_out_ =
      output_gain_.get(current[kFxInflOutput], [](double db) { return std::pow(10.0, db / 20.0); });
  curve_taken_ = curve_.get(current[kFxInflCurve], [](double c) {
    // c = 0 gives k = 0.75; k must stay above zero because process() divides by atan(k) and by 2k.
    const double k = 0.75 * std::pow(10.0, 0.8 * c);  // 0.119 .. 4.73
    return Curve{k, std::atan(k)};
  });
  split_taken_ = split_coefficients_.get(sample_rate, [](double sr) {
    return Split{one_pole_coefficient(250.0, sr), one_pole_coefficient(3500.0, sr)};
  });
  amount_ = current[kFxInflAmount];
  // The kept antiderivatives hold for the k they were taken with.
  if (bits_of(curve_taken_.k) != bits_of(integral_k_)) {
    // Makes process() recompute F at the history value with the new k.
    integral_valid_ = {};
    integral_k_ = curve_taken_.k;
  }
  clip_ = target[kFxInflClip] > 0.5;
  split_bands_ = target[kFxInflSplit] > 0.5;
}

}  // namespace korvel
