// tan(x) / x for economy's filter prewarp, x in (0, 1.5]: sin(x) / x over
// cos x, the sine's series in z = x^2 to the term below 1e-19 of its sum at
// x = 1.5; cos x by its own series up to pi/4 and as sin(pi/2 - x) above,
// where the series would cancel (pi/2 in two parts, so pi/2 - x keeps its
// bits). Within 4 ulp of std::tan(x) / x; what lies outside the range,
// or is not finite, takes std::tan.
#pragma once

#include <cmath>

namespace korvel {

namespace detail {

// sin(y) / y in z = y^2, for |y| <= 1.5.
inline double sin_over_y(double z) {
  return 1 + z * (-1.0 / 6 +
             z * (1.0 / 120 +
             z * (-1.0 / 5040 +
             z * (1.0 / 362880 +
             z * (-1.0 / 39916800 +
             z * (1.0 / 6227020800 +
             z * (-1.0 / 1307674368000 +
             z * (1.0 / 355687428096000 +
             z * (-1.0 / 121645100408832000 +
             z * (1.0 / 51090942171709440000.0 +
             z * (-1.0 / 25852016738884976640000.0)))))))))));
}

inline constexpr double kTanHalfPiHigh = 0x1.921fb54442d18p+0;
inline constexpr double kTanHalfPiLow = 0x1.1a62633145c07p-54;  // pi/2 - kTanHalfPiHigh

}  // namespace detail

inline double tan_over_x_economy(double x) {
  if (!(x > 0 && x <= 1.5)) return std::tan(x) / x;
  const double z = x * x;
  double c;
  if (x <= 0.785) {
    c = 1 + z * (-1.0 / 2 +
            z * (1.0 / 24 +
            z * (-1.0 / 720 +
            z * (1.0 / 40320 +
            z * (-1.0 / 3628800 +
            z * (1.0 / 479001600 +
            z * (-1.0 / 87178291200 +
            z * (1.0 / 20922789888000 +
            z * (-1.0 / 6402373705728000)))))))));
  } else {
    const double y = (detail::kTanHalfPiHigh - x) + detail::kTanHalfPiLow;
    c = y * detail::sin_over_y(y * y);
  }
  return detail::sin_over_y(z) / c;
}

}  // namespace korvel
