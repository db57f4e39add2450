// A mutex for state the audio thread shares with other threads.
//
// `try_lock` is one strong compare-and-exchange on the lock word: it fails
// only when another thread holds the lock, never spuriously (std::mutex's
// may, which would drop a voice from a chunk for no reason). `lock` waits on
// the word with a futex and is for the other threads only; debug builds stop
// the program when a thread marked as the audio thread calls it.
//
// Lock word: 0 free, 1 held, 2 held with possible sleepers. The holder's
// unlock exchanges it to 0 (release) and wakes one sleeper when it was 2;
// lock and try_lock take it with acquire ordering.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace platform {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // [any]
  bool try_lock() noexcept {
    std::uint32_t expected = 0;
    return word_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  // Waits for the lock. [main], [helper], [worker]; never [audio]
  void lock() noexcept;
  // [any]
  void unlock() noexcept;

 private:
  std::atomic<std::uint32_t> word_{0};
};

// Marks the calling thread as the audio thread for the scope's length
// (nested scopes allowed). [audio]
class AudioThreadScope {
 public:
  AudioThreadScope() noexcept;
  ~AudioThreadScope();
  AudioThreadScope(const AudioThreadScope&) = delete;
  AudioThreadScope& operator=(const AudioThreadScope&) = delete;

 private:
  bool previous_;
};

// Whether the calling thread is inside an AudioThreadScope. [any]
bool on_audio_thread() noexcept;

// A value behind its own Mutex: `try_lock` for the audio thread, `lock` for
// the others. The guards give access to the value while they live.
template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = other.owner_;
        other.owner_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    void release() noexcept {
      if (owner_) owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class Locked;
    explicit Guard(Locked* owner) : owner_(owner) {}
    Locked* owner_ = nullptr;
  };

  // An empty guard when the lock is held elsewhere. [any]
  Guard try_lock() noexcept { return mutex_.try_lock() ? Guard(this) : Guard(); }
  // [main], [helper], [worker]
  Guard lock() noexcept {
    mutex_.lock();
    return Guard(this);
  }

 private:
  Mutex mutex_;
  T value_;
};

}  // namespace platform
