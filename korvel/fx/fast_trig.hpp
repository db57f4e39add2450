// Sine and cosine for the effects' LFOs and the phaser's all-pass tuning:
// quadrant reduction by pi/2 in two parts, then Taylor polynomials to the
// 15th and 16th power on [-pi/4, pi/4]; within a few units in the last place
// of the library functions for |x| < 1e4, and without their rounding-mode
// saves. Scalar and two-lane (StereoLanes) forms of the same arithmetic.
#pragma once

#include <bit>
#include <cstdint>

#include "korvel/fx/cuts.hpp"

namespace korvel {

namespace detail {

using QuadrantLanes = std::int64_t __attribute__((vector_size(16)));

inline constexpr double kTwoOverPi = 0.63661977236758134308;
inline constexpr double kPiOver2High = 1.57079632673412561417e+00;  // 33 significant bits
inline constexpr double kPiOver2Low = 6.07710050650619224932e-11;
inline constexpr double kRoundShift = 6755399441055744.0;  // 1.5 * 2^52

// The lane forms below are inlined where they are used; the note that
// 32-byte vectors pass differently without AVX does not apply to them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// sin r and cos r for |r| <= pi/4.
template <class T>
inline void sincos_kernel(const T& r, T& s, T& c) {
  const T r2 = r * r;
  s = r + r * r2 *
              (-1.66666666666666666667e-01 +
               r2 * (8.33333333333333333333e-03 +
                     r2 * (-1.98412698412698412698e-04 +
                           r2 * (2.75573192239858906526e-06 +
                                 r2 * (-2.50521083854417187751e-08 +
                                       r2 * (1.60590438368216145994e-10 +
                                             r2 * -7.64716373181981647590e-13))))));
  c = 1.0 + r2 * (-0.5 + r2 * (4.16666666666666666667e-02 +
                               r2 * (-1.38888888888888888889e-03 +
                                     r2 * (2.48015873015873015873e-05 +
                                           r2 * (-2.75573192239858906526e-07 +
                                                 r2 * (2.08767569878680989792e-09 +
                                                       r2 * (-1.14707455977297247139e-11 +
                                                             r2 * 4.77947733238738529744e-14)))))));
}

}  // namespace detail

// sin x and cos x. [any]
inline void fast_sincos(double x, double& sin_x, double& cos_x) {
  const double shifted = x * detail::kTwoOverPi + detail::kRoundShift;
  const double k = shifted - detail::kRoundShift;
  const double r = (x - k * detail::kPiOver2High) - k * detail::kPiOver2Low;
  double s, c;
  detail::sincos_kernel(r, s, c);
  const std::int64_t q = std::bit_cast<std::int64_t>(shifted) & 3;
  const double a = (q & 1) ? c : s;  // sin of the quadrant's start
  const double b = (q & 1) ? s : c;
  sin_x = (q & 2) ? -a : a;
  cos_x = ((q + 1) & 2) ? -b : b;
}

inline double fast_sin(double x) {
  double s, c;
  fast_sincos(x, s, c);
  return s;
}

namespace detail {
// Any number of lanes (a vector of doubles and the same-sized vector of
// 64-bit integers), each as the scalar form computes it.
template <class Lanes, class Quadrants>
[[gnu::always_inline]] inline void sincos_lanes(const Lanes& x, Lanes& sin_x, Lanes& cos_x) {
  const Lanes shifted = x * kTwoOverPi + kRoundShift;
  const Lanes k = shifted - kRoundShift;
  const Lanes r = (x - k * kPiOver2High) - k * kPiOver2Low;
  Lanes s, c;
  sincos_kernel(r, s, c);
  const Quadrants q = (Quadrants)shifted & 3;
  const Quadrants odd = (q & 1) != 0;
  const Lanes a = odd ? c : s;
  const Lanes b = odd ? s : c;
  sin_x = ((q & 2) != 0) ? -a : a;
  cos_x = (((q + 1) & 2) != 0) ? -b : b;
}
#pragma GCC diagnostic pop
}  // namespace detail

// Both lanes at once, each as the scalar form computes it. [any]
inline void fast_sincos(StereoLanes x, StereoLanes& sin_x, StereoLanes& cos_x) {
  detail::sincos_lanes<StereoLanes, detail::QuadrantLanes>(x, sin_x, cos_x);
}

inline StereoLanes fast_sin(StereoLanes x) {
  StereoLanes s, c;
  fast_sincos(x, s, c);
  return s;
}

}  // namespace korvel
