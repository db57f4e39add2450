// A second-order filter section in direct form II transposed, and the
// Butterworth low- and high-pass sections the audition's measurements use.
#pragma once

#include <cmath>
#include <numbers>

namespace korvel::audition {

struct Biquad {
  double b0, b1, b2, a1, a2;  // a0 = 1
  double z1 = 0.0, z2 = 0.0;
  double step(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

// A low- or high-pass section with corner `hz` and quality `q` at `rate`
// (bilinear, prewarped to the corner).
inline Biquad pass_section(double hz, double q, bool high, double rate) {
  const double w = 2.0 * std::numbers::pi * hz / rate;
  const double alpha = std::sin(w) / (2.0 * q);
  const double c = std::cos(w);
  const double a0 = 1.0 + alpha;
  const double b1 = high ? -(1.0 + c) : 1.0 - c;
  const double b0 = high ? (1.0 + c) / 2.0 : (1.0 - c) / 2.0;
  return {b0 / a0, b1 / a0, b0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
}

// The qualities of the two sections of a fourth-order Butterworth filter.
inline constexpr double kButterworthQ[2] = {0.5411961001461969, 1.3065629648763766};

}  // namespace korvel::audition
