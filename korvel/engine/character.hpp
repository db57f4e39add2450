// A voice slot's analogue character: a fixed offset per oscillator, a slow
// random walk (4 s time constant) and a fast jitter low-passed at 30 Hz,
// combined into three pitch offsets (cents) and a filter offset, plus the
// slot's pan position. Deterministic from the engine seed and slot index, so
// a project sounds the same every time it loads.
//
// A plain value owned by its engine voice; touched only by the thread that
// holds that voice's lock. Nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvel {

struct DriftOutputs {
  std::array<double, 3> pitch{};  // cents, oscillators 1, 2, 3
  double filter = 0;
};

// One sample's offsets as a voice takes them: the three pitch ones (cents,
// oscillators 1, 2, 3) and the filter's, each already times its share.
struct DriftSample {
  static constexpr std::size_t kFilter = 3;  // index of the filter offset
  std::array<double, 4> offset;              // left unset: a block of them is written whole
};

class VoiceCharacter {
 public:
  // Seed bit 0 is ignored (the generator state is forced odd). `outputs` is
  // limited to 3 and `tolerances` to 10; the engine passes 3 and 6. [any]
  VoiceCharacter(std::uint64_t seed, std::uint64_t slot, std::uint32_t outputs,
                 std::uint32_t tolerances);

  // One standard normal deviate (Box-Muller, the partner value dropped). [any]
  double gaussian() noexcept;

  // Advances one voice sample at `rate_hz` and returns the offsets, already
  // multiplied by `depth`. Coefficients follow the rate whenever it changes
  // (bit for bit). [audio], [worker]
  DriftOutputs drift_tick(double depth, double rate_hz) noexcept;

  // The next out.size() samples at once, with the bits of as many drift_tick
  // calls: each sample's pitch offsets then times `pitch_share` and its
  // filter offset times `filter_share`. The random numbers are drawn a run
  // between refreshes at a time and the outputs stepped side by side in
  // vector lanes. [audio], [worker]
  void drift_block(double depth, double rate_hz, double pitch_share, double filter_share,
                   std::span<DriftSample> out) noexcept;

  double pan() const { return pan_; }

  // State, readable for tests.
  std::array<double, 4> slow{};
  std::array<double, 10> tolerance{};
  std::array<double, 4> offset{};
  std::array<double, 3> jitter{};
  std::uint64_t rng;
  std::uint32_t outputs;
  std::uint32_t tolerance_count;
  std::uint32_t countdown = 0;  // samples to the next refresh of `slow`

 private:
  // xorshift64* output; defined here so drift_tick's draws inline.
  std::uint64_t next() noexcept {
    std::uint64_t x = rng;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    rng = x;
    return x * 0x2545F4914F6CDD1Dull;
  }
  double uniform() noexcept { return static_cast<double>(next() >> 11) * 0x1p-53; }  // [0, 1)

  // The coefficients for `rate_hz`, recomputed when it changes.
  [[gnu::always_inline]] void follow_rate(double rate_hz) noexcept;
  // The slow walk's step, every kRefreshInterval samples.
  [[gnu::always_inline]] void refresh_slow() noexcept;

  // drift_tick's jitter step and offsets for N outputs (0: `outputs` of them).
  template <std::uint32_t N>
  DriftOutputs drift_outputs(double depth) noexcept;

  double slow_coeff_ = 0, slow_gain_ = 0, jitter_coeff_ = 0, jitter_gain_ = 0;
  double pan_;
  double rate_;  // Hz the coefficients belong to; NaN in a new character
};

// Pan of slot index i: the table entry for i mod 10 (0 centre, -1 left). [any]
double slot_pan(std::uint64_t slot) noexcept;

}  // namespace korvel
