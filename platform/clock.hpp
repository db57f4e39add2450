// The monotonic clock, and a clock handle that tests can replace.
#pragma once

#include <chrono>

namespace platform {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Never goes backwards; unaffected by changes of the wall-clock time. [any]
inline Instant monotonic_now() noexcept {
  return Clock::now();
}

// What reads the time: the monotonic clock unless a test gives another
// function. A plain function pointer, so calling it never allocates.
using ClockFn = Instant (*)() noexcept;

}  // namespace platform
