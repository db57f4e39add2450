// tan(x) / x for economy's filter prewarp, x in (0, 1.5]: sin(x) / x over
// cos x, the sine's series in z = x^2 to the term below 1e-19 of its sum at
// x = 1.5; cos x by its own series up to pi/4 and as sin(pi/2 - x) above,
// where the series would cancel (pi/2 in two parts, so pi/2 - x keeps its
// bits). Within 4 ulp of std::tan(x) / x; what lies outside the range,
// or is not finite, takes std::tan. A scalar form and a four-lane form
// that give the same bits.
#pragma once

#include <cmath>

#include "korvel-core/voice/common/lane_vectors.hpp"

namespace korvel {

namespace detail {

// clang-format off
// sin(y) / y in z = y^2, for |y| <= 1.5; a double or lanes.
template <class T>
[[gnu::always_inline]] inline T sin_over_y(const T& z) {
  return 1.0 + z * (-1.0 / 6 +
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

// cos x in z = x^2, for |x| <= pi/4.
template <class T>
[[gnu::always_inline]] inline T cos_series(const T& z) {
  return 1.0 + z * (-1.0 / 2 +
               z * (1.0 / 24 +
               z * (-1.0 / 720 +
               z * (1.0 / 40320 +
               z * (-1.0 / 3628800 +
               z * (1.0 / 479001600 +
               z * (-1.0 / 87178291200 +
               z * (1.0 / 20922789888000 +
               z * (-1.0 / 6402373705728000)))))))));
}

// clang-format on

inline constexpr double kTanHalfPiHigh = 0x1.921fb54442d18p+0;
inline constexpr double kTanHalfPiLow = 0x1.1a62633145c07p-54;  // pi/2 - kTanHalfPiHigh

// cos x as sin(pi/2 - x), for pi/4 < x <= 1.5.
template <class T>
[[gnu::always_inline]] inline T cos_from_sine(const T& x) {
  const T y = (kTanHalfPiHigh - x) + kTanHalfPiLow;
  return y * sin_over_y(y * y);
}

}  // namespace detail

inline double tan_over_x_economy(double x) {
  if (!(x > 0 && x <= 1.5)) return std::tan(x) / x;
  const double z = x * x;
  const double c = x <= 0.785 ? detail::cos_series(z) : detail::cos_from_sine(x);
  return detail::sin_over_y(z) / c;
}

namespace lanes {

// tan_over_x_economy in every lane, for lanes whose x all lie in (0, 1.5]
// (see tan_over_x_in_range). [any]
KORVEL_LANE V tan_over_x_economy_lanes(const V& x) {
  const V z = x * x;
  const V c = x <= 0.785 ? detail::cos_series(z) : detail::cos_from_sine(x);
  return detail::sin_over_y(z) / c;
}

// Whether the lane's x lies in tan_over_x_economy's range.
KORVEL_LANE M tan_over_x_in_range(const V& x) {
  return (x > 0.0) & (x <= 1.5);
}

}  // namespace lanes
}  // namespace korvel
