#include "platform/fpu.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

#if defined(__x86_64__)
TEST(Fpu, DenormalBitsAreSetAndClearedAloneAndTakeEffect) {
  // The other control bits (the low six are sticky status flags that the
  // arithmetic below sets).
  auto other_controls = [] { return _mm_getcsr() & ~platform::kDenormalBits & ~0x3Fu; };
  const std::uint32_t saved = _mm_getcsr();
  const std::uint32_t others = other_controls();

  platform::set_denormal_bits(platform::kDenormalBits);
  EXPECT_EQ(platform::denormal_bits(), platform::kDenormalBits);
  EXPECT_EQ(other_controls(), others);
  volatile double tiny = std::numeric_limits<double>::min();
  volatile double half = tiny / 2;  // a denormal result, flushed
  EXPECT_EQ(half, 0.0);

  platform::set_denormal_bits(platform::kFlushToZero);
  EXPECT_EQ(platform::denormal_bits(), platform::kFlushToZero);
  platform::set_denormal_bits(0);
  EXPECT_EQ(platform::denormal_bits(), 0u);
  half = tiny / 2;
  EXPECT_GT(half, 0.0);
  EXPECT_EQ(other_controls(), others);
  _mm_setcsr(saved);
}
#endif

}  // namespace
