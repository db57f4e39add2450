// Counts heap allocations made through the global operator new, so a test can
// assert that a code path allocates nothing.
#pragma once

#include <cstddef>

namespace korvel::test {

// Allocations made by the calling thread since it started counting.
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  std::size_t count() const;

 private:
  std::size_t start_;
};

}  // namespace korvel::test
