// Holds a plug-in instance's lock on another thread for as long as it
// lives, standing in for a slow main-thread call such as a state restore.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/instance.hpp"

namespace korvel::test {

class InstanceLockHolder {
 public:
  explicit InstanceLockHolder(fw::PluginInstance& instance)
      : thread_([this, &instance] {
          instance.with_plugin_locked([this](fw::Plugin&) {
            std::unique_lock lock(mutex_);
            holding_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return release_; });
            return 0;
          });
        }) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return holding_; });
  }
  ~InstanceLockHolder() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  InstanceLockHolder(const InstanceLockHolder&) = delete;
  InstanceLockHolder& operator=(const InstanceLockHolder&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool release_ = false;
  std::thread thread_;  // last: starts once the rest exists
};

}  // namespace korvel::test
