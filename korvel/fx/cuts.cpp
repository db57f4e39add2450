/*
 * Computes the coefficients of a low or high cut for all five slopes and moves the weights that
 * blend them. design fills a table per option, then repacks it into the four-wide vectors that
 * process runs, so both copies change together. select jumps to one slope and ramp_weights glides
 * toward one; both keep sole_ in step with weights_, because process uses it to skip the blend.
 * Filter states are left alone, so a redesign carries on from the running signal.
 */
#include "korvel/fx/cuts.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "korvel-core/base/stop.hpp"
#include "korvel-core/base/text.hpp"

// The four-lane coefficients never cross a call boundary, so the note that
// 32-byte vectors pass differently without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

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
      // Order 4 gives 1 / (2 cos(pi / 8)) = 0.541 for k = 1 and 1 / (2 cos(3 pi / 8)) = 1.307 for
      // k = 2.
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
  // Holds w0 to at most 0.9 pi; at pi sin_w0, and with it alpha, would reach 0.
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
        // With b1 = -2 b0 the b terms sum to 0, which removes a constant input; the high cut's b1
        // = 2 b0 cancels the Nyquist frequency instead.
        c.b0 = (1.0 + cos_w0) / 2.0 / a0;
        c.b1 = -(1.0 + cos_w0) / a0;
      } else {
        c.b0 = (1.0 - cos_w0) / 2.0 / a0;
        c.b1 = (1.0 - cos_w0) / a0;
      }
      c.b2 = c.b0;
    }
  }
  // Must follow the loop above, whose results it copies. Step 4 pairs section 4 of option 4 with
  // section 0 of option 2. Option 1 is absent because process reads its coefficients directly.
  for (std::size_t step = 0; step < kCutMaxSections; ++step) {
    const Biquad& low = coefficients_[4][step];
    const auto [o, k] = kHighHalf[step];
    const Biquad& high = coefficients_[o][k];
    WideBiquad& w = wide_coefficients_[step];
    w.a1 = FourLanes{low.a1, low.a1, high.a1, high.a1};
    w.a2 = FourLanes{low.a2, low.a2, high.a2, high.a2};
    w.b0 = FourLanes{low.b0, low.b0, high.b0, high.b0};
    w.b1 = FourLanes{low.b1, low.b1, high.b1, high.b1};
    w.b2 = FourLanes{low.b2, low.b2, high.b2, high.b2};
  }
}

void CutFilter::select(std::size_t slope) {
  if (slope >= kCutSlopeCount) stop(format("cut slope option {} out of range 0..4", slope));
  for (std::size_t o = 0; o < kCutSlopeCount; ++o) weights_[o] = o == slope ? 1.0 : 0.0;
  sole_ = slope;
}

void CutFilter::ramp_weights(std::size_t slope, double w) noexcept {
  // Assumes arrival, then withdraws it if a weight is still off its target; w = 1 completes the
  // move.
  sole_ = slope;
  for (std::size_t o = 0; o < kCutSlopeCount; ++o) {
    const double wanted = o == slope ? 1.0 : 0.0;
    weights_[o] += (wanted - weights_[o]) * w;
    if (weights_[o] != wanted) sole_ = kCutSlopeCount;
  }
}

}  // namespace korvel
