/*
 * Checks the potentiometer taper against hand-computed points and limits, then the spin-wait's
 * choice between pausing and yielding. The spin-wait runs on a fake whose clock moves only when
 * the test adds time, so the step and nanosecond of the switch are exact. A last test runs the
 * real operations and checks only the step count, which does not depend on timing.
 */
#include "korvel-core/voice/common/voice_settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace korvel {
namespace {

TEST(PotTaper, FollowsTheAudioLawAndLimitsItsInput) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, expected;
  };
  // (81^x - 1) / 80 at positions where 81^x is a whole number: 1, 3, 9, 27, 81.
  const Case cases[] = {
      {0, 0}, {0.25, 0.025}, {0.5, 0.1}, {0.75, 0.325}, {1, 1},       {-1, 0},
      {2, 1}, {-kInf, 0},    {kInf, 1},  {kNaN, 0},     {-1e-300, 0}, {1.0000001, 1},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(pot_taper(c.x), c.expected) << c.x;
  // EXPECT_DOUBLE_EQ above accepts 4 ulp; the midpoint and both ends must match exactly.
  EXPECT_EQ(pot_taper(0.5), 0.1);
  EXPECT_EQ(pot_taper(0), 0.0);
  EXPECT_EQ(pot_taper(1), 1.0);
}

// Records what a spin-wait does, on a clock the test moves by hand.
struct FakeSpinOps {
  struct Log {
    std::chrono::steady_clock::time_point time{};
    int clock_reads = 0, pauses = 0, yields = 0;
  };
  // Held by pointer so the const operations can still count; the log must outlive the wait using
  // it.
  Log* log;
  std::chrono::steady_clock::time_point now() const {
    ++log->clock_reads;
    return log->time;
  }
  void pause() const { ++log->pauses; }
  void yield_now() const { ++log->yields; }
};

TEST(SpinWait, PausesAndReadsTheClockEvery64StepsUntil20MicrosecondsPass) {
  using std::chrono::nanoseconds;
  FakeSpinOps::Log log;
  log.time += nanoseconds(123456789);  // the start is the first reading, not the epoch
  BasicSpinWait<FakeSpinOps> wait(FakeSpinOps{&log});
  const auto spins = [&](int n) {
    for (int i = 0; i < n; ++i) wait.spin();
  };
  struct Expect {
    int clock_reads, pauses, yields;
  };
  // Counts are running totals since the start, not per call: 192 steps with one yield leave 191
  // pauses.
  const auto check = [&](Expect e, const char* when) {
    EXPECT_EQ(log.clock_reads, e.clock_reads) << when;
    EXPECT_EQ(log.pauses, e.pauses) << when;
    EXPECT_EQ(log.yields, e.yields) << when;
  };

  spins(63);
  check({0, 63, 0}, "steps 1..63 only pause");
  log.time += nanoseconds(50000);  // time before the first reading does not count
  spins(1);
  check({1, 64, 0}, "step 64 starts the clock and pauses");
  log.time += nanoseconds(19999);
  spins(64);
  check({2, 128, 0}, "step 128 sees 19.999 us and still pauses");
  log.time += nanoseconds(1);
  spins(63);
  check({2, 191, 0}, "steps in between never read the clock");
  spins(1);
  check({3, 191, 1}, "step 192 sees 20 us and yields instead of pausing");
  spins(64);
  check({4, 254, 2}, "from then on every 64th step yields");
  EXPECT_EQ(wait.count(), 256u);
}

TEST(SpinWait, RealStepsReturn) {
  SpinWait wait;
  // 1000 steps include 15 multiples of 64, so the real clock is read too.
  for (int i = 0; i < 1000; ++i) wait.spin();
  EXPECT_EQ(wait.count(), 1000u);
}

}  // namespace
}  // namespace korvel
