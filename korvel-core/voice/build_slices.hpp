// Long table builds split over threads: an index range cut into contiguous
// slices, one thread each, for builds whose points do not depend on one
// another. A point's result depends only on its index, so the table comes out
// the same whatever the number of slices.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace korvel {

// Slices for a table build beside a voice's own build: up to four, fewer on
// a smaller machine. [main]
inline std::size_t build_slices() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

// Calls work(begin, end) on `slices` contiguous slices covering [0, count)
// (at least one slice, none empty), the last on the calling thread and each
// other on a thread of its own; a slice whose thread cannot be started runs
// on the calling thread. Returns when every slice is done. New threads start
// with the fast-math flag off. [main]
template <class Work>
void run_in_slices(std::size_t count, std::size_t slices, const Work& work) {
  const std::size_t n = std::clamp<std::size_t>(slices, 1, std::max<std::size_t>(count, 1));
  const auto bound = [count, n](std::size_t k) { return count * k / n; };
  std::vector<std::thread> threads;
  threads.reserve(n - 1);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    try {
      threads.emplace_back([&work, b = bound(k), e = bound(k + 1)] { work(b, e); });
    } catch (const std::system_error&) {
      work(bound(k), bound(k + 1));
    }
  }
  work(bound(n - 1), count);
  for (std::thread& t : threads) t.join();
}

}  // namespace korvel
