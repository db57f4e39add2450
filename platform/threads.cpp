/*
 * Wraps pthreads in a movable Thread that joins on destruction, and lets a thread raise its own
 * scheduling priority. start hands the name and body to thread_entry in a heap block that the new
 * thread frees. The priority code keeps each thread's earlier policy in a thread-local object,
 * whose destructor restores it when the thread ends.
 */
#include "platform/threads.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <memory>
#include <utility>

namespace platform {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

extern "C" void* thread_entry(void* arg) {
  // Takes over the block that start released, so it is freed when the thread's function returns.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  try {
    start->body();
  } catch (...) {
    // An escaping exception would terminate the host; the thread just ends.
  }
  return nullptr;
}

// The policy to restore at thread exit, once a raise succeeded.
struct SavedPolicy {
  bool raised = false;
  int policy = SCHED_OTHER;
  sched_param param{};
  ~SavedPolicy() {
    if (raised) pthread_setschedparam(pthread_self(), policy, &param);
  }
};
thread_local SavedPolicy t_saved_policy;

}  // namespace

std::optional<Thread> Thread::start(std::string name, std::function<void()> body) {
  if (name.size() > kThreadNameMax) name.resize(kThreadNameMax);
  auto start = std::make_unique<Start>(Start{name, std::move(body)});
  pthread_t handle{};
  // On failure the unique_ptr still owns the block and frees it.
  if (pthread_create(&handle, nullptr, thread_entry, start.get()) != 0) return std::nullopt;
  start.release();  // owned by the new thread
  // Named from here too, so the name shows as soon as start returns (the
  // thread's own naming may come later).
  pthread_setname_np(handle, name.c_str());
  Thread thread;
  thread.handle_ = static_cast<unsigned long>(handle);
  thread.joinable_ = true;
  return thread;
}

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
  // Just one object may join a thread, so the moved-from one gives up that duty.
  other.joinable_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread held so far, so a move assignment can block.
    join();
    handle_ = other.handle_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() {
  join();
}

void Thread::join() noexcept {
  if (!joinable_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  joinable_ = false;
}

std::string current_thread_name() {
  char name[kThreadNameMax + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

bool raise_to_realtime(int priority) noexcept {
  rlimit limit{};
  // A soft limit of 0 forbids real-time scheduling to an unprivileged thread.
  if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return false;
  // With a limit of 20, a request for 80 becomes 20.
  if (limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(priority) > limit.rlim_cur)
    priority = static_cast<int>(limit.rlim_cur);
  SavedPolicy& saved = t_saved_policy;
  int policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return false;
  if (policy == SCHED_FIFO && param.sched_priority == priority) return true;
  sched_param wanted{};
  wanted.sched_priority = priority;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted) != 0) return false;
  // Saved on the first raise alone; a second raise would otherwise record SCHED_FIFO as the policy
  // to restore.
  if (!saved.raised) {
    saved.policy = policy;
    saved.param = param;
    saved.raised = true;
  }
  return true;
}

void yield_thread() noexcept {
  sched_yield();
}

std::uint32_t processor_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::uint32_t>(count) : 1;
}

}  // namespace platform
