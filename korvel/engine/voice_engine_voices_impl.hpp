// BasicVoiceEngine: preparing for a sample rate, building the voices and
// the spares, and swapping a spare in on the audio thread.
#pragma once

#include <utility>

#include "korvel-core/base/stop.hpp"
#include "korvel/engine/voice_engine.hpp"

namespace korvel {

// Puts the voice's noise generator back at the start of a sequence fixed by seed_ and the slot
// index, so a slot repeats its noise for the same seed. has_spare is cleared with the state, so
// nothing stays marked as held over from the old sequence. The character belongs to the slot and
// seed rather than to the voice object, so it is redrawn only on request.
template <EngineVoiceType V>
void BasicVoiceEngine<V>::reseed(std::size_t i, EVoice& ev, bool new_character) {
  auto& noise = ev.voice->noise();
  noise.noise_rng_state = slot_noise_seed(seed_, i);
  noise.has_spare = false;
  if (new_character) ev.character = VoiceCharacter(seed_ ^ slot_salt(i), i, 3, 6);
}

template <EngineVoiceType V>
void BasicVoiceEngine<V>::prepare_voices(double rate_hz, std::uint64_t seed) {
  const std::uint64_t old_seed = seed_;
  seed_ = seed;
  // With the rate unchanged the voices stay and are reseeded in place, each under its own lock.
  // slots_ keeps the same shared voices, so a running pool need not be dropped.
  if (rate_hz == sample_rate_ && !slots_.empty()) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      auto ev = slots_[i].voice->lock();
      reseed(i, *ev, seed != old_seed);
    }
    if (seed != old_seed) push_settings();
    rebuild_voices_at_rate(voice_rate());
    return;
  }
  // build_voices replaces every voice in slots_, while the pool was configured with the old ones,
  // so it goes first. A later prepare() finds pool_ empty and hands over the new voices.
  drop_pool();
  sample_rate_ = rate_hz;
  // Per-sample steps that cover 0 to 1 in 10 ms upwards and 5 ms downwards: 1/480 and 1/240 at
  // 48000 Hz. The cap at 1 matters only below 100 Hz and 200 Hz.
  ramp_up_step_ = std::min(1 / (0.01 * rate_hz), 1.0);
  ramp_down_step_ = std::min(1 / (0.005 * rate_hz), 1.0);
  stopping_ = false;
  // Picks the smallest of 1, 2 and 4 that lifts the rate to at least 8000 Hz, else 8: 44100 gives
  // 1, and 3000 gives 4 because twice 3000 still falls short.
  oversampling_ = rate_hz >= 8000 ? 1 : 2 * rate_hz >= 8000 ? 2 : 4 * rate_hz >= 8000 ? 4 : 8;
  if (oversampling_ > 1)
    resamplers_.emplace(oversampling_);
  else
    resamplers_.reset();
  build_voices(voice_rate());
  // The spares must match the rate of the voices just built, since swap_rebuilt_voice refuses one
  // that differs.
  rebuild_voices_at_rate(voice_rate());
  push_settings();
  // The new voices have seen no key events, so slot 0 is told again of each key still down. They
  // arrive in ascending key order, not in the order they were pressed.
  if (!settings_.polyphonic) {
    auto ev = slots_[0].voice->lock();
    for (std::size_t k = 0; k < 128; ++k)
      if (held_[k]) ev->voice->key_event(static_cast<std::uint32_t>(k), true);
  }
}

template <EngineVoiceType V>
void BasicVoiceEngine<V>::drop_pool() {
  pool_.reset();
  pool_control_->reconfigure({}, 0, std::nullopt);
  pool_generation_ = 0;
  pool_request_ = PoolRequest::none;
}

template <EngineVoiceType V>
void BasicVoiceEngine<V>::release_pool() {
  drop_pool();
}

template <EngineVoiceType V>
std::uint32_t BasicVoiceEngine<V>::prepare(std::uint32_t workers,
                                           std::optional<std::chrono::nanoseconds> period) {
  if (pool_ && workers == pool_workers_ && period == pool_period_ && settings_.polyphonic)
    return static_cast<std::uint32_t>(pool_->worker_count());
  // Reached when the worker count, the period or the mode no longer fits, or no pool is installed.
  // Without polyphony the control below still receives the voices, but no pool is spawned and the
  // result is 0.
  drop_pool();
  pool_workers_ = workers;
  pool_period_ = period;
  if (workers == 0 || slots_.empty()) return 0;
  std::vector<SharedEngineVoice<V>> voices;
  for (const Slot& s : slots_) voices.push_back(s.voice);
  pool_generation_ = pool_control_->reconfigure(std::move(voices), workers, period);
  if (settings_.polyphonic) {
    pool_ = VoicePool<V>::spawn(*pool_control_, pool_generation_);
    pool_request_ = PoolRequest::installed;
  }
  return pool_ ? static_cast<std::uint32_t>(pool_->worker_count()) : 0;
}

template <EngineVoiceType V>
void BasicVoiceEngine<V>::take_prepared_pool() noexcept {
  if (korvel::take_prepared_pool(*pool_control_, settings_.polyphonic, pool_generation_, pool_,
                                 pool_request_))
    rebuild_pool_requested_ = true;
}

template <EngineVoiceType V>
void BasicVoiceEngine<V>::build_voices(double voice_rate) {
  // Built aside and swapped in at the end, so slots_ stays whole if a build throws.
  std::vector<Slot> slots(kSlotCount);
  const std::uint32_t gap = retrigger_gap_samples(voice_rate);
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    auto voice = build_engine_voice(std::type_identity<V>{}, voice_rate);
    auto locked = std::make_shared<LockedEngineVoice<V>>(EVoice{
        .envelope = VoiceEnvelope(),
        .voice = std::move(voice),
        .since_release = gap,  // the first key sounds at once
        .retrigger_gap = gap,
        .character = VoiceCharacter(seed_ ^ slot_salt(i), i, 3, 6),
    });
    auto ev = locked->lock();
    // The character was just drawn from the same seed and index, so only the noise is set here.
    reseed(i, *ev, false);
    ev.release();
    slots[i].voice = std::move(locked);
  }
  slots_.swap(slots);  // the old voices go when their last holder lets go
}

// Gives every cell a ready spare at `voice_rate`, building here.
template <EngineVoiceType V>
void BasicVoiceEngine<V>::rebuild_voices_at_rate(double voice_rate) {
  for (SpareVoiceCell<V>& cell : *spares_) {
    auto needs = [&](const SpareVoice<V>& c) {
      return !(c.ready && c.spare && c.spare->sample_rate() == voice_rate);
    };
    // The lock taken for this test ends with the statement, leaving the slow build below unlocked.
    // swap_rebuilt_voice only tries the lock and would fail for as long as it was held.
    if (!needs(*cell.lock())) continue;
    std::unique_ptr<V> fresh = build_engine_voice(std::type_identity<V>{}, voice_rate);
    {
      auto c = cell.lock();
      // Tested again because the cell was unlocked during the build and may have been filled
      // meanwhile.
      if (needs(*c)) {
        std::swap(fresh, c->spare);
        c->ready = true;
      }
    }
    // `fresh` now holds the old content (or the unneeded voice); freed here.
  }
}

template <EngineVoiceType V>
bool BasicVoiceEngine<V>::swap_rebuilt_voice(std::size_t i, EVoice& ev) noexcept {
  if (i >= spares_->size()) stop("swap_rebuilt_voice: slot index beyond the spare list");
  // Raised before the attempt: a failure may mean a spare is missing, and a success uses one up.
  rebuild_voices_requested_ = true;
  {
    auto cell = (*spares_)[i].try_lock();
    if (!cell || !cell->ready || !cell->spare ||
        cell->spare->sample_rate() != ev.voice->sample_rate())
      return false;
    std::swap(cell->spare, ev.voice);  // owners exchanged; nothing freed here
    // The cell now holds the replaced voice, so it must not be offered as a spare until
    // rebuild_voices_at_rate puts a fresh one in.
    cell->ready = false;
  }
  reseed(i, ev, false);
  ev.sounding = kNoKey;
  ev.since_release = ev.retrigger_gap;
  reset_voice_envelope(ev.envelope);
  ev.retrigger = false;
  ev.broken = false;
  Slot& s = slots_[i];
  s.release_deferred = false;
  s.pending.clear();
  s.gate_delivered = false;
  s.broken = false;
  if (i == 0 && !settings_.polyphonic)
    for (std::size_t k = 0; k < 128; ++k)
      if (held_[k]) ev.voice->key_event(static_cast<std::uint32_t>(k), true);
  // The spare was built from a rate alone, so the current settings have to be applied to it here.
  apply_voice_settings(ev, push_copy());
  return true;
}

}  // namespace korvel
