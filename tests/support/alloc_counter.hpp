// Counts heap allocations and frees made through the global operator new and
// delete, so a test can assert that a code path allocates and frees nothing.
#pragma once

#include <cstddef>

namespace korvel::test {

// Allocations (and frees of non-null pointers) made by the calling thread
// since it started counting.
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  std::size_t count() const;
  std::size_t frees() const;

 private:
  std::size_t start_;
  std::size_t start_frees_;
};

}  // namespace korvel::test
