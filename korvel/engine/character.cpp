#include "korvel/engine/character.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

namespace korvel {

namespace {
constexpr std::array<double, 10> kPans = {0, -1, 1, -0.5, 0.5, -0.75, 0.75, -0.25, 0.25, -0.125};
constexpr std::uint32_t kRefreshInterval = 64;  // samples between slow-walk refreshes
}  // namespace

double slot_pan(std::uint64_t slot) noexcept {
  return kPans[slot % kPans.size()];
}

VoiceCharacter::VoiceCharacter(std::uint64_t seed, std::uint64_t slot, std::uint32_t outputs_,
                               std::uint32_t tolerances)
    : rng((seed & ~std::uint64_t{1}) ^ 0x5EED0FA1A1060001ull),
      outputs(std::min<std::uint32_t>(outputs_, 3)),
      tolerance_count(std::min<std::uint32_t>(tolerances, 10)),
      pan_(slot_pan(slot)),
      rate_(std::numeric_limits<double>::quiet_NaN()) {
  for (std::uint32_t i = 0; i < outputs; ++i) offset[i] = gaussian();
  offset[3] = gaussian();
  for (std::uint32_t i = 0; i < tolerance_count; ++i) tolerance[i] = gaussian();
  for (std::uint32_t i = 0; i <= outputs; ++i) slow[i] = gaussian();
}

double VoiceCharacter::gaussian() noexcept {
  const double u1 = std::max(uniform(), 1e-300);
  const double u2 = uniform();
  return std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
}

DriftOutputs VoiceCharacter::drift_tick(double depth, double rate_hz) noexcept {
  if (std::bit_cast<std::uint64_t>(rate_hz) != std::bit_cast<std::uint64_t>(rate_)) {
    rate_ = rate_hz;
    slow_coeff_ = std::exp(-64 / (4 * rate_hz));
    slow_gain_ = std::sqrt(1 - slow_coeff_ * slow_coeff_);
    jitter_coeff_ = std::exp(-2 * std::numbers::pi * 30 / rate_hz);
    jitter_gain_ = 0.4 * std::sqrt(12 * (1 + jitter_coeff_) / (1 - jitter_coeff_));
  }
  if (countdown == 0) {
    countdown = kRefreshInterval;
    for (std::uint32_t i = 0; i <= outputs; ++i) {
      const double u1 = uniform(), u2 = uniform(), u3 = uniform(), u4 = uniform();
      const double g = ((u1 - 0.5) + (u2 - 0.5) + (u3 - 0.5) + (u4 - 0.5)) * std::sqrt(3.0);
      slow[i] = slow[i] * slow_coeff_ + g * slow_gain_;
    }
  }
  --countdown;
  return outputs == 3 ? drift_outputs<3>(depth) : drift_outputs<0>(depth);
}

template <std::uint32_t N>
DriftOutputs VoiceCharacter::drift_outputs(double depth) noexcept {
  // N outputs known at compile time (the engine's three), else `outputs`;
  // the coefficients in locals, as the jitter's stores could alias them.
  const std::uint32_t n = N != 0 ? N : outputs;
  const double gain = jitter_gain_, coeff = jitter_coeff_, keep = 1 - coeff;
  for (std::uint32_t j = 0; j < n; ++j) {
    const double u = uniform();
    jitter[j] = (u - 0.5) * gain * keep + jitter[j] * coeff;
  }
  DriftOutputs out;
  for (std::uint32_t k = 0; k < n; ++k)
    out.pitch[k] = depth * (jitter[k] + 3 * slow[k] + 4 * offset[k]);
  out.filter = depth * (0.015 * slow[n] + 0.04 * offset[3]);
  return out;
}

}  // namespace korvel
