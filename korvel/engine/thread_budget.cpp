/*
 * Hands out worker threads from one atomic count. reserve raises in_use_ and stores the allowance
 * it found, release lowers the count, and available compares the two stored numbers without asking
 * for the processor count.
 */
#include "korvel/engine/thread_budget.hpp"

#include <algorithm>

#include "platform/threads.hpp"

namespace korvel {

ThreadBudget::ThreadBudget(ProcessorCount processors)
    : processors_(processors), allowance_(voice_worker_count(processors())) {}

ThreadBudget& ThreadBudget::process_wide() {
  static ThreadBudget budget(&platform::processor_count);
  return budget;
}

std::uint32_t ThreadBudget::allowance() const noexcept {
  return voice_worker_count(processors_());
}

std::uint32_t ThreadBudget::reserve(std::uint32_t wanted) noexcept {
  const std::uint32_t allowed = allowance();
  allowance_.store(allowed, std::memory_order_relaxed);
  std::uint32_t used = in_use_.load(std::memory_order_relaxed);
  for (;;) {
    // With 8 processors the allowance is 2, so with 1 in use a request for 4 takes 1. Testing
    // before subtracting keeps the unsigned difference from wrapping when the allowance has shrunk
    // below the use.
    const std::uint32_t take = std::min(wanted, allowed > used ? allowed - used : 0);
    if (take == 0) return 0;
    if (in_use_.compare_exchange_weak(used, used + take, std::memory_order_relaxed)) return take;
  }
}

void ThreadBudget::release(std::uint32_t count) noexcept {
  in_use_.fetch_sub(count, std::memory_order_relaxed);
}

std::uint32_t ThreadBudget::available() const noexcept {
  const std::uint32_t allowed = allowance_.load(std::memory_order_relaxed), used = in_use();
  return allowed > used ? allowed - used : 0;
}

}  // namespace korvel
