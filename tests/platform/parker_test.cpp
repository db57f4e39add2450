// test-traits: threads
#include "platform/parker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Parker, AnUnparkBeforeTheParkIsKept) {
  platform::Parker p;
  p.unpark();
  p.park();  // returns at once: the token was there
  p.unpark();
  // The result tells a token from a timeout, so the 10 s is only an upper bound.
  EXPECT_TRUE(p.park_for(10s));
}

TEST(Parker, AtMostOneTokenIsKept) {
  platform::Parker p;
  p.unpark();
  p.unpark();
  // A zero timeout still takes a waiting token. The next call then finds none, although unpark()
  // ran twice.
  EXPECT_TRUE(p.park_for(0ns));
  EXPECT_FALSE(p.park_for(1ms));
}

TEST(Parker, ParkForTimesOutWithoutAToken) {
  platform::Parker p;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.park_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_FALSE(p.park_for(0ns));
}

// A sleeping thread is woken, and sees what the unparker wrote before.
TEST(Parker, UnparkWakesTheSleeperWithItsWritesVisible) {
  for (int round = 0; round < 200; ++round) {
    platform::Parker p;
    // A plain int on purpose: only the unpark() and park() pair orders its write before the
    // sleeper's read.
    int payload = 0;
    std::atomic<bool> seen{false};
    std::thread sleeper([&] {
      p.park();
      seen = payload == round + 1;
    });
    // Odd rounds give the sleeper time to block first; even rounds let unpark() race with park().
    if (round % 2) std::this_thread::sleep_for(100us);
    payload = round + 1;
    p.unpark();
    sleeper.join();
    ASSERT_TRUE(seen) << round;
  }
}

TEST(Parker, TimedParkWokenEarly) {
  platform::Parker p;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] { woke = p.park_for(10s); });
  // If the sleeper is slower than this, the token waits for it and the result is the same.
  std::this_thread::sleep_for(5ms);
  p.unpark();
  sleeper.join();
  EXPECT_TRUE(woke);
}

}  // namespace
