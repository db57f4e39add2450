// The helper thread ("korvel-helper", one per plug-in instance): sleeps
// until the audio thread sets request bits, then refills used spare voices
// at their rate (building and freeing voices here, off the audio thread) and
// builds, stops and frees worker pools as the pool control asks.
//
// Request word: the audio thread ORs bits in (relaxed is enough: the parker's
// unpark/park pair orders them) and unparks; the helper exchanges it with 0
// (acquire) and serves each batch once, so requests made before it wakes are
// merged. Stop: set by the owner's drop (release), seen by the helper
// before each batch and between spare cells.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "korvel-core/voice/voice.hpp"
#include "korvel/engine/engine_voice.hpp"
#include "korvel/engine/pool_control.hpp"
#include "platform/parker.hpp"
#include "platform/threads.hpp"

namespace korvel {

template <EngineVoiceType V>
class HelperThread {
 public:
  struct Shared {
    std::atomic<std::uint32_t> request{0};
    std::atomic<bool> stop{false};
    platform::Parker parker;
  };

  // Starts the thread with shares of the spare voices and the pool control;
  // none when it cannot be started. [main]
  static std::unique_ptr<HelperThread> spawn(std::shared_ptr<SpareVoiceList<V>> spares,
                                             std::shared_ptr<PoolControl<V>> control);
  // Stops the thread (stop flag, wake, join). [main]
  ~HelperThread();
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  // ORs request bits (kRebuildVoices, kRebuildPool) in and wakes the thread.
  // [audio]
  void request(std::uint32_t bits) noexcept;

 private:
  HelperThread() = default;
  std::shared_ptr<Shared> shared_;
  std::optional<platform::Thread> thread_;
};

// Refills every cell whose spare was used: a fresh voice at the rate of the
// used one, built and swapped without the cell's lock held during the build;
// the used voice is freed here. Returns early once `stop` is set. [helper]
template <EngineVoiceType V>
void rebuild_voices_off_thread(SpareVoiceList<V>& spares, const std::atomic<bool>& stop);

extern template class HelperThread<Voice>;
using EngineHelperThread = HelperThread<Voice>;

}  // namespace korvel
