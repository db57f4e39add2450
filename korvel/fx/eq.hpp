// The tilt equaliser: a pair of opposite shelves around a pivot, a bass shelf
// at 300 Hz, low and high cuts with five slopes, a saturator and an output
// gain, with an analog mode of faint noise and small random gain offsets.
// Parameter changes ramp linearly over 20 ms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "korvel/fx/cuts.hpp"
#include "korvel/fx/settings.hpp"

namespace korvel {

struct EqSettings {
  double tilt = 0.0;              // dB: the high shelf's gain, the low shelf's negated
  double pivot = 900.0;           // Hz
  double bass = 0.0;              // dB
  double q = 0.7071067811865476;  // of both tilt shelves
  double bass_q = 0.7071067811865476;
  double low = 20.0;          // Hz, low cut; 20 bypasses it
  double high = 22000.0;      // Hz, high cut; 22000 bypasses it
  double output = 0.0;        // dB
  double analog = 0.0;        // above 0.5: drift offsets drawn; above 0: noise
  double saturation = 0.0;    // 0..1
  std::size_t low_slope = 0;  // 0..4: 12, 24, 36, 48, 96 dB/octave
  std::size_t high_slope = 0;

  // Every field compared as a number: a NaN field never equals.
  bool operator==(const EqSettings&) const = default;
};

// The EQ's record from a snapshot (the chain mixes the EQ itself); the slopes
// are capped at 4. [any]
EqSettings eq_settings_from(const FxSettings& settings);

class TiltEq {
 public:
  TiltEq(std::uint64_t seed_left, std::uint64_t seed_right);

  // Jumps to `settings` at `sample_rate` and clears every state (the drift
  // generators keep theirs). Stops on a slope above 4. [main] [audio]
  void reset(double sample_rate, const EqSettings& settings);
  // A changed record starts a 20 ms ramp from the values reached. [audio]
  void update_params(const EqSettings& settings) noexcept;
  // [audio]
  StereoFloat process(StereoFloat in) noexcept;

 private:
  void design() noexcept;
  void drift_step(const EqSettings& incoming) noexcept;
  double draw(std::size_t channel) noexcept;  // advances the channel's generator; 0..1
  double saturate(std::size_t channel, double u) noexcept;

  double sample_rate_ = 48000.0;
  // The low, high and bass shelves, both channels side by side (each
  // channel's coefficients in its lane).
  struct StereoBiquad {
    StereoLanes a1{}, a2{}, b0{}, b1{}, b2{};
  };
  std::array<StereoBiquadState, 3> shelf_states_{};
  std::array<StereoBiquad, 3> shelf_coefficients_{};
  std::array<std::uint64_t, 2> drift_rng_{};
  std::array<std::array<double, 3>, 2> drift_offsets_{};  // dB
  std::array<std::array<double, 3>, 2> drift_current_{};  // dB
  std::array<double, 2> saturation_history_{};
  EqSettings current_{};
  EqSettings target_{};
  CutFilter low_cut_{CutFilter::Kind::kLowCut};
  CutFilter high_cut_{CutFilter::Kind::kHighCut};
  std::size_t ramp_remaining_ = 0;
  unsigned redesign_counter_ = 0;
  unsigned flush_countdown_ = kFlushInterval;  // steps until the shelves are flushed
  double output_gain_ = 1.0;
};

}  // namespace korvel
