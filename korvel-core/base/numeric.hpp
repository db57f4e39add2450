// Numeric helpers shared by the whole project.
//
// Every min/max that must ignore a NaN operand uses fmin/fmax semantics; every
// float-to-integer conversion that is meant to saturate goes through
// saturating_cast; pot laws and other values derived from one setting are kept
// in a OneEntryCache keyed by the exact bit pattern of that setting.
#pragma once

#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace korvel {

// Minimum and maximum that ignore a NaN operand (NaN only when both are NaN).
inline double nan_min(double a, double b) {
  if (a != a || b != b) return std::fmin(a, b);
  return a < b ? a : b;
}
inline double nan_max(double a, double b) {
  if (a != a || b != b) return std::fmax(a, b);
  return a > b ? a : b;
}
inline float nan_min(float a, float b) {
  return std::fmin(a, b);
}
inline float nan_max(float a, float b) {
  return std::fmax(a, b);
}

// "max with lo, then min with hi": a NaN input gives lo; infinities give the
// nearest end. lo must not exceed hi.
inline double clamp_nan(double x, double lo, double hi) {
  return nan_min(nan_max(x, lo), hi);
}
inline float clamp_nan(float x, float lo, float hi) {
  return std::fmin(std::fmax(x, lo), hi);
}

// Clamp to 0..1, the way every pot position is read.
inline double clamp01(double x) {
  return clamp_nan(x, 0.0, 1.0);
}
inline float clamp01(float x) {
  return clamp_nan(x, 0.0f, 1.0f);
}

// Converts a floating-point value to an integer type, truncating toward zero:
// NaN gives 0, values beyond the type's range give its nearest end.
template <std::integral Int, std::floating_point Float>
constexpr Int saturating_cast(Float x) {
  using limits = std::numeric_limits<Int>;
  if (x != x) return Int{0};
  // The bounds are exact in Float because they are powers of two (or zero).
  constexpr Float upper = static_cast<Float>(limits::max() / 2 + 1) * Float{2};  // max + 1
  constexpr Float lower = static_cast<Float>(limits::min());
  if (x >= upper) return limits::max();
  if (x <= lower) return limits::min();  // 0 for unsigned types
  return static_cast<Int>(x);
}

// Index into a table of `size` entries from a value that may be NaN or out of
// range: truncates, NaN gives 0, the result lies in 0..size-1 (size > 0).
template <std::floating_point Float>
constexpr std::size_t saturating_index(Float x, std::size_t size) {
  const std::size_t i = saturating_cast<std::size_t>(x);
  return i < size ? i : size - 1;
}

// Catmull-Rom cubic between p1 (f = 0) and p2 (f = 1) of four equally spaced
// samples p0..p3, the slopes at p1 and p2 being the central differences.
inline double catmull_rom(double p0, double p1, double p2, double p3, double f) {
  return p1 +
         f / 2 *
             ((p2 - p0) + f * ((2 * p0 - 5 * p1 + 4 * p2 - p3) + f * (3 * (p1 - p2) + p3 - p0)));
}

// The exact 64-bit pattern of a double, the key of the one-entry caches.
inline std::uint64_t bits_of(double x) {
  return std::bit_cast<std::uint64_t>(x);
}

// Holds the value derived from the last key it was asked for; recomputes only
// when the key's bit pattern changes. Plain value type: copies keep the entry.
template <class T>
class OneEntryCache {
 public:
  template <class Compute>
  const T& get(double key, Compute&& compute) {
    const std::uint64_t k = bits_of(key);
    if (!valid_ || k != key_) {
      value_ = compute(key);
      key_ = k;
      valid_ = true;
    }
    return value_;
  }
  void clear() { valid_ = false; }

 private:
  std::uint64_t key_ = 0;
  bool valid_ = false;
  T value_{};
};

}  // namespace korvel
