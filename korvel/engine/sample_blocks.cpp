/*
 * Runs the per-sample arithmetic of the audio path on vectors, then finishes the samples that
 * don't fill a vector one at a time. The vector and scalar loops of a function must stay in step,
 * since the block length alone decides which of them handles a sample. No state is kept between
 * calls.
 */
#include "korvel/engine/sample_blocks.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "korvel-core/base/dispatch.hpp"

namespace korvel::detail {

namespace {
// Four doubles, four and eight floats: two-wide halves in the baseline form,
// whole AVX registers in the x86-64-v3 one.
using Doubles = double __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));
using Bits4 = std::uint32_t __attribute__((vector_size(16)));
using Floats8 = float __attribute__((vector_size(32)));
using Bits8 = std::uint32_t __attribute__((vector_size(32)));
constexpr std::size_t kDoublesWidth = 4;
constexpr std::size_t kFloatsWidth = 8;
}  // namespace

KORVEL_HOT void add_block(double* into, const double* from, std::size_t n) noexcept {
  // Rounds n down to a multiple of four: n = 10 gives 8, so samples 8 and 9 go to the scalar loop.
  const std::size_t whole = n / kDoublesWidth * kDoublesWidth;
  for (std::size_t i = 0; i < whole; i += kDoublesWidth) {
    Doubles a, b;
    // Copying through memcpy lets the buffers have any double alignment; dereferencing a Doubles
    // pointer would require the vector's own.
    std::memcpy(&a, into + i, sizeof a);
    std::memcpy(&b, from + i, sizeof b);
    a += b;
    std::memcpy(into + i, &a, sizeof a);
  }
  for (std::size_t i = whole; i < n; ++i) into[i] += from[i];
}

KORVEL_HOT void scaled_mix_to_float(const double* mix_left, const double* mix_right, double level,
                                    std::size_t n, float* left, float* right) noexcept {
  const std::size_t whole = n / kDoublesWidth * kDoublesWidth;
  for (std::size_t i = 0; i < whole; i += kDoublesWidth) {
    Doubles ml, mr;
    std::memcpy(&ml, mix_left + i, sizeof ml);
    std::memcpy(&mr, mix_right + i, sizeof mr);
    Floats4 l = __builtin_convertvector(ml * level, Floats4);
    Floats4 r = __builtin_convertvector(mr * level, Floats4);
    // With the sign bit cleared, infinity is exactly 0x7F800000 and NaNs lie above it, so a
    // smaller pattern means finite. The test follows the conversion to float, so a finite double
    // such as 1e39 that overflows to infinity is caught too.
    const auto finite_l = ((Bits4)l & 0x7FFFFFFFu) < 0x7F800000u;
    const auto finite_r = ((Bits4)r & 0x7FFFFFFFu) < 0x7F800000u;
    const auto finite = finite_l & finite_r;
    l = finite ? l : Floats4{};
    r = finite ? r : Floats4{};
    std::memcpy(left + i, &l, sizeof l);
    std::memcpy(right + i, &r, sizeof r);
  }
  for (std::size_t i = whole; i < n; ++i) {
    float l = static_cast<float>(mix_left[i] * level);
    float r = static_cast<float>(mix_right[i] * level);
    if (!std::isfinite(l) || !std::isfinite(r)) l = r = 0;
    left[i] = l;
    right[i] = r;
  }
}

KORVEL_HOT void scale_block(std::span<float> x, float gain) noexcept {
  const std::size_t whole = x.size() / kFloatsWidth * kFloatsWidth;
  for (std::size_t i = 0; i < whole; i += kFloatsWidth) {
    Floats8 v;
    std::memcpy(&v, x.data() + i, sizeof v);
    v *= gain;
    std::memcpy(x.data() + i, &v, sizeof v);
  }
  for (std::size_t i = whole; i < x.size(); ++i) x[i] *= gain;
}

// Lane by lane, which the maximum does not mind.
KORVEL_HOT float block_peak(std::span<const float> x, float peak) noexcept {
  const std::size_t whole = x.size() / kFloatsWidth * kFloatsWidth;
  // Every lane starts at the incoming peak, so the result can't drop below it and an empty block
  // returns it unchanged.
  Floats8 lanes = Floats8{} + peak;
  for (std::size_t i = 0; i < whole; i += kFloatsWidth) {
    Floats8 v;
    std::memcpy(&v, x.data() + i, sizeof v);
    const Floats8 a = (Floats8)((Bits8)v & 0x7FFFFFFFu);  // |v|
    // A comparison with NaN is false, so the old lane value must stay the second choice; swapping
    // the operands would let a NaN in.
    lanes = a > lanes ? a : lanes;
  }
  for (std::size_t k = 0; k < kFloatsWidth; ++k) peak = lanes[k] > peak ? lanes[k] : peak;
  for (std::size_t i = whole; i < x.size(); ++i) {
    const float a = std::fabs(x[i]);
    peak = a > peak ? a : peak;
  }
  return peak;
}

}  // namespace korvel::detail
