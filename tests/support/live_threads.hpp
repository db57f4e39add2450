// The process's threads as the tests that count them need them.
#pragma once

#include <string>
#include <vector>

namespace korvel::test {

// The names of this process's threads that have not begun to exit. A thread
// whose join has returned can stay listed for a moment while the kernel
// finishes it (longer on a loaded machine); such a thread is marked exiting
// before its joiner wakes, so it is never counted here.
std::vector<std::string> live_thread_names();

// The names of this process's threads that are asleep in the kernel (state
// S: parked, or blocked on a lock or a read), not running or runnable.
std::vector<std::string> sleeping_thread_names();

}  // namespace korvel::test
