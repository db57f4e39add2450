#include "korvel/fx/cuts.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "korvel-core/circuit/dispatch.hpp"
#include "korvel-core/circuit/stop.hpp"
#include "korvel-core/circuit/text.hpp"

namespace korvel {
namespace {

// Butterworth sections: order N has the Qs 1 / (2 cos((2k - 1) pi / (2N))),
// k = 1..N/2, in increasing order.
struct SlopeOption {
  std::size_t sections;
  std::array<double, kCutMaxSections> q;
};

constexpr std::size_t kOrders[kCutSlopeCount] = {2, 4, 6, 8, 16};

std::array<SlopeOption, kCutSlopeCount> make_slope_options() {
  const auto& orders = kOrders;
  std::array<SlopeOption, kCutSlopeCount> options{};
  for (std::size_t o = 0; o < kCutSlopeCount; ++o) {
    const std::size_t n = orders[o];
    options[o].sections = n / 2;
    for (std::size_t k = 1; k <= n / 2; ++k) {
      options[o].q[k - 1] = 1.0 / (2.0 * std::cos((2.0 * k - 1.0) * std::numbers::pi / (2.0 * n)));
    }
    std::sort(options[o].q.begin(), options[o].q.begin() + n / 2);
  }
  return options;
}

const std::array<SlopeOption, kCutSlopeCount>& slope_options() {
  static const auto options = make_slope_options();
  return options;
}

}  // namespace

void CutFilter::design(double frequency_hz, double sample_rate) noexcept {
  const double f = std::min(frequency_hz, 0.45 * sample_rate);
  const double w0 = 2.0 * std::numbers::pi * f / sample_rate;
  const double cos_w0 = std::cos(w0);
  const double sin_w0 = std::sin(w0);
  const auto& options = slope_options();
  for (std::size_t o = 0; o < kCutSlopeCount; ++o) {
    for (std::size_t k = 0; k < options[o].sections; ++k) {
      const double alpha = sin_w0 / (2.0 * options[o].q[k]);
      const double a0 = 1.0 + alpha;
      Biquad& c = coefficients_[o][k];
      c.a1 = -2.0 * cos_w0 / a0;
      c.a2 = (1.0 - alpha) / a0;
      if (kind_ == Kind::kLowCut) {
        c.b0 = (1.0 + cos_w0) / 2.0 / a0;
        c.b1 = -(1.0 + cos_w0) / a0;
      } else {
        c.b0 = (1.0 - cos_w0) / 2.0 / a0;
        c.b1 = (1.0 - cos_w0) / a0;
      }
      c.b2 = c.b0;
    }
  }
}

void CutFilter::select(std::size_t slope) {
  if (slope >= kCutSlopeCount) stop(format("cut slope option {} out of range 0..4", slope));
  for (std::size_t o = 0; o < kCutSlopeCount; ++o) weights_[o] = o == slope ? 1.0 : 0.0;
}

void CutFilter::ramp_weights(std::size_t slope, double w) noexcept {
  for (std::size_t o = 0; o < kCutSlopeCount; ++o)
    weights_[o] += ((o == slope ? 1.0 : 0.0) - weights_[o]) * w;
}

KORVEL_HOT StereoLanes CutFilter::process(StereoLanes x, double amount) noexcept {
  StereoLanes sum{};
  for (std::size_t o = 0; o < kCutSlopeCount; ++o) {
    StereoLanes u = x;
    for (std::size_t k = 0; k < kOrders[o] / 2; ++k)
      u = biquad_step(coefficients_[o][k], states_[o][k], u);
    sum += weights_[o] * u;
  }
  if (amount == 0.0) return x;
  return x + (sum - x) * amount;
}

}  // namespace korvel
