// test-traits: threads
#include "platform/lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The standard lets std::mutex refuse try_lock() even when it is free. This mutex must not, so a
// million uncontended attempts all have to succeed.
TEST(Mutex, TryLockSucceedsWheneverTheLockIsFree) {
  platform::Mutex m;
  for (int i = 0; i < 1000000; ++i) {
    ASSERT_TRUE(m.try_lock()) << "spurious failure at " << i;
    m.unlock();
  }
}

TEST(Mutex, TryLockFailsWhileAnotherThreadHoldsIt) {
  platform::Mutex m;
  // The stages order the two threads: 1 means held, 2 means the failed attempt is over, 3 means
  // unlocked. Without stage 3 the last try_lock() could run before the unlock.
  std::atomic<int> stage{0};
  std::thread holder([&] {
    m.lock();
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    m.unlock();
    stage = 3;
  });
  while (stage != 1) std::this_thread::yield();
  EXPECT_FALSE(m.try_lock());
  stage = 2;
  while (stage != 3) std::this_thread::yield();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
  holder.join();
}

// Contended blocking locks exclude each other and wake every sleeper.
TEST(Mutex, BlockingLockExcludesAndWakesWaiters) {
  platform::Locked<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // The guard lives to the end of the loop body, so the plain long is incremented under the
        // lock. A lost update would leave less than 4 * 20000 = 80000.
        auto g = counter.lock();
        ++*g;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.lock(), 80000);
}

TEST(Locked, TryLockGivesAnEmptyGuardWhileHeld) {
  platform::Locked<int> value(7);
  auto first = value.try_lock();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 7);
  EXPECT_FALSE(value.try_lock());
  first.release();
  EXPECT_TRUE(value.try_lock());
}

TEST(AudioThreadScope, MarksOnlyItsScopeAndNests) {
  EXPECT_FALSE(platform::on_audio_thread());
  {
    platform::AudioThreadScope outer;
    {
      platform::AudioThreadScope inner;
      EXPECT_TRUE(platform::on_audio_thread());
    }
    EXPECT_TRUE(platform::on_audio_thread());
    // Starts as true, so a false after the join must come from the new thread.
    bool other = true;
    std::thread([&] { other = platform::on_audio_thread(); }).join();
    EXPECT_FALSE(other);
  }
  EXPECT_FALSE(platform::on_audio_thread());
}

#ifndef NDEBUG
// Nobody holds this mutex, so lock() must die even when it would not have to wait.
TEST(MutexDeathTest, TheAudioThreadNeverWaits) {
  EXPECT_DEATH(
      {
        platform::Mutex m;
        platform::AudioThreadScope audio;
        m.lock();
      },
      "never wait");
}
#endif

}  // namespace
