// The natural logarithm for economy's forms (the VCA's output-pair Early
// factors, the filter's bias-table position), within about an ulp of
// std::log, in a scalar form and a four-lane form that give the same bits: x = 2^k m with m in
// [sqrt(1/2), sqrt(2)), f = m - 1, s = f / (2 + f), and ln m = 2 atanh s = f - (f^2/2 - s (f^2/2 +
// R)) with R the series sum of 2 s^2j / (2j + 1), j = 1..9 (the first term left out is below 3e-17
// of the sum). Arguments that are not positive normal numbers take std::log.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "korvel-core/voice/common/lane_vectors.hpp"

namespace korvel {

namespace detail {

inline constexpr std::uint64_t kLogSqrtHalfBits = 0x3fe6a09e667f3bcd;  // sqrt(1/2)
inline constexpr double kLn2High = 0.6931467056274414;     // ln 2 in 20 bits: k ln2_high is exact
inline constexpr double kLn2Low = 4.7493250390316726e-07;  // ln 2 - kLn2High

// ln(2^k (1 + f)) from f and k as above, for double or lane vectors.
template <class T>
[[gnu::always_inline]] inline T log_reduced(const T& f, const T& k) {
  const T s = f / (2.0 + f);
  const T z = s * s;
  const T r =
      z *
      (2.0 / 3 +
       z * (2.0 / 5 +
            z * (2.0 / 7 +
                 z * (2.0 / 9 +
                      z * (2.0 / 11 +
                           z * (2.0 / 13 + z * (2.0 / 15 + z * (2.0 / 17 + z * (2.0 / 19)))))))));
  const T half_square = 0.5 * f * f;
  return k * kLn2High - ((half_square - (s * (half_square + r) + k * kLn2Low)) - f);
}

}  // namespace detail

// ln x within about an ulp. [any]
inline double log_economy(double x) {
  if (!(x >= DBL_MIN && x <= DBL_MAX)) return std::log(x);
  const std::uint64_t shifted = std::bit_cast<std::uint64_t>(x) - detail::kLogSqrtHalfBits;
  const std::int64_t k = static_cast<std::int64_t>(shifted) >> 52;
  const double m = std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) -
                                         (static_cast<std::uint64_t>(k) << 52));
  return detail::log_reduced(m - 1.0, static_cast<double>(k));
}

namespace lanes {

// log_economy in every lane, for lanes whose arguments are all positive
// normal numbers. [any]
KORVEL_LANE V log_economy_lanes(const V& x) {
  const U bits = (U)x;
  const M k = (M)(bits - detail::kLogSqrtHalfBits) >> 52;
  const V m = (V)(bits - ((U)k << 52));
  return detail::log_reduced(m - 1.0, __builtin_convertvector(k, V));
}

// Whether the lane's argument is a positive normal number.
KORVEL_LANE M log_economy_in_range(const V& x) {
  return (x >= DBL_MIN) & (x <= DBL_MAX);
}

}  // namespace lanes
}  // namespace korvel
