// The standalone host's run loop on the main thread: timers and readable
// descriptors registered by the editor (fw::HostRunLoop), the top-level
// window's X connection and the stop signals, served by poll with a 15 ms
// tick. [main]
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "framework/editor.hpp"

namespace fw::standalone {

class RunLoop final : public HostRunLoop {
 public:
  static constexpr std::chrono::milliseconds kTick{15};

  std::optional<TimerId> register_timer(std::uint32_t period_ms,
                                        std::function<void()> callback) override;
  void unregister_timer(TimerId id) override;
  bool register_fd(int fd, std::function<void()> on_readable) override;
  void unregister_fd(int fd) override;

  // Waits at most one tick for a descriptor (those registered and `extra`,
  // -1 entries skipped) and runs the callbacks that are due. Returns the
  // entries of `extra` that became readable, as flags.
  std::vector<bool> run_once(const std::vector<int>& extra);

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    TimerId id;
    std::chrono::milliseconds period;
    Clock::time_point due;
    std::function<void()> callback;
  };
  struct Fd {
    int fd;
    std::function<void()> callback;
  };
  std::vector<Timer> timers_;
  std::vector<Fd> fds_;
  TimerId next_id_ = 1;
};

}  // namespace fw::standalone
