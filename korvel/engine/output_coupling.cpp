#include "korvel/engine/output_coupling.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "korvel-core/base/dispatch.hpp"

namespace korvel {

namespace {

// Below this every state value counts as silence (-200 dBFS).
constexpr double kSettled = 1e-10;

}  // namespace

void OutputCoupling::prepare(double rate_hz) noexcept {
  // The pole pairs of the Butterworth response, at angles (2i + 1) pi / 4n
  // from the negative real axis, by the bilinear transform prewarped at the
  // corner.
  const double k = std::tan(std::numbers::pi * kCornerHz / rate_hz);
  for (std::size_t i = 0; i < kSections; ++i) {
    const double angle = static_cast<double>(2 * i + 1) * std::numbers::pi / (4.0 * kSections);
    const double q = 1 / (2 * std::cos(angle));
    const double norm = 1 / (1 + k / q + k * k);
    const auto both = [](double c) { return Lanes{c, c}; };
    sections_[i] = {both(norm), both(-2 * norm), both(2 * (k * k - 1) * norm),
                    both((1 - k / q + k * k) * norm)};
  }
  reset();
}

void OutputCoupling::reset() noexcept {
  state_ = {};
  since_settle_ = 0;
}

void OutputCoupling::settle() noexcept {
  since_settle_ = 0;
  for (const auto& section : state_)
    for (const Lanes& z : section)
      if (!(std::fabs(z[0]) < kSettled && std::fabs(z[1]) < kSettled)) return;
  state_ = {};
}

KORVEL_HOT void OutputCoupling::process(std::span<float> left, std::span<float> right) noexcept {
  const std::size_t n = std::min(left.size(), right.size());
  // The state in locals, so it stays in registers across the stores.
  State state = state_;
  // Runs that end at the next settling point at the latest.
  for (std::size_t i = 0; i < n;) {
    const std::size_t end = std::min<std::size_t>(n, i + (kSettleInterval - since_settle_));
    since_settle_ += static_cast<std::uint32_t>(end - i);
    for (; i < end; ++i) {
      const Lanes y = step(state, Lanes{left[i], right[i]});
      left[i] = static_cast<float>(y[0]);
      right[i] = static_cast<float>(y[1]);
    }
    if (since_settle_ == kSettleInterval) {
      state_ = state;
      settle();
      state = state_;
    }
  }
  state_ = state;
}

}  // namespace korvel
