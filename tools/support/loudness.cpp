/*
 * Filters both channels, gathers their squared samples into hops of a quarter block, and builds
 * the overlapping blocks from those sums, so no sample is filtered or squared twice. The block
 * powers then pass two gates, the second of which is set from the mean that the first one leaves.
 */
#include "tools/support/loudness.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "tools/support/biquad.hpp"

namespace korvel::audition {
namespace {

constexpr double kBlockSeconds = 0.4;
constexpr int kBlockSteps = 4;                  // 75 % overlap: a new block every 100 ms
constexpr double kAbsoluteGate = -70.0;         // LUFS
constexpr double kRelativeGate = -10.0;         // LU under the absolutely gated loudness
constexpr double kLoudnessOffset = -0.691;      // dB, so a 997 Hz sine reads its level
constexpr double kShelfHz = 1681.974450955533;  // the K filter's shelf
constexpr double kShelfGainDb = 3.999843853973347;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kHighPassHz = 38.13547087602444;  // and its high-pass
constexpr double kHighPassQ = 0.5003270373238773;

// The two stages, prewarped to the rate so the response is the standard's
// at any rate.
Biquad shelf(double rate) {
  const double k = std::tan(std::numbers::pi * kShelfHz / rate);
  const double vh = std::pow(10.0, kShelfGainDb / 20.0);
  const double vb = std::pow(vh, 0.4996667741545416);
  const double a0 = 1.0 + k / kShelfQ + k * k;
  // Before the division by a0 both coefficient sums come to 4 * k * k at 0 Hz, so low frequencies
  // pass at gain 1; at half the sample rate the gain is vh, about 1.58.
  return {(vh + vb * k / kShelfQ + k * k) / a0, 2.0 * (k * k - vh) / a0,
          (vh - vb * k / kShelfQ + k * k) / a0, 2.0 * (k * k - 1.0) / a0,
          (1.0 - k / kShelfQ + k * k) / a0};
}

Biquad high_pass(double rate) {
  const double k = std::tan(std::numbers::pi * kHighPassHz / rate);
  const double a0 = 1.0 + k / kHighPassQ + k * k;
  // The numerator sums to 0, so a constant offset adds no loudness once the filter has settled.
  return {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / kHighPassQ + k * k) / a0};
}

double to_lufs(double power) {
  return kLoudnessOffset + 10.0 * std::log10(power);
}

}  // namespace

double integrated_loudness(std::span<const float> left, std::span<const float> right, double rate) {
  const std::size_t n = std::min(left.size(), right.size());
  const auto block = static_cast<std::size_t>(std::llround(kBlockSeconds * rate));
  // At 48 kHz a block is 19200 samples and a hop 4800.
  const std::size_t hop = block / kBlockSteps;
  if (block == 0 || n < block) return kNoLoudness;

  // Weighted power summed over both channels, per hop.
  std::vector<double> hops(n / hop, 0.0);
  for (const std::span<const float> channel : {left, right}) {
    // Each channel starts with cleared filters, whose state then runs on across the hops.
    Biquad first = shelf(rate), second = high_pass(rate);
    for (std::size_t i = 0; i < hops.size() * hop; ++i) {
      const double y = second.step(first.step(channel[i]));
      hops[i / hop] += y * y;
    }
  }
  std::vector<double> blocks;
  // One second makes 10 hops and so 7 blocks; samples after the last whole hop are left out.
  for (std::size_t h = 0; h + kBlockSteps <= hops.size(); ++h) {
    double sum = 0.0;
    for (int k = 0; k < kBlockSteps; ++k) sum += hops[h + static_cast<std::size_t>(k)];
    blocks.push_back(sum / static_cast<double>(block));
  }
  // Averages powers, not decibels. Testing p first keeps zero out of the logarithm, and 0 is
  // returned when no block passes.
  const auto gated_mean = [&](double gate) {
    double sum = 0.0;
    std::size_t count = 0;
    for (double p : blocks)
      if (p > 0.0 && to_lufs(p) > gate) sum += p, ++count;
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
  };
  const double absolute = gated_mean(kAbsoluteGate);
  if (absolute <= 0.0) return kNoLoudness;
  // If the first gate leaves -20 LUFS, this one stands at -30 and a block at -35 no longer counts.
  const double relative = gated_mean(to_lufs(absolute) + kRelativeGate);
  return relative > 0.0 ? to_lufs(relative) : kNoLoudness;
}

}  // namespace korvel::audition
