// Four-lane double vectors (GCC vector extensions) and the lane forms of the
// fast exponential and tanh, for the kernels that run up to four voices'
// blocks side by side. Each lane computes the bits its scalar routine in
// devices.hpp would: the same operations in the same order. Include only
// from code inlined into a KORVEL_HOT kernel, whose two compiled forms use
// two-wide halves (baseline) or AVX2 registers (x86-64-v3).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <numbers>

#include "korvel-core/circuit/devices.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The helpers are inlined into the kernels and never cross a call boundary,
// so the note that passing 32-byte vectors by value has another ABI without
// AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvel::lanes {

inline constexpr std::size_t L = 4;

using V = double __attribute__((vector_size(8 * L)));
using M = std::int64_t __attribute__((vector_size(8 * L)));  // lane masks: all ones or 0
using U = std::uint64_t __attribute__((vector_size(8 * L)));

#define KORVEL_LANE [[gnu::always_inline]] inline

KORVEL_LANE V splat(double x) {
  return V{} + x;
}
KORVEL_LANE V vabs(const V& x) {
  return (V)((U)x & 0x7fffffffffffffffULL);
}
KORVEL_LANE V sel(const M& m, const V& a, const V& b) {
  return m ? a : b;
}

// sel, any_of and all_of for masks whose lanes are all ones or 0
// (comparisons and their combinations): the select by the lanes' sign bits
// (one blend with AVX), any and all from the sign bits of the halves' union
// or intersection in one test.
KORVEL_LANE V sel_of(const M& m, const V& a, const V& b) {
  return m < 0 ? a : b;
}
#if defined(__SSE2__)
KORVEL_LANE void halves(const M& m, __m128i& lo, __m128i& hi) {
  __builtin_memcpy(&lo, &m, sizeof lo);
  __builtin_memcpy(&hi, reinterpret_cast<const char*>(&m) + sizeof lo, sizeof hi);
}
KORVEL_LANE bool any_of(const M& m) {
  __m128i lo, hi;
  halves(m, lo, hi);
  return _mm_movemask_pd(_mm_castsi128_pd(_mm_or_si128(lo, hi))) != 0;
}
KORVEL_LANE bool all_of(const M& m) {
  __m128i lo, hi;
  halves(m, lo, hi);
  return _mm_movemask_pd(_mm_castsi128_pd(_mm_and_si128(lo, hi))) == 3;
}
#else
KORVEL_LANE bool any_of(const M& m) {
  return (m[0] | m[1] | m[2] | m[3]) != 0;
}
KORVEL_LANE bool all_of(const M& m) {
  return (m[0] & m[1] & m[2] & m[3]) != 0;
}
#endif

// Four doubles from p and to p, which need no alignment.
KORVEL_LANE V load4(const double* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
KORVEL_LANE void store4(double* p, const V& v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// The lanes a, b, c, d of the eight that x and y make together (x's are 0
// to 3, y's 4 to 7): GCC's and clang's shuffle built-ins, which differ in
// name and in how they take the indices, behind one form.
template <int a, int b, int c, int d>
KORVEL_LANE V shuffle(const V& x, const V& y) {
  static_assert(a >= 0 && a < 8 && b >= 0 && b < 8 && c >= 0 && c < 8 && d >= 0 && d < 8);
#if defined(__clang__)
  return __builtin_shufflevector(x, y, a, b, c, d);
#else
  return __builtin_shuffle(x, y, M{a, b, c, d});
#endif
}

// out[m][l] = r[l][m]: a 4x4 block transposed by shuffles.
KORVEL_LANE void transpose4(const V& r0, const V& r1, const V& r2, const V& r3, V* out) {
  const V t0 = shuffle<0, 4, 2, 6>(r0, r1);
  const V t1 = shuffle<1, 5, 3, 7>(r0, r1);
  const V t2 = shuffle<0, 4, 2, 6>(r2, r3);
  const V t3 = shuffle<1, 5, 3, 7>(r2, r3);
  out[0] = shuffle<0, 1, 4, 5>(t0, t2);
  out[1] = shuffle<0, 1, 4, 5>(t1, t3);
  out[2] = shuffle<2, 3, 6, 7>(t0, t2);
  out[3] = shuffle<2, 3, 6, 7>(t1, t3);
}

// nan_min, nan_max and clamp_nan of numeric.hpp lane by lane: the same
// results, a NaN ignored beside a number.
KORVEL_LANE V nan_min(const V& a, const V& b) {
  return b != b ? a : (a < b ? a : b);
}
KORVEL_LANE V nan_max(const V& a, const V& b) {
  return b != b ? a : (a > b ? a : b);
}
KORVEL_LANE V clamp_nan(const V& x, double lo, double hi) {
  // (Not splat, which turns -0 into +0.)
  return nan_min(nan_max(x, V{lo, lo, lo, lo}), V{hi, hi, hi, hi});
}

// dst[m][l] = src[l][m] for m < n: n values of four records turned into n
// lanes by 4x4 transposes (shuffles), the last n % 4 one by one.
template <std::size_t n>
KORVEL_LANE void transpose_rows(const std::array<const double*, L>& src, V* dst) {
#pragma GCC unroll 8
  for (std::size_t m = 0; m + L <= n; m += L) {
    transpose4(load4(src[0] + m), load4(src[1] + m), load4(src[2] + m), load4(src[3] + m), dst + m);
  }
  if constexpr (n % L != 0) {
    for (std::size_t m = n - n % L; m < n; ++m) {
      dst[m] = V{src[0][m], src[1][m], src[2][m], src[3][m]};
    }
  }
}

// dst[l][m] = src[m][l] for l < count and m < n: transpose_rows' inverse,
// into the first `count` records.
template <std::size_t n>
KORVEL_LANE void transpose_columns(const V* src, const std::array<double*, L>& dst,
                                   std::size_t count = L) {
#pragma GCC unroll 4
  for (std::size_t m = 0; m + L <= n; m += L) {
    V rows[L];
    transpose4(src[m], src[m + 1], src[m + 2], src[m + 3], rows);
#pragma GCC unroll 4
    for (std::size_t l = 0; l < L; ++l) {
      if (l < count) store4(dst[l] + m, rows[l]);
    }
  }
  for (std::size_t m = n - n % L; m < n; ++m) {
#pragma GCC unroll 4
    for (std::size_t l = 0; l < L; ++l) {
      if (l < count) dst[l][m] = src[m][l];
    }
  }
}

// Four doubles from each lane's `from[l]`, transposed: t_k[l] = from[l][k].
KORVEL_LANE void transposed(const std::array<const double*, L>& from, V& t0, V& t1, V& t2, V& t3) {
  V t[L];
  transpose4(load4(from[0]), load4(from[1]), load4(from[2]), load4(from[3]), t);
  t0 = t[0];
  t1 = t[1];
  t2 = t[2];
  t3 = t[3];
}

// fast_exp (Reciprocal: fast_exp_economy) for finite arguments below 700 in
// magnitude; k is read from the low bits of the shifted sum, where the
// scalar form converts it.
template <bool Reciprocal>
KORVEL_LANE V exp_lanes(const V& x) {
  constexpr double kShift = 6755399441055744.0;
  const V s = x * (64 / std::numbers::ln2) + kShift;
  const V k = s - kShift;
  // ln 2 / 64 in a high and a low part.
  const V r = (x - k * 0.01083042468962958) - k * 6.619564634077006e-12;
  const V r2 = r * r;
  const V p = Reciprocal
                  ? r + r2 * (0.5 + r * (1.0 / 6.0)) + (r2 * r2) * (1.0 / 24.0 + r * (1.0 / 120.0))
                  : r + r2 * (0.5 + r / 6.0) + (r2 * r2) * (1.0 / 24.0 + r / 120.0);
  const U ki = (U)s - std::bit_cast<std::uint64_t>(kShift);
  // The table's indices through memory: one store, then a plain load each.
  std::uint64_t index[L];
  const U masked = ki & 63;
  __builtin_memcpy(index, &masked, sizeof index);
  V t;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) t[l] = detail::kExp2Table[index[l]];
  const V y = t * p + t;
  // (k >> 6) << 52, the power of two, from k with its table bits cleared.
  return (V)((U)y + ((ki & ~std::uint64_t{63}) << 46));
}

// tanh(d) for |d| < 0.02 by its series to d^7 (detail::tanh_small).
KORVEL_LANE V tanh_small_lanes(const V& d) {
  const V d2 = d * d;
  return d * (1.0 - d2 * (1.0 / 3 - d2 * (2.0 / 15 - (17.0 / 315) * d2)));
}

// fast_tanh under the fast-math flag (Reciprocal: fast_tanh_economy). A NaN
// lane takes the scalar form (its exponential falls back to the library's
// there).
template <bool Reciprocal>
KORVEL_LANE V tanh_lanes(const V& x) {
  if (any_of(x != x)) {
    V out;
    for (std::size_t l = 0; l < L; ++l) {
      out[l] = Reciprocal ? fast_tanh_economy(x[l]) : fast_tanh_unswitched(x[l]);
    }
    return out;
  }
  const V a = vabs(x);
  const V middle = 1.0 - 2.0 / (exp_lanes<Reciprocal>(2.0 * a) + 1.0);
  // c is never below +0 (middle lies in (0, 1) where it is taken), so the
  // sign is x's alone.
  const V c = sel(a < 0.02, tanh_small_lanes(a), sel(a > 20.0, splat(1.0), middle));
  return (V)((U)c | ((U)x & 0x8000000000000000ULL));
}

// tanh_lanes<Reciprocal> of K vectors at once, the same bits: one check for
// a NaN over all of them (then each goes through tanh_lanes), and the
// small-argument series only when some lane needs it.
template <bool Reciprocal, std::size_t K>
KORVEL_LANE void tanh_lanes_n(const std::array<V, K>& x, std::array<V, K>& out) {
  M nan = x[0] != x[0];
#pragma GCC unroll 8
  for (std::size_t j = 1; j < K; ++j) nan |= x[j] != x[j];
  if (any_of(nan)) {
#pragma GCC unroll 8
    for (std::size_t j = 0; j < K; ++j) out[j] = tanh_lanes<Reciprocal>(x[j]);
    return;
  }
  std::array<V, K> a;
  M small{};
#pragma GCC unroll 8
  for (std::size_t j = 0; j < K; ++j) {
    a[j] = vabs(x[j]);
    small |= a[j] < 0.02;
    const V middle = 1.0 - 2.0 / (exp_lanes<Reciprocal>(2.0 * a[j]) + 1.0);
    out[j] = sel(a[j] > 20.0, splat(1.0), middle);
  }
  if (any_of(small)) {
#pragma GCC unroll 8
    for (std::size_t j = 0; j < K; ++j) out[j] = sel(a[j] < 0.02, tanh_small_lanes(a[j]), out[j]);
  }
#pragma GCC unroll 8
  for (std::size_t j = 0; j < K; ++j) {
    out[j] = (V)((U)out[j] | ((U)x[j] & 0x8000000000000000ULL));  // (out is at least +0)
  }
}

}  // namespace korvel::lanes
