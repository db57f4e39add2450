/*
 * Takes and frees the futex word behind Mutex, and keeps the per-thread flag that marks an audio
 * thread.
 */
#include "platform/lock.hpp"

#include <cassert>

#include "platform/futex.hpp"

namespace platform {

namespace {
thread_local bool t_audio_thread = false;
}

void Mutex::lock() noexcept {
  assert(!t_audio_thread && "the audio thread must never wait for a lock");
  if (try_lock()) return;
  // Mark the word contended before sleeping so the holder's unlock wakes us.
  while (word_.exchange(2, std::memory_order_acquire) != 0) futex_wait(word_, 2);
}

void Mutex::unlock() noexcept {
  // A thread that had to wait takes the word as 2, even when it was the last sleeper, so this may
  // wake nobody.
  if (word_.exchange(0, std::memory_order_release) == 2) futex_wake_one(word_);
}

AudioThreadScope::AudioThreadScope() noexcept : previous_(t_audio_thread) {
  t_audio_thread = true;
}
AudioThreadScope::~AudioThreadScope() {
  t_audio_thread = previous_;
}

bool on_audio_thread() noexcept {
  return t_audio_thread;
}

}  // namespace platform
