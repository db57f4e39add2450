// HelperThread and the off-thread spare refill (described in helper.hpp).
#pragma once

#include "korvel/engine/helper.hpp"
#include "korvel/engine/pool_control_impl.hpp"
#include "korvel/engine/voice_engine.hpp"

namespace korvel {

template <EngineVoiceType V>
void rebuild_voices_off_thread(SpareVoiceList<V>& spares, const std::atomic<bool>& stop) {
  for (SpareVoiceCell<V>& cell : spares) {
    if (stop.load(std::memory_order_acquire)) return;
    // Gives a rate only for a cell that holds a used voice; ready and empty cells give none and
    // are skipped.
    auto used_rate = [](const SpareVoice<V>& c) -> std::optional<double> {
      if (c.ready || !c.spare) return std::nullopt;
      return c.spare->sample_rate();
    };
    const std::optional<double> rate = used_rate(*cell.lock());
    if (!rate || used_rate(*cell.lock()) != rate) continue;
    std::unique_ptr<V> fresh = build_engine_voice(std::type_identity<V>{}, *rate);
    {
      // The cell was unlocked during the build, so its state is checked again before the swap.
      // This scope ends before `fresh` is destroyed, so nobody waits on the lock while a voice is
      // freed.
      auto c = cell.lock();
      if (used_rate(*c) == rate) {
        std::swap(fresh, c->spare);
        c->ready = true;
      }
    }
    // `fresh` holds the used voice (or the unneeded new one): freed here.
  }
}

template <EngineVoiceType V>
std::unique_ptr<HelperThread<V>> HelperThread<V>::spawn(std::shared_ptr<SpareVoiceList<V>> spares,
                                                        std::shared_ptr<PoolControl<V>> control) {
  std::unique_ptr<HelperThread> helper(new HelperThread);
  helper->shared_ = std::make_shared<Shared>();
  // The closure owns its own share of Shared, so the flags and the parker live as long as the
  // thread uses them.
  auto body = [shared = helper->shared_, spares = std::move(spares),
               control = std::move(control)]() mutable {
    while (!shared->stop.load(std::memory_order_acquire)) {
      // Taken before parking, and read again after each wake, so a wake without bits only leads
      // back to park.
      const std::uint32_t bits = shared->request.exchange(0, std::memory_order_acquire);
      if (bits == 0) {
        shared->parker.park();
        continue;
      }
      if (bits & kRebuildVoices) rebuild_voices_off_thread(*spares, shared->stop);
      if ((bits & kRebuildPool) && !shared->stop.load(std::memory_order_acquire))
        control->build_prepared_pool();
    }
    // Drops the thread's shares as soon as the loop ends, on this thread.
    spares.reset();
    control.reset();
  };
  auto thread = platform::Thread::start("korvel-helper", std::move(body));
  // Destroys the helper with thread_ still empty, which is why the destructor tests it before
  // joining.
  if (!thread) return nullptr;
  helper->thread_.emplace(std::move(*thread));
  return helper;
}

template <EngineVoiceType V>
HelperThread<V>::~HelperThread() {
  // Set before the wake; in the other order the thread could wake, find no stop and park again.
  shared_->stop.store(true, std::memory_order_release);
  if (thread_) {
    shared_->parker.unpark();
    thread_->join();
  }
}

template <EngineVoiceType V>
void HelperThread<V>::request(std::uint32_t bits) noexcept {
  if (bits == 0) return;
  shared_->request.fetch_or(bits, std::memory_order_release);
  shared_->parker.unpark();
}

}  // namespace korvel
