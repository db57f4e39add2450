#include "platform/parker.hpp"

#include "platform/futex.hpp"

namespace platform {

void Parker::park() noexcept {
  if (state_.fetch_sub(1, std::memory_order_acquire) == kToken) return;
  for (;;) {
    futex_wait(state_, kParked);
    std::uint32_t token = kToken;
    // Only unpark moves the word away from parked, so a token is there.
    if (state_.compare_exchange_strong(token, kEmpty, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      return;
  }
}

bool Parker::park_for(std::chrono::nanoseconds timeout) noexcept {
  if (state_.fetch_sub(1, std::memory_order_acquire) == kToken) return true;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left > std::chrono::nanoseconds::zero()) futex_wait(state_, kParked, left);
    // Leave the parked state; a token that arrived meanwhile is consumed.
    if (state_.load(std::memory_order_relaxed) == kToken ||
        left <= std::chrono::nanoseconds::zero())
      return state_.exchange(kEmpty, std::memory_order_acquire) == kToken;
  }
}

void Parker::unpark() noexcept {
  if (state_.exchange(kToken, std::memory_order_release) == kParked) futex_wake_one(state_);
}

}  // namespace platform
