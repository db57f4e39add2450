// The process-wide allowance of voice worker threads, shared by every
// plug-in instance in the process: min(4, max(p - 2, 0) / 3) for p
// processors, of which `in_use` are reserved by running pools.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvel {

// Workers one instance asks for with p processors: 0 up to 4 processors,
// 1 for 5..7, 2 for 8..10, 3 for 11..13, 4 from 14. [any]
constexpr std::uint32_t voice_worker_count(std::uint32_t processors) {
  const std::uint32_t spare = processors > 2 ? processors - 2 : 0;
  return spare / 3 < 4 ? spare / 3 : 4;
}

class ThreadBudget {
 public:
  using ProcessorCount = std::uint32_t (*)() noexcept;

  // `processors` reports the processor count (tests pass their own); it is
  // asked here and at every reservation, never by `available`. [main]
  explicit ThreadBudget(ProcessorCount processors);
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  // The one budget of the process, on the process's processor count. [any]
  static ThreadBudget& process_wide();

  // voice_worker_count of the processor count at this moment. [any]
  std::uint32_t allowance() const noexcept;
  // Reserves up to `wanted` threads within the allowance; the number
  // reserved (compare-and-exchange loop on in_use). [main], [helper]
  std::uint32_t reserve(std::uint32_t wanted) noexcept;
  // Returns `count` reserved threads. [any]
  void release(std::uint32_t count) noexcept;
  // Threads the allowance (as the last reservation found it) still has free
  // now, 0 when used up. Asks the system nothing, so the audio thread may
  // call it every block. [any]
  std::uint32_t available() const noexcept;
  std::uint32_t in_use() const noexcept { return in_use_.load(std::memory_order_relaxed); }

 private:
  ProcessorCount processors_;
  std::atomic<std::uint32_t> allowance_;  // at the last reservation
  std::atomic<std::uint32_t> in_use_{0};
};

}  // namespace korvel
