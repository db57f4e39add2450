// PoolControl and the audio thread's hand-over (described in
// pool_control.hpp).
#pragma once

#include <mutex>

#include "korvel/engine/pool_control.hpp"
#include "korvel/engine/pool_impl.hpp"

namespace korvel {

// Passes voice pools between the audio thread, which uses them, and the threads that build and
// stop them. take_prepared_pool leaves a generation in wanted_generation, build_prepared_pool
// turns it into a pool in `prepared`, and a later take_prepared_pool call moves that pool out; a
// pool given up travels through `retired` to be destroyed elsewhere. reconfigure starts a new
// generation and empties both places. building_ keeps reconfigure and build_prepared_pool from
// overlapping, whereas take_prepared_pool uses only the slot lock and gives up when it is taken.
template <EngineVoiceType V>
std::uint64_t PoolControl<V>::reconfigure(std::vector<SharedEngineVoice<V>> voices,
                                          std::uint32_t workers,
                                          std::optional<std::chrono::nanoseconds> period) {
  std::lock_guard building(building_);
  std::uint64_t generation = 0;
  {
    auto c = configuration_.lock();
    generation = ++c->generation;
    c->workers = workers;
    c->period = period;
    c->voices.swap(voices);  // the old list goes after the lock
  }
  std::unique_ptr<VoicePool<V>> prepared, retired;
  {
    auto s = waiting_.lock();
    s->wanted_generation = 0;
    prepared = std::move(s->prepared);
    retired = std::move(s->retired);
  }
  return generation;  // both pools stop here, outside the slot lock
}

template <EngineVoiceType V>
void PoolControl<V>::build_prepared_pool() {
  std::lock_guard building(building_);
  std::uint64_t wanted = 0;
  bool keep = false;
  {
    std::unique_ptr<VoicePool<V>> stale, retired;
    {
      auto s = waiting_.lock();
      wanted = s->wanted_generation;
      // A stored pool has a nonzero prepared_generation, so once the request is withdrawn (wanted
      // 0) the pool counts as stale.
      keep = s->prepared && s->prepared_generation == wanted;
      if (!keep) stale = std::move(s->prepared);
      retired = std::move(s->retired);
    }
  }  // stopped and joined here, returning their threads before the build
  if (keep || wanted == 0) return;
  std::unique_ptr<VoicePool<V>> built = VoicePool<V>::spawn(*this, wanted);
  if (!built) return;
  auto s = waiting_.lock();
  // The audio thread can withdraw its request during the build, because it changes
  // wanted_generation without taking building_.
  if (s->wanted_generation == wanted && !s->prepared) {
    s->prepared_generation = wanted;
    s->prepared = std::move(built);
    return;
  }
  s.release();  // `built` is dropped after the lock
}

template <EngineVoiceType V>
bool take_prepared_pool(PoolControl<V>& control, bool polyphonic, std::uint64_t generation,
                        std::unique_ptr<VoicePool<V>>& pool, PoolRequest& request) noexcept {
  if (generation == 0) return false;
  bool hand_back_short = false;
  if (polyphonic) {
    if (pool || request == PoolRequest::installed) {
      if (!pool || !pool->provisional() || control.budget().available() == 0) return false;
      hand_back_short = true;
    }
  } else if (!pool && request == PoolRequest::none) {
    return false;
  }
  auto s = control.waiting().try_lock();
  if (!s) return false;
  if (polyphonic) {
    if (hand_back_short) {
      // Moving into an occupied `retired` would destroy the pool there and join its threads on the
      // audio thread, so the hand-back waits for a later call.
      if (s->retired) return false;
      s->retired = std::move(pool);
      s->wanted_generation = generation;
      request = PoolRequest::requested;
      return true;
    }
    if (s->prepared && s->prepared_generation == generation) {
      pool = std::move(s->prepared);
      s->wanted_generation = 0;
      request = PoolRequest::installed;
      return false;
    }
    if (request == PoolRequest::none) {
      s->wanted_generation = generation;
      request = PoolRequest::requested;
      return true;
    }
    return false;
  }
  if (s->wanted_generation == generation) s->wanted_generation = 0;
  request = PoolRequest::none;
  if (pool && !s->retired) {
    s->retired = std::move(pool);
    return true;
  }
  // A prepared pool that is no longer wanted is still work for the helper, which drops it.
  return s->prepared != nullptr;
}

}  // namespace korvel
