// The pool configuration shared by the engine, the helper thread and the
// plug-in's initialize and deactivate, and the hand-over of pools between
// them, so that the audio thread never starts, stops or frees a thread.
//
// Three locks: the configuration lock serialises reconfiguring and building
// (a reconfiguration waits for a build in progress, then discards it); the
// voice-list lock guards the configuration (voices, workers, period,
// generation); the slot lock guards the two places where pools wait:
// `prepared` (built by the helper for `prepared_generation`, waiting for the
// engine) and `retired` (given back by the engine, to be stopped by the
// helper), and `wanted_generation` (what the engine asked for; 0 none). Lock
// order: configuration first, then the voice-list or the slot lock, never
// both of these at once. The audio thread only tries the slot lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "korvel/engine/pool.hpp"
#include "platform/lock.hpp"

namespace korvel {

// The engine's pool hand-over state.
enum class PoolRequest : std::uint8_t {
  none = 0,       // nothing requested
  requested = 1,  // a pool was asked of the helper thread
  installed = 2,  // the engine has its pool
};

template <EngineVoiceType V>
class PoolControl {
 public:
  struct Configuration {
    std::vector<SharedEngineVoice<V>> voices;
    std::optional<std::chrono::nanoseconds> period;  // block period; present with workers
    std::uint64_t generation = 0;
    std::uint32_t workers = 0;
  };
  struct Waiting {
    std::unique_ptr<VoicePool<V>> retired;
    std::uint64_t prepared_generation = 0;
    std::unique_ptr<VoicePool<V>> prepared;
    std::uint64_t wanted_generation = 0;
  };

  PoolControl(ThreadBudget& budget, platform::ClockFn now, PoolProbe probe = {})
      : budget_(budget), now_(now), probe_(probe) {}

  // New configuration; drops (stops and joins, on this thread) any pool
  // waiting in `prepared` or `retired`. Returns the new generation. [main]
  std::uint64_t reconfigure(std::vector<SharedEngineVoice<V>> voices, std::uint32_t workers,
                            std::optional<std::chrono::nanoseconds> period);

  // The helper's pool work: drop what is retired or stale and build the
  // pool the engine asked for. [helper]
  void build_prepared_pool();

  ThreadBudget& budget() { return budget_; }
  platform::ClockFn clock() const { return now_; }
  const PoolProbe& probe() const { return probe_; }
  platform::Locked<Configuration>& configuration() { return configuration_; }
  platform::Locked<Waiting>& waiting() { return waiting_; }

 private:
  ThreadBudget& budget_;
  platform::ClockFn now_;
  PoolProbe probe_;
  platform::Mutex building_;  // the configuration lock
  platform::Locked<Configuration> configuration_;
  platform::Locked<Waiting> waiting_;
};

// The audio thread's hand-over, once per block: installs a prepared pool of
// the engine's generation, asks for one, or gives a pool back, never
// waiting. True when the helper thread has pool work to do. A pool that got
// fewer workers than configured is given back and asked for again once the
// budget has threads free, so it does not stay short. [audio]
template <EngineVoiceType V>
bool take_prepared_pool(PoolControl<V>& control, bool polyphonic, std::uint64_t generation,
                        std::unique_ptr<VoicePool<V>>& pool, PoolRequest& request) noexcept;

}  // namespace korvel
