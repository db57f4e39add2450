#include "korvel/fx/inflator.hpp"

#include "korvel-core/circuit/dispatch.hpp"
#include "korvel/fx/cuts.hpp"

#include <cmath>

namespace korvel {
namespace {

// F(u) = u atan(k u) - ln(1 + (k u)^2) / (2k), an antiderivative of atan(k u).
double antiderivative(double u, double k) noexcept {
  const double ku = k * u;
  return u * std::atan(ku) - std::log1p(ku * ku) / (2.0 * k);
}

}  // namespace

KORVEL_HOT Stereo Inflator::process(Stereo run, const FxSettings& current, const FxSettings& target,
                                    double sample_rate) noexcept {
  const double gi =
      input_gain_.get(current[kFxInflInput], [](double db) { return std::pow(10.0, db / 20.0); });
  const double go =
      output_gain_.get(current[kFxInflOutput], [](double db) { return std::pow(10.0, db / 20.0); });
  const Curve curve = curve_.get(current[kFxInflCurve], [](double c) {
    const double k = 0.75 * std::pow(10.0, 0.8 * c);  // 0.119 .. 4.73
    return Curve{k, std::atan(k)};
  });
  const Split split_c = split_coefficients_.get(sample_rate, [](double sr) {
    return Split{one_pole_coefficient(250.0, sr), one_pole_coefficient(3500.0, sr)};
  });
  const double amount = current[kFxInflAmount];
  if (bits_of(curve.k) != bits_of(integral_k_)) {
    integral_valid_ = {};
    integral_k_ = curve.k;
  }
  const bool clip = target[kFxInflClip] > 0.5;
  const bool split = target[kFxInflSplit] > 0.5;

  const double inputs[2] = {run.left, run.right};
  double outputs[2];
  for (std::size_t c = 0; c < 2; ++c) {
    const double x = inputs[c] * gi;
    auto& lp = split_[c];
    lp[0] += (x - lp[0]) * split_c.c1;
    lp[1] += (x - lp[1]) * split_c.c2;
    // The shaper f(u) = atan(k u) / atan(k) over the step from the history
    // value to b: the difference of F over the step, or f at the midpoint of
    // a step too short for it. F at b is kept for the next step.
    const auto band = [&](double b, std::size_t i) {
      const double h = history_[c][i];
      const double d = b - h;
      double shaped;
      if (std::fabs(d) < 1e-5) {
        shaped = std::atan(curve.k * (b + h) / 2.0) / curve.norm;
        integral_valid_[c][i] = false;
      } else {
        const double fb = antiderivative(b, curve.k);
        const double fh = integral_valid_[c][i] ? integral_[c][i] : antiderivative(h, curve.k);
        shaped = (fb - fh) / (d * curve.norm);
        integral_[c][i] = fb;
        integral_valid_[c][i] = true;
      }
      history_[c][i] = b;
      return b + amount * (shaped - b);
    };
    double sum;
    if (split) {
      sum = band(lp[0], 0) + band(lp[1] - lp[0], 1) + band(x - lp[1], 2);
    } else {
      sum = band(x, 0);
    }
    if (clip) sum = clamp_nan(sum, -1.0, 1.0);
    outputs[c] = sum * go;
  }
  return Stereo{outputs[0], outputs[1]};
}

}  // namespace korvel
