/*
 * Gives busy waits their processor pause hint and their scheduler yield.
 */
#include "korvel-core/voice/common/voice_settings.hpp"

#include <sched.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace korvel {

// The body is empty on processors other than x86 and 64-bit Arm.
void SystemSpinOps::pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void SystemSpinOps::yield_now() {
  sched_yield();
}

}  // namespace korvel
