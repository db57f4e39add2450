// A thread's parking place with token semantics: `unpark` leaves a token
// (at most one), `park` consumes it, sleeping until one arrives. An unpark
// before the park makes the park return at once, so a wake-up is never lost.
//
// State word (32-bit futex): 0 empty, 1 token present, 0xFFFFFFFF parked.
// park: fetch_sub (acquire) takes 1 -> 0 (token consumed, return) or 0 ->
// parked, then sleeps while the word reads parked and leaves by exchanging
// the word to 0 (acquire: the unparker's writes before its unpark are
// visible). unpark: exchange to 1 (release); when the old value was parked,
// wake the sleeper. Only the owning thread parks; any thread may unpark.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

class Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Sleeps until a token is there and consumes it. [owner thread]
  void park() noexcept;
  // The same, returning after `timeout` at the latest; whether a token was
  // consumed. [owner thread]
  bool park_for(std::chrono::nanoseconds timeout) noexcept;
  // Leaves a token and wakes the owner when it sleeps. Never blocks. [any]
  void unpark() noexcept;

 private:
  static constexpr std::uint32_t kEmpty = 0, kToken = 1, kParked = 0xFFFFFFFF;
  std::atomic<std::uint32_t> state_{kEmpty};
};

}  // namespace platform
