// Biquad sections, the one-pole band-pass of the delay's echoes and the
// reverb's lines, and the EQ's low and high cut filters: five Butterworth
// slopes run side by side so that a slope change crossfades between them.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "korvel/fx/settings.hpp"

namespace korvel {

// Normalised by a0.
struct Biquad {
  double a1 = 0.0;
  double a2 = 0.0;
  double b0 = 1.0;
  double b1 = 0.0;
  double b2 = 0.0;
};

// The coefficient 1 - exp(-2 pi f / sample_rate) of a one-pole at f Hz. [any]
inline double one_pole_coefficient(double frequency_hz, double sample_rate) noexcept {
  return 1.0 - std::exp(-2.0 * std::numbers::pi * frequency_hz / sample_rate);
}

// A one-pole low cut (its state is the low band taken out) followed by a
// one-pole high cut. [audio]
struct OnePoleBandPass {
  double low = 0.0;   // low-cut state
  double high = 0.0;  // high-cut state, the output
  double process(double x, double low_coefficient, double high_coefficient) noexcept {
    low += (x - low) * low_coefficient;
    high += (x - low - high) * high_coefficient;
    return high;
  }
};

// Two doubles, one per stereo channel, operated on lane by lane: the same
// arithmetic as two scalar steps, in half the instructions.
using StereoLanes = double __attribute__((vector_size(16)));
using StereoFloatLanes = float __attribute__((vector_size(8)));

// Both lanes rounded to float, as doubles. Explicit vector conversions: GCC
// 12 folds a vector built from float casts of another vector's lanes, cast
// back to double, into that vector, and the rounding is lost. [any]
inline StereoLanes round_to_float(StereoLanes x) noexcept {
  return __builtin_convertvector(__builtin_convertvector(x, StereoFloatLanes), StereoLanes);
}

// The states of a biquad (transposed direct form II) on both channels.
struct StereoBiquadState {
  StereoLanes s1{};
  StereoLanes s2{};
};

// Inlined where they are used, so the note that 32-byte vectors pass
// differently without AVX does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// Each lane of s below 1e-25 in magnitude set to 0 (a NaN kept): the
// magnitude by clearing the sign bit, one comparison. The lane helpers take
// and give vectors by reference, so that no instantiation passes a 32-byte
// vector by value. [audio]
template <class Lanes>
[[gnu::always_inline]] inline void flush_tiny(Lanes& s) noexcept {
  using Bits = decltype(s < s);
  const Bits magnitude_bits = (Bits)s & 0x7FFFFFFFFFFFFFFF;
  s = (Lanes)magnitude_bits < 1e-25 ? Lanes{} : s;
}

// Both states of s through flush_tiny. [audio]
template <class State>
[[gnu::always_inline]] inline void flush_states(State& s) noexcept {
  flush_tiny(s.s1);
  flush_tiny(s.s2);
}

// The biquad step on any vector of lanes, with scalar or per-lane
// coefficients: u in, y out. Without Flush the caller flushes the states
// itself (every few dozen steps is soon enough: a state needs hundreds of
// steps to decay from 1e-25 to the denormals). [audio]
template <bool Flush = true, class Lanes, class Coefficients, class State>
[[gnu::always_inline]] inline void biquad_lanes(const Coefficients& c, State& s,
                                                Lanes& u) noexcept {
  const Lanes y = c.b0 * u + s.s1;
  s.s1 = c.b1 * u - c.a1 * y + s.s2;
  s.s2 = c.b2 * u - c.a2 * y;
  if (Flush) flush_states(s);
  u = y;
}

// Steps between two flushes of the filters that flush their states
// themselves.
inline constexpr unsigned kFlushInterval = 32;
#pragma GCC diagnostic pop

inline constexpr std::size_t kCutSlopeCount = 5;  // 12, 24, 36, 48, 96 dB/octave
inline constexpr std::size_t kCutMaxSections = 8;

// A low cut (high-pass) or a high cut (low-pass) with its five slope options.
class CutFilter {
 public:
  enum class Kind { kLowCut, kHighCut };
  explicit CutFilter(Kind kind) : kind_(kind) {}

  // Sections for a corner at frequency_hz (held at 0.45 x the rate). [audio]
  void design(double frequency_hz, double sample_rate) noexcept;
  // Weight 1 for `slope`, 0 for the others. Stops on a slope above 4. [any]
  void select(std::size_t slope);
  // Moves every weight by (wanted - weight) x w, toward `slope`. [audio]
  void ramp_weights(std::size_t slope, double w) noexcept;
  void clear_states() noexcept {
    wide_states_ = {};
    option1_states_ = {};
    flush_countdown_ = kFlushInterval;
  }

  // Runs every option on both channels of x and blends them by weight;
  // `amount` 0 passes x unchanged, 1 gives the filtered signal. The states
  // are flushed of values below 1e-25 every kFlushInterval steps. Inline:
  // it runs inside the EQ's step. [audio]
  StereoLanes process(StereoLanes x, double amount) noexcept;

 private:
  // Option 4's eight sections run in the low half of four-wide vectors
  // beside options 3, 2 and 0 in the high half (4 + 3 + 1 sections, each
  // chain starting from the input), both channels in each half; option 1
  // runs in a pair alone. Every lane computes exactly its section's step.
  using FourLanes = double __attribute__((vector_size(32)));
  // What the high half runs: option 3's four sections, then option 2's
  // three, then option 0's one.
  struct OptionSection {
    std::size_t option, section;
  };
  static constexpr OptionSection kHighHalf[kCutMaxSections] = {{3, 0}, {3, 1}, {3, 2}, {3, 3},
                                                               {2, 0}, {2, 1}, {2, 2}, {0, 0}};
  struct WideBiquad {
    FourLanes a1, a2, b0, b1, b2;
  };
  struct WideState {
    FourLanes s1{}, s2{};
  };

  Kind kind_;
  std::array<std::array<Biquad, kCutMaxSections>, kCutSlopeCount> coefficients_{};
  std::array<WideBiquad, kCutMaxSections> wide_coefficients_{};
  std::array<WideState, kCutMaxSections> wide_states_{};
  std::array<StereoBiquadState, 2> option1_states_{};
  unsigned flush_countdown_ = kFlushInterval;  // steps until the states are flushed
  std::array<double, kCutSlopeCount> weights_{1.0, 0.0, 0.0, 0.0, 0.0};
  // The option whose weight is exactly 1 while every other is exactly 0
  // (the blend is then that option's output), else kCutSlopeCount.
  std::size_t sole_ = 0;
};

// ---------------------------------------------------------------------------
// Inline definitions

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
[[gnu::always_inline]] inline StereoLanes CutFilter::process(StereoLanes x,
                                                             double amount) noexcept {
  std::array<StereoLanes, kCutSlopeCount> u;
  u[1] = x;
  biquad_lanes<false>(coefficients_[1][0], option1_states_[0], u[1]);
  biquad_lanes<false>(coefficients_[1][1], option1_states_[1], u[1]);
  FourLanes v = {x[0], x[1], x[0], x[1]};
#pragma GCC unroll 8
  for (std::size_t step = 0; step < kCutMaxSections; ++step) {
    const auto [o, k] = kHighHalf[step];
    if (k == 0 && step > 0) {
      u[kHighHalf[step - 1].option] = StereoLanes{v[2], v[3]};
      v[2] = x[0];
      v[3] = x[1];
    }
    biquad_lanes<false>(wide_coefficients_[step], wide_states_[step], v);
  }
  if (--flush_countdown_ == 0) {
    flush_countdown_ = kFlushInterval;
    for (WideState& st : wide_states_) flush_states(st);
    for (StereoBiquadState& st : option1_states_) flush_states(st);
  }
  u[0] = StereoLanes{v[2], v[3]};
  u[4] = StereoLanes{v[0], v[1]};
  // With one option alone the other terms of the blend are zeros (every
  // section's output is finite).
  StereoLanes sum{};
  if (sole_ < kCutSlopeCount) {
    sum = u[sole_];
  } else {
    for (std::size_t o = 0; o < kCutSlopeCount; ++o) sum += weights_[o] * u[o];
  }
  if (amount == 0.0) return x;
  return x + (sum - x) * amount;
}

#pragma GCC diagnostic pop

}  // namespace korvel
