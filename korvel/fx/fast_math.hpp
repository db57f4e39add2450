// Arctangent and ln(1 + z) for vectors of doubles (GCC vector extensions),
// within a couple of units in the last place of the library functions: a
// table of exact anchors and a short series on the small remainder, every
// lane by the same arithmetic, so a lane's result never depends on its
// neighbours. The inflator's curve evaluates them on both channels at once.
// Also lane forms of the fast exponential and tanh, bit for bit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "korvel-core/circuit/devices.hpp"

namespace korvel {

namespace detail {

// atan(i / 8) for i = 0..8, correctly rounded; the rest pad the index mask.
inline constexpr double kAtanAnchors[16] = {0.0,
                                            0x1.fd5ba9aac2f6ep-4,
                                            0x1.f5b75f92c80ddp-3,
                                            0x1.6f61941e4def1p-2,
                                            0x1.dac670561bb4fp-2,
                                            0x1.1e00babdefeb4p-1,
                                            0x1.4978fa3269ee1p-1,
                                            0x1.700a7c5784634p-1,
                                            0x1.921fb54442d18p-1,
                                            0.0,
                                            0.0,
                                            0.0,
                                            0.0,
                                            0.0,
                                            0.0,
                                            0.0};

// ln(1 + j / 32) for j = 0..31, correctly rounded.
inline constexpr double kLogAnchors[32] = {0.0,
                                           0x1.f829b0e783300p-6,
                                           0x1.f0a30c01162a6p-5,
                                           0x1.6f0d28ae56b4cp-4,
                                           0x1.e27076e2af2e6p-4,
                                           0x1.29552f81ff523p-3,
                                           0x1.5ff3070a793d4p-3,
                                           0x1.9525a9cf456b4p-3,
                                           0x1.c8ff7c79a9a22p-3,
                                           0x1.fb9186d5e3e2bp-3,
                                           0x1.1675cababa60ep-2,
                                           0x1.2e8e2bae11d31p-2,
                                           0x1.4618bc21c5ec2p-2,
                                           0x1.5d1bdbf5809cap-2,
                                           0x1.739d7f6bbd007p-2,
                                           0x1.89a3386c1425bp-2,
                                           0x1.9f323ecbf984cp-2,
                                           0x1.b44f77bcc8f63p-2,
                                           0x1.c8ff7c79a9a22p-2,
                                           0x1.dd46a04c1c4a1p-2,
                                           0x1.f128f5faf06edp-2,
                                           0x1.02552a5a5d0ffp-1,
                                           0x1.0be72e4252a83p-1,
                                           0x1.154c3d2f4d5eap-1,
                                           0x1.1e85f5e7040d0p-1,
                                           0x1.2795e1289b11bp-1,
                                           0x1.307d7334f10bep-1,
                                           0x1.393e0d3562a1ap-1,
                                           0x1.41d8fe84672aep-1,
                                           0x1.4a4f85db03ebbp-1,
                                           0x1.52a2d265bc5abp-1,
                                           0x1.5ad404c359f2dp-1};

inline constexpr double kHalfPiHigh = 0x1.921fb54442d18p+0;
inline constexpr double kHalfPiLow = 0x1.1a62633145c07p-54;  // pi/2 - kHalfPiHigh
inline constexpr double kLn2High = 0x1.62e42feep-1;          // e x kLn2High is exact
inline constexpr double kLn2Low = 0x1.a39ef35793c76p-33;     // ln 2 - kLn2High
inline constexpr double kShift = 6755399441055744.0;         // 1.5 x 2^52: rounds to an integer

}  // namespace detail

// The lane forms are inlined where they are used; the note that 32-byte
// vectors pass differently without AVX does not apply to them. A cast
// between vector types of one size reinterprets the bits. A vector filled
// lane by lane starts from zeros, which the filling overwrites and the
// optimiser drops: without them GCC's lighter optimisation (-O1, the
// sanitizer builds) does not see every lane set and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// atan x in every lane; odd, a NaN stays NaN, infinities give +-pi/2. |x|
// above 1 goes through pi/2 - atan(1/|x|); then t = |x| or 1/|x| in 0..1 is
// taken from the anchor c = i/8 nearest to it by atan t = atan c +
// atan((t - c) / (1 + t c)), the remainder at most 1/16 and its series to
// the 13th power (the next term is below 1e-18 of it). [any]
template <class Lanes>
[[gnu::always_inline]] inline Lanes fast_atan(const Lanes& x) noexcept {
  using Bits = decltype(x < x);
  constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(double);
  const Bits sign = (Bits)x & static_cast<std::int64_t>(0x8000000000000000);
  const Lanes a = (Lanes)((Bits)x ^ sign);
  const Bits big = a > 1.0;
  const Lanes t = big ? 1.0 / a : a;
  const Lanes shifted = t * 8.0 + detail::kShift;
  const Lanes c = (shifted - detail::kShift) * 0.125;  // exact; t - c is exact too
  const Bits index = (Bits)shifted & 15;
  const Lanes r = (t - c) / (1.0 + t * c);
  const Lanes r2 = r * r;
  const Lanes series = r + r * r2 *
                               (-3.33333333333333333333e-01 +
                                r2 * (2.00000000000000000000e-01 +
                                      r2 * (-1.42857142857142857143e-01 +
                                            r2 * (1.11111111111111111111e-01 +
                                                  r2 * (-9.09090909090909090909e-02 +
                                                        r2 * 7.69230769230769230769e-02)))));
  Lanes anchor{};
  for (std::size_t l = 0; l < kLanes; ++l) anchor[l] = detail::kAtanAnchors[index[l]];
  const Lanes v = anchor + series;
  const Lanes folded = big ? (detail::kHalfPiHigh - v) + detail::kHalfPiLow : v;
  return (Lanes)((Bits)folded | sign);
}

// ln(1 + z) in every lane for z >= 0 (z = +inf gives +inf, a NaN stays NaN).
// The sign bit of w = 1 + z is clear, so shifts see the exponent field alone.
// w = 1 + z = 2^e m with m in [1, 2); m is taken from the anchor c = 1 + j/32
// at or below it by ln m = ln c + 2 atanh s, s = (m - c) / (m + c) < 1/65,
// the series to the 9th power; (z - (w - 1)) / w restores what the rounding
// of w lost. [any]
template <class Lanes>
[[gnu::always_inline]] inline Lanes fast_log1p(const Lanes& z) noexcept {
  using Bits = decltype(z < z);
  constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(double);
  const Lanes w = 1.0 + z;
  const Bits bits = (Bits)w;
  // e as a double: the exponent field in the low bits of 2^52, less 2^52 + 1023.
  const Lanes ef = (Lanes)((bits >> 52) | 0x4330000000000000) - (4503599627370496.0 + 1023.0);
  const Lanes m = (Lanes)((bits & 0x000FFFFFFFFFFFFF) | 0x3FF0000000000000);  // 1 <= m < 2
  const Bits j = (bits >> 47) & 31;                                           // m's top five bits
  const Lanes c = (Lanes)((bits & 0x000F800000000000) | 0x3FF0000000000000);
  const Lanes s = (m - c) / (m + c);  // m - c is exact
  const Lanes s2 = s * s;
  const Lanes atanh2 =
      2.0 * s + 2.0 * s * s2 *
                    (3.33333333333333333333e-01 +
                     s2 * (2.00000000000000000000e-01 +
                           s2 * (1.42857142857142857143e-01 + s2 * 1.11111111111111111111e-01)));
  Lanes anchor{};
  for (std::size_t l = 0; l < kLanes; ++l) anchor[l] = detail::kLogAnchors[j[l]];
  const Lanes correction = (z - (w - 1.0)) / w;
  const Lanes y = (ef * detail::kLn2High + anchor) + (atanh2 + (correction + ef * detail::kLn2Low));
  // An infinite or NaN w has no such decomposition; it is its own result.
  return w <= 1.7976931348623157e308 ? y : z;
}

// fast_exp (devices.hpp) in every lane, bit for bit; lanes of 700 or more in
// magnitude, infinite or NaN take the scalar form, whose range they need.
// [any]
template <class Lanes>
[[gnu::always_inline]] inline Lanes exp_lanes(const Lanes& x) noexcept {
  using Bits = decltype(x < x);
  constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(double);
  const Bits magnitude = (Bits)x & 0x7FFFFFFFFFFFFFFF;
  bool inside = true;
  for (std::size_t l = 0; l < kLanes; ++l) inside = inside && ((Lanes)magnitude)[l] < 700.0;
  if (!inside) {
    Lanes y;
    for (std::size_t l = 0; l < kLanes; ++l) y[l] = fast_exp(x[l]);
    return y;
  }
  const Lanes shifted = x * 92.33248261689366 + detail::kShift;  // x 64 / ln 2
  const Lanes k = shifted - detail::kShift;
  const Lanes r = (x - k * 0.01083042468962958) - k * 6.619564634077006e-12;
  const Lanes r2 = r * r;
  const Lanes p = r + r2 * (0.5 + r / 6.0) + (r2 * r2) * (1.0 / 24.0 + r / 120.0);
  // k from the low bits of the shifted sum, where the scalar form converts it.
  const Bits ki = (Bits)shifted - std::bit_cast<std::int64_t>(detail::kShift);
  Lanes t{};
  for (std::size_t l = 0; l < kLanes; ++l) t[l] = detail::kExp2Table[ki[l] & 63];
  const Lanes y = t * p + t;
  // 2^(k >> 6) in the exponent field.
  return (Lanes)((Bits)y + ((ki >> 6) << 52));
}

// fast_tanh_unswitched (devices.hpp) in every lane, bit for bit. [any]
template <class Lanes>
[[gnu::always_inline]] inline Lanes tanh_lanes(const Lanes& x) noexcept {
  using Bits = decltype(x < x);
  const Bits sign = (Bits)x & static_cast<std::int64_t>(0x8000000000000000);
  const Lanes a = (Lanes)((Bits)x ^ sign);
  // Beyond 20 (and for a NaN) the exponential's argument is held to 0: its
  // result is not used there.
  const Bits middle = a >= 0.02 && a <= 20.0;
  const Lanes middle_value = 1.0 - 2.0 / (exp_lanes(middle ? 2.0 * a : Lanes{}) + 1.0);
  const Lanes a2 = a * a;
  const Lanes small =
      a * (1.0 - a2 * (0.3333333333333333 - a2 * (0.13333333333333333 - 0.05396825396825397 * a2)));
  const Lanes c = a < 0.02 ? small : (middle ? middle_value : (a > 20.0 ? Lanes{} + 1.0 : a));
  return (Lanes)(((Bits)c & 0x7FFFFFFFFFFFFFFF) | sign);
}

#pragma GCC diagnostic pop

}  // namespace korvel
