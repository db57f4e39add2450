// Flush-to-zero and denormals-are-zero for the length of a scope (the SSE
// control register of the calling thread), restored to what it was on exit.
// The wrappers put process and reset inside one.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace fw {

class ScopedFlushToZero {
 public:
#if defined(__x86_64__) || defined(_M_X64)
  static constexpr std::uint32_t kFlushToZero = 0x8000;       // MXCSR bit 15
  static constexpr std::uint32_t kDenormalsAreZero = 0x0040;  // MXCSR bit 6

  ScopedFlushToZero() : saved_(_mm_getcsr()) {
    _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
  }
  ~ScopedFlushToZero() {
    _mm_setcsr(saved_);
  }

 private:
  std::uint32_t saved_;
#else
  ScopedFlushToZero() = default;
#endif

 public:
  ScopedFlushToZero(const ScopedFlushToZero&) = delete;
  ScopedFlushToZero& operator=(const ScopedFlushToZero&) = delete;
};

}  // namespace fw
