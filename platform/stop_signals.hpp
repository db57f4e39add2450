// SIGTERM and SIGINT as a readable descriptor: the constructor blocks both
// signals in the calling thread (create it before any other thread, so every
// later thread inherits the mask) and opens a signalfd for them; the run loop
// polls `fd()`. The destructor restores the previous mask. [main]
#pragma once

#include <signal.h>

namespace korvel::platform {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int fd() const { return fd_; }  // -1 when the descriptor could not be made
  // Reads the pending signals; the last one's number, or 0 for none.
  int take();

 private:
  int fd_ = -1;
  sigset_t previous_{};
};

}  // namespace korvel::platform
