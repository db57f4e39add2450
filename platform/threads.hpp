// Threads: start a named thread and join it, best-effort real-time
// priority, yielding, and the processor count the process may use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// A started thread; joined by `join` or by the destructor.
class Thread {
 public:
  // Starts `body` on a new thread named `name` (at most 15 bytes, the Linux
  // limit; longer names are cut). An exception that leaves `body` is caught
  // and dropped, so it never terminates the process. None when the thread
  // cannot be started. [main], [helper]
  static std::optional<Thread> start(std::string name, std::function<void()> body);

  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  // Waits for the thread to end; nothing when already joined. [main], [helper]
  void join() noexcept;
  bool joinable() const { return joinable_; }

 private:
  Thread() = default;
  unsigned long handle_ = 0;  // pthread_t
  bool joinable_ = false;
};

// Longest thread name Linux keeps, in bytes.
inline constexpr std::size_t kThreadNameMax = 15;

// The calling thread's name as the system reports it. [any]
std::string current_thread_name();

// Raises the calling thread to SCHED_FIFO at `priority` (lowered to the
// RLIMIT_RTPRIO soft limit) when that limit allows real-time scheduling at
// all; otherwise, or when the call is refused, nothing changes. The first
// successful raise registers a thread-exit action that restores the previous
// policy. Whether the thread now runs real-time. [any thread, about itself]
bool raise_to_realtime(int priority) noexcept;

// Gives up the rest of the time slice (sched_yield). [any]
void yield_thread() noexcept;

// Processors the process may run on (its affinity mask); 1 when unknown. [any]
std::uint32_t processor_count() noexcept;

}  // namespace platform
