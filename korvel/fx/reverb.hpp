// The reverb: an eight-line feedback delay network with a Householder mixing
// step, per-line low-cut and high-cut damping, line lengths swept +-0.12 ms by
// a 0.13 Hz LFO, a stereo pre-delay and a mid/side width. Its output adds the
// reverberation to the running signal, so the chain's mix is its level.
#pragma once

#include <array>
#include <cstdint>

#include "korvel-core/circuit/numeric.hpp"
#include "korvel/fx/cuts.hpp"
#include "korvel/fx/line_bank.hpp"
#include "korvel/fx/settings.hpp"

namespace korvel {

class Reverb {
 public:
  static constexpr std::size_t kLines = 8;

  // Network lines of 0.2 s + 4 cells, pre-delay lines of 0.21 s + 4 cells.
  // Allocates. [main]
  void prepare(double sample_rate);
  // Every control from `current`; the network takes the input scaled by
  // input_gain (the slot's fade-in, 1 when steady). [audio]
  Stereo process(Stereo run, const FxSettings& current, double sample_rate,
                 double input_gain) noexcept;
  // Empties every line and filter; the LFO phase runs on. [audio]
  void clear() noexcept;

 private:
  // Line lengths in samples and loop gains; they follow size, decay and rate.
  struct Lines {
    std::array<double, kLines> length{};  // samples
    std::array<double, kLines> gain{};
  };
  // [audio]
  const Lines& lines_for(double size, double decay, double sample_rate) noexcept {
    const std::array<std::uint64_t, 3> key = {bits_of(size), bits_of(decay), bits_of(sample_rate)};
    if (!lines_valid_ || key != lines_key_) take_lines(size, decay, sample_rate, key);
    return lines_cache_;
  }
  void take_lines(double size, double decay, double sample_rate,
                  const std::array<std::uint64_t, 3>& key) noexcept;

  LineBank<kLines> lines_;
  LineBank<2> predelay_;  // left, right
  // Each line's damping (OnePoleBandPass): its low-cut and high-cut states.
  struct Damping {
    std::array<double, kLines> low{};
    std::array<double, kLines> high{};
  };
  Damping damping_{};
  double phase_ = 0.0;  // LFO, cycles 0..1

  Lines lines_cache_{};
  std::array<std::uint64_t, 3> lines_key_{};
  bool lines_valid_ = false;
  std::array<std::uint64_t, 3> damping_key_{};
  double cut_low_ = 0.0;
  double cut_high_ = 0.0;
  bool damping_valid_ = false;
};

}  // namespace korvel
