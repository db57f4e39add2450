// Long table builds split over threads: an index range cut into contiguous
// slices, one thread each, for builds whose points do not depend on one
// another. A point's result depends only on its index, so the table comes out
// the same whatever the number of slices.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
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
// on the calling thread. Returns when every slice is done; an exception from
// any slice (an allocation failing, say) is rethrown to the caller once all
// the slices have ended. New threads start with the fast-math flag off. [main]
template <class Work>
void run_in_slices(std::size_t count, std::size_t slices, const Work& work) {
  const std::size_t n = std::clamp<std::size_t>(slices, 1, std::max<std::size_t>(count, 1));
  std::vector<std::exception_ptr> errors(n);
  const auto slice = [&](std::size_t k) noexcept {
    try {
      work(count * k / n, count * (k + 1) / n);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(n - 1);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    try {
      threads.emplace_back(slice, k);
    } catch (const std::system_error&) {
      slice(k);
    }
  }
  slice(n - 1);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace korvel
