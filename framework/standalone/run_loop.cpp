/*
 * Serves timers and readable descriptors on the thread that calls run_once, with no lock around
 * the two lists. Each pass waits in poll, runs the callbacks of ready descriptors, then those of
 * due timers, and reports back on the caller's own descriptors. Callbacks may change both lists,
 * so each one is looked up again by descriptor or id just before it runs.
 */
#include "framework/standalone/run_loop.hpp"

#include <poll.h>

#include <algorithm>

namespace fw::standalone {

std::optional<HostRunLoop::TimerId> RunLoop::register_timer(std::uint32_t period_ms,
                                                            std::function<void()> callback) {
  if (period_ms == 0 || !callback) return std::nullopt;
  const TimerId id = next_id_++;
  const std::chrono::milliseconds period{period_ms};
  timers_.push_back({id, period, Clock::now() + period, std::move(callback)});
  return id;
}

void RunLoop::unregister_timer(TimerId id) {
  std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
}

bool RunLoop::register_fd(int fd, std::function<void()> on_readable) {
  if (fd < 0 || !on_readable) return false;
  for (const Fd& f : fds_)
    if (f.fd == fd) return false;
  fds_.push_back({fd, std::move(on_readable)});
  return true;
}

void RunLoop::unregister_fd(int fd) {
  std::erase_if(fds_, [fd](const Fd& f) { return f.fd == fd; });
}

std::vector<bool> RunLoop::run_once(const std::vector<int>& extra) {
  std::vector<pollfd> polled;
  for (const int fd : extra) polled.push_back({fd, POLLIN, 0});
  for (const Fd& f : fds_) polled.push_back({f.fd, POLLIN, 0});
  auto wait = kTick;
  const auto now = Clock::now();
  // Overdue timers clamp to zero, because a negative timeout would make poll block without limit.
  for (const Timer& t : timers_)
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::max(t.due - now, Clock::duration::zero())));
  poll(polled.data(), polled.size(), static_cast<int>(wait.count()));

  std::vector<bool> ready(extra.size());
  for (std::size_t i = 0; i < extra.size(); ++i)
    ready[i] = extra[i] >= 0 && (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  // Callbacks may register or unregister: run copies, skipping entries that
  // went away meanwhile.
  for (std::size_t i = extra.size(); i < polled.size(); ++i) {
    if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    for (const Fd& f : fds_)
      if (f.fd == polled[i].fd) {
        // The copy keeps the callable alive if it unregisters itself; the break then avoids
        // iterators the call may have invalidated.
        const auto callback = f.callback;
        callback();
        break;
      }
  }
  const auto after = Clock::now();
  std::vector<TimerId> due;
  for (Timer& t : timers_)
    if (t.due <= after) {
      due.push_back(t.id);
      // Missed periods are not caught up one by one: period 10, due 100, now 135 gives 135, due
      // again next pass.
      t.due = std::max(t.due + t.period, after);
    }
  for (const TimerId id : due)
    for (const Timer& t : timers_)
      if (t.id == id) {
        const auto callback = t.callback;
        callback();
        break;
      }
  return ready;
}

}  // namespace fw::standalone
