// A bounded wait for a state that another thread or process reaches.
#pragma once

#include <chrono>
#include <thread>

namespace korvel::test {

// Polls the condition every millisecond until it holds (true) or 4 s have
// passed (false).
template <class F>
bool eventually(F&& condition) {
  for (int i = 0; i < 4000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace korvel::test
