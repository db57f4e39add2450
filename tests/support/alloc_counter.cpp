/*
 * Replaces the program's global operator new and delete with versions that tally calls in
 * thread-local totals. An AllocationCounter copies the totals when built and later reports the
 * difference, so counters can nest without resetting each other. It must be read on the thread
 * that built it; a block freed on another thread counts there.
 */
#include "tests/support/alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t t_allocations = 0;
thread_local std::size_t t_frees = 0;
// One function serves all the delete forms, since std::free takes memory from both malloc and
// aligned_alloc.
void counted_free(void* p) noexcept {
  if (p) ++t_frees;
  std::free(p);
}
}  // namespace

namespace korvel::test {

AllocationCounter::AllocationCounter() : start_(t_allocations), start_frees_(t_frees) {}
AllocationCounter::~AllocationCounter() = default;
std::size_t AllocationCounter::count() const {
  return t_allocations - start_;
}
std::size_t AllocationCounter::frees() const {
  return t_frees - start_frees_;
}

}  // namespace korvel::test

// Replacement global allocation functions (counted per thread).
void* operator new(std::size_t size) {
  // Counted before the attempt, so a failed allocation counts too.
  ++t_allocations;
  // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  // Forwarding leaves the counting to the scalar form, so an array counts once.
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t align) {
  ++t_allocations;
  const std::size_t a = static_cast<std::size_t>(align);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc may require: 20 bytes
  // at alignment 16 become 32.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return operator new(size, align);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  counted_free(p);
}
