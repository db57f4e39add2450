// test-traits: threads
#include "platform/threads.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/parker.hpp"
#include "tests/support/live_threads.hpp"

namespace {

std::set<std::string> task_names() {
  std::set<std::string> names;
  for (const std::string& name : korvel::test::live_thread_names()) names.insert(name);
  return names;
}

TEST(Thread, RunsNamedAndJoins) {
  // Keeps the thread alive while its name is looked up, since an ended thread is no longer listed.
  platform::Parker go;
  std::atomic<bool> ran{false};
  // Written by the thread and read only after join(), so it needs no atomic.
  std::string own_name;
  auto t = platform::Thread::start("korvel-voice-3", [&] {
    own_name = platform::current_thread_name();
    go.park();
    ran = true;
  });
  ASSERT_TRUE(t);
  // The name is set by the thread itself; wait until the system shows it.
  for (int i = 0; i < 1000 && !task_names().count("korvel-voice-3"); ++i) std::this_thread::yield();
  EXPECT_TRUE(task_names().count("korvel-voice-3"));
  go.unpark();
  t->join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(own_name, "korvel-voice-3");
  EXPECT_FALSE(t->joinable());
}

TEST(Thread, NamesLongerThanFifteenBytesAreCut) {
  std::string name;
  auto t = platform::Thread::start("korvel-a-very-long-name",
                                   [&] { name = platform::current_thread_name(); });
  ASSERT_TRUE(t);
  t->join();
  // Linux keeps 16 bytes for a thread name, the terminating zero included, which leaves these 15
  // characters.
  EXPECT_EQ(name, "korvel-a-very-l");
}

// An exception leaving a plain std::thread function calls std::terminate, so getting past join()
// shows that it was stopped inside the thread.
TEST(Thread, AnEscapingExceptionEndsOnlyTheThread) {
  auto t = platform::Thread::start("korvel-throw", [] { throw std::runtime_error("x"); });
  ASSERT_TRUE(t);
  t->join();  // the process is still here
  SUCCEED();
}

TEST(Threads, ProcessorCountFollowsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 means the calling thread. Its mask can hold fewer processors than the machine
  // has.
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(platform::processor_count(), static_cast<std::uint32_t>(CPU_COUNT(&set)));
  EXPECT_GE(platform::processor_count(), 1u);
}

// Without an RLIMIT_RTPRIO allowance nothing changes; with one the thread
// runs SCHED_FIFO at no more than the limit.
TEST(Threads, RealtimeRaiseFollowsTheRtprioLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &limit), 0);
  int policy = -1;
  int priority = -1;
  bool raised = false;
  auto t = platform::Thread::start("korvel-rt", [&] {
    // 99 is the highest SCHED_FIFO priority on Linux, so with a limit of 20, say, the request has
    // to be lowered to pass the check below.
    raised = platform::raise_to_realtime(99);
    sched_param p{};
    // Scheduling belongs to each thread, so it is read here and not after the join.
    pthread_getschedparam(pthread_self(), &policy, &p);
    priority = p.sched_priority;
  });
  ASSERT_TRUE(t);
  t->join();
  if (limit.rlim_cur == 0) {
    EXPECT_FALSE(raised);
    EXPECT_EQ(policy, SCHED_OTHER);
  } else if (raised) {
    EXPECT_EQ(policy, SCHED_FIFO);
    // The cast matches the unsigned limit; an unlimited RLIM_INFINITY is the largest value and
    // admits every priority.
    EXPECT_LE(static_cast<rlim_t>(priority), limit.rlim_cur);
  }
}

}  // namespace
