// The loops over a block of samples on the engine's and the plug-in's audio
// path: a voice's output added into the mix, the mix to the float output,
// a gain and a peak. Each has a baseline and an x86-64-v3 form (chosen at
// run time) and gives the bits of one sample at a time. [audio]
#pragma once

#include <cstddef>
#include <span>

namespace korvel::detail {

// Adds n samples of `from` into `into`.
void add_block(double* into, const double* from, std::size_t n) noexcept;

// The mix times `level` rounded to float, into left and right; a sample
// where either channel is not finite gives 0 in both.
void scaled_mix_to_float(const double* mix_left, const double* mix_right, double level,
                         std::size_t n, float* left, float* right) noexcept;

// Multiplies a block by `gain` in place.
void scale_block(std::span<float> x, float gain) noexcept;

// The largest magnitude of a block and `peak`; a NaN sample leaves it as it
// is, as std::fmax would.
float block_peak(std::span<const float> x, float peak) noexcept;

}  // namespace korvel::detail
