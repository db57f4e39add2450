// The output coupling between the voice engine's stereo mix and the
// effects: a sub-audible high-pass, as the coupling capacitors of an
// instrument's output stage. It takes out the slow step that the VCA's
// control feedthrough leaves at every note-on and release (a DC pedestal
// while a key is held) and the sub-audible part of a percussive note's
// onset, without touching what is heard: a sixth-order Butterworth
// high-pass at 14 Hz, flat within 0.01 dB from 25 Hz up and 0.06 dB down at
// 20 Hz.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvel {

class OutputCoupling {
 public:
  static constexpr double kCornerHz = 14;

  // Coefficients for the host rate (Hz); clears the state. [main]
  void prepare(double rate_hz) noexcept;
  // Clears the state. [audio], [main]
  void reset() noexcept;
  // Filters one stereo sample in place. [audio]
  void process(double& left, double& right) noexcept {
    const Lanes y = step(state_, Lanes{left, right});
    left = y[0];
    right = y[1];
    if (++since_settle_ == kSettleInterval) settle();
  }
  // Filters a block in place, each channel's sample read as a double and
  // written rounded to float: the same bits as process on each sample.
  // [audio]
  void process(std::span<float> left, std::span<float> right) noexcept;

 private:
  // Every this many samples a state that has decayed below any audible
  // level is dropped, so a silence ends in exact zeros soon after a tail
  // and never runs on in subnormal numbers. Counted in the filter's own
  // samples, so where it happens never depends on how the host cuts its
  // blocks.
  static constexpr std::uint32_t kSettleInterval = 128;
  void settle() noexcept;

  // Both channels side by side: left in lane 0, right in lane 1.
  using Lanes = double __attribute__((vector_size(16)));

  // One second-order section of the high-pass in transposed direct form II,
  // each coefficient in both lanes. Its numerator is b0 (1 - 2 z^-1 + z^-2):
  // b2 equals b0, so the b0 x product serves both.
  struct Section {
    Lanes b0{1, 1}, b1{}, a1{}, a2{};
  };
  static constexpr std::size_t kSections = 3;                 // pole pairs
  using State = std::array<std::array<Lanes, 2>, kSections>;  // [section][z1, z2]

  // Unrolled, so that a block's state stays in registers.
  Lanes step(State& state, Lanes x) const noexcept {
#pragma GCC unroll 3
    for (std::size_t k = 0; k < kSections; ++k) {
      const Section& c = sections_[k];
      std::array<Lanes, 2>& z = state[k];
      const Lanes b0x = c.b0 * x;
      const Lanes y = b0x + z[0];
      z[0] = c.b1 * x - c.a1 * y + z[1];
      z[1] = b0x - c.a2 * y;
      x = y;
    }
    return x;
  }

  std::array<Section, kSections> sections_{};
  State state_{};
  std::uint32_t since_settle_ = 0;
};

}  // namespace korvel
