// The processor's pause hint and the floating-point control bits that flush
// denormal results to zero (FTZ, MXCSR bit 15) and read denormal inputs as
// zero (DAZ, bit 6). Other architectures pause with nothing and report 0.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform {

inline constexpr std::uint32_t kFlushToZero = 0x8000;
inline constexpr std::uint32_t kDenormalsAreZero = 0x0040;
inline constexpr std::uint32_t kDenormalBits = kFlushToZero | kDenormalsAreZero;

// One spin-loop pause. [any]
inline void cpu_pause() noexcept {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

// The calling thread's FTZ and DAZ bits (kDenormalBits mask). [any]
inline std::uint32_t denormal_bits() noexcept {
#if defined(__x86_64__)
  return _mm_getcsr() & kDenormalBits;
#else
  return 0;
#endif
}

// Sets the calling thread's FTZ and DAZ bits to `bits` (masked), leaving
// every other control bit as it is. [any]
inline void set_denormal_bits(std::uint32_t bits) noexcept {
#if defined(__x86_64__)
  _mm_setcsr((_mm_getcsr() & ~kDenormalBits) | (bits & kDenormalBits));
#else
  (void)bits;
#endif
}

}  // namespace platform
