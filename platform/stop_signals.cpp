/*
 * Turns SIGTERM and SIGINT into data the run loop can read.
 */
#include "platform/stop_signals.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

namespace korvel::platform {

StopSignals::StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before the descriptor is opened, since an unblocked signal would take its default
  // action instead of waiting to be read.
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

StopSignals::~StopSignals() {
  if (fd_ >= 0) close(fd_);
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int StopSignals::take() {
  int last = 0;
  signalfd_siginfo info;
  // Reads until the non-blocking descriptor has nothing left.
  while (fd_ >= 0 && read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    last = static_cast<int>(info.ssi_signo);
  return last;
}

}  // namespace korvel::platform
