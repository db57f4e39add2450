// BasicVoiceEngine: construction, events, allocation, the monophonic path,
// settings and their delivery to the voices. Included by voice_engine.cpp
// (and by tests that instantiate the engine with another voice type).
#pragma once

#include <algorithm>
#include <cmath>

#include "korvel-core/base/numeric.hpp"
#include "korvel/engine/voice_engine.hpp"

namespace korvel {

template <EngineVoiceType V>
BasicVoiceEngine<V>::BasicVoiceEngine(EngineEnvironment env)
    : env_(env),
      spares_(std::make_shared<SpareVoiceList<V>>()),
      pool_control_(std::make_shared<PoolControl<V>>(
          env.budget ? *env.budget : ThreadBudget::process_wide(), env.now, env.probe)) {
  settings_.envelope = EnvelopeSettings::make_default();
}

template <EngineVoiceType V>
BasicVoiceEngine<V>::~BasicVoiceEngine() {
  pool_.reset();  // the workers stop before the voices go
}

// Controller events store their value and reach the voices through push_settings; polyphonic notes
// only change slots, which the voices see at the next render.
template <EngineVoiceType V>
void BasicVoiceEngine<V>::handle_event(EngineEvent event) noexcept {
  platform::AudioThreadScope audio;
  switch (static_cast<EngineEventKind>(event_kind(event))) {
    case EngineEventKind::note:
      note(event_key(event), event_note_on(event));
      break;
    case EngineEventKind::pitch_bend: {
      // A non-finite bend from the host reads as the centre.
      const float v = event_value(event);
      pitch_bend_ = std::isfinite(v) ? std::fmin(std::fmax(v, -1.0f), 1.0f) : 0.0f;
      push_settings();
      break;
    }
    case EngineEventKind::mod_wheel:
      mod_wheel_ = clamp01(event_value(event));
      push_settings();
      break;
    case EngineEventKind::reset_controllers:
      pitch_bend_ = 0;
      mod_wheel_ = 0;
      push_settings();
      break;
    case EngineEventKind::all_notes_off:
      all_notes_off();
      break;
    case EngineEventKind::all_sound_off:
      all_sound_off();
      break;
  }
}

template <EngineVoiceType V>
void BasicVoiceEngine<V>::note(std::uint8_t key, bool on) noexcept {
  if (key >= 128) return;
  // Recorded even without voices; the monophonic render takes its gate from this table.
  held_[key] = on;
  if (slots_.empty()) return;
  if (!settings_.polyphonic) {
    mono_note(key, on);
  } else if (on) {
    allocate_voice(key);
  } else {
    // Only the gate falls; the slot stays active so that its release can sound until render_voices
    // frees it. A key that holds two slots releases both.
    for (Slot& s : slots_)
      if (s.gate && s.key == key) s.gate = false;
  }
}

template <EngineVoiceType V>
void BasicVoiceEngine<V>::all_notes_off() noexcept {
  // In a monophonic mode slot 0's voice keeps its own key list, so clearing the table is not
  // enough: each held key needs its own release.
  if (!settings_.polyphonic && !slots_.empty()) {
    for (std::size_t k = 0; k < 128; ++k)
      if (held_[k]) {
        held_[k] = false;
        mono_note(static_cast<std::uint8_t>(k), false);
      }
  }
  held_.fill(false);
  for (Slot& s : slots_) s.gate = false;
}

template <EngineVoiceType V>
void BasicVoiceEngine<V>::all_sound_off() noexcept {
  all_notes_off();
  // Marks the voices that finish_stop must swap once the ramp has reached 0: the active slots in a
  // polyphonic mode, slot 0 alone in a monophonic one.
  for (std::size_t i = 0; i < slots_.size(); ++i)
    slots_[i].stop_pending = settings_.polyphonic ? slots_[i].active : i == 0;
  if (!slots_.empty()) stopping_ = true;
  // Counts samples rendered at ramp 0; after a tenth of a second finish_stop ends the stop even if
  // a swap is still outstanding.
  silent_samples_ = 0;
}

// A broken voice whose spare is not ready would stay silent if given a note.
template <EngineVoiceType V>
bool BasicVoiceEngine<V>::slot_unusable(std::size_t i) noexcept {
  if (!slots_[i].broken) return false;
  // A spare cell locked elsewhere counts as not ready, because this thread cannot wait for it.
  auto cell = (*spares_)[i].try_lock();
  return !cell || !cell->ready || !cell->spare;
}

template <EngineVoiceType V>
void BasicVoiceEngine<V>::allocate_voice(std::uint8_t key) noexcept {
  // A voice count of 1 still gives two slots to choose from, and a count above the slots present
  // is cut to their number.
  const std::size_t limit = std::min<std::uint64_t>(
      {std::max<std::uint64_t>(settings_.voice_count, 2), slots_.size(), kSlotCount});
  std::array<bool, kSlotCount> usable{};
  bool any_usable = false;
  for (std::size_t i = 0; i < limit; ++i) any_usable |= usable[i] = !slot_unusable(i);
  // Only when every slot is broken does a broken one take the note.
  if (!any_usable) usable.fill(true);

  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < limit && !chosen; ++i)
    if (usable[i] && !slots_[i].active) chosen = i;
  // The age is the counter value at the slot's last note, so the lowest is the oldest. With ages
  // 5, 3 and 7 and only the last released, 7 is taken; with all three held, 3 is.
  auto oldest = [&](bool released_only) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < limit; ++i) {
      if (!usable[i] || (released_only && slots_[i].gate)) continue;
      if (!best || slots_[i].age < slots_[*best].age) best = i;
    }
    return best;
  };
  if (!chosen) chosen = oldest(true);
  if (!chosen) chosen = oldest(false);

  Slot& s = slots_[*chosen];
  ++age_counter_;
  // A stolen voice that has already seen its gate high would notice no change, so it is told to
  // start again. If it last saw the gate low, the new gate is change enough.
  s.retrigger = s.active ? s.gate_delivered : false;
  s.key = key;
  s.gate = true;
  s.age = age_counter_;
  s.active = true;
}

// Slot 0's circuit voice decides from its own key list which key sounds.
template <EngineVoiceType V>
void BasicVoiceEngine<V>::mono_note(std::uint8_t key, bool on) noexcept {
  Slot& s = slots_[0];
  if (auto ev = s.voice->try_lock()) {
    // Whatever was queued came first.
    s.pending.deliver(
        [&](std::int32_t k, bool o) { ev->voice->key_event(static_cast<std::uint32_t>(k), o); });
    ev->voice->key_event(key, on);
  } else {
    // The voice is busy, so the event waits for the next mono_note or flush_voice_events that gets
    // the lock.
    s.pending.push(key, on);
  }
}

template <EngineVoiceType V>
VoiceSettings BasicVoiceEngine<V>::push_copy() const noexcept {
  VoiceSettings v = settings_.voice;
  v.quality = Quality::Economy;
  // A bend range of 4.035 gives 0.5, so a full bend adds 0.5 to the pitch bend of the settings;
  // from 8.07 up the factor stays 1.
  double r = clamp01(settings_.bend_range / 8.07);
  if (!std::isfinite(settings_.bend_range / 8.07)) r = 0;
  v.pitch_bend =
      clamp_nan(static_cast<double>(pitch_bend_) * r + settings_.voice.pitch_bend, -1.0, 1.0);
  const double wheel = mod_wheel_;
  // The wheel can raise the depth but not lower it: with 0.3 in the settings, a wheel at 0.2
  // leaves 0.3.
  v.mod_depth = wheel > settings_.voice.mod_depth ? wheel : settings_.voice.mod_depth;
  return v;
}

template <EngineVoiceType V>
void BasicVoiceEngine<V>::push_settings() noexcept {
  // Raised before the locks are tried, so a voice skipped below keeps an older number and
  // flush_voice_events sees the mismatch.
  ++settings_version_;
  const VoiceSettings v = push_copy();
  for (Slot& s : slots_)
    if (auto ev = s.voice->try_lock()) apply_voice_settings(*ev, v);
}

// The caller holds the voice's lock. Besides the push copy this reads settings_ directly, so
// settings_ must already hold the new record.
template <EngineVoiceType V>
void BasicVoiceEngine<V>::apply_voice_settings(EVoice& ev, const VoiceSettings& v) noexcept {
  update_voice_envelope(ev.envelope, settings_.envelope, voice_rate());
  V& voice = *ev.voice;
  voice.feedback = clamp01(settings_.overload_compensation);
  voice.preamp_kind = preamp_type_;
  if (!(voice.settings == v)) voice.settings = v;
  voice.ring = settings_.ring;
  voice.super_saw = settings_.supersaw_detune;
  voice.pitch_offset_1 = 100 * settings_.osc1_transpose;
  // The second offset includes the first transpose: a transpose of 2 and an interval of 7 give
  // offsets of 200 and 900.
  voice.pitch_offset_2 = 100 * (settings_.osc2_interval + settings_.osc1_transpose);
  voice.pitch_offset_3 = 0;
  ev.settings_version = settings_version_;
}

template <EngineVoiceType V>
void BasicVoiceEngine<V>::release_all_for_mode_change(bool old_polyphonic) noexcept {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (auto ev = s.voice->try_lock()) {
      if (ev->sounding != kNoKey) {
        ev->voice->key_event(static_cast<std::uint32_t>(ev->sounding), false);
        ev->sounding = kNoKey;
      }
      reset_voice_envelope(ev->envelope);
      s.gate_delivered = false;  // the voice has let go of its key
    } else {
      // The busy voice still sounds its key; flush_voice_events releases it at the next delivery.
      s.release_deferred = true;
    }
    s.gate = false;
    // Leaving a monophonic mode, slot 0's voice may have several keys in its list, so each held
    // key gets a release, sent now or queued.
    if (i == 0 && !old_polyphonic) {
      auto ev = s.voice->try_lock();
      for (std::size_t k = 0; k < 128; ++k) {
        if (!held_[k]) continue;
        if (ev)
          ev->voice->key_event(static_cast<std::uint32_t>(k), false);
        else
          s.pending.push(static_cast<std::int32_t>(k), false);
      }
    }
  }
  // Keys still pressed across the change count as released and sound again only after a new
  // note-on.
  held_.fill(false);
}

template <EngineVoiceType V>
void BasicVoiceEngine<V>::apply_settings(const EngineSettings& next) noexcept {
  platform::AudioThreadScope audio;
  if (next == settings_) return;
  // Must run before settings_ is replaced, while the held keys still belong to the old mode.
  if (next.polyphonic != settings_.polyphonic) release_all_for_mode_change(settings_.polyphonic);
  // Going from 6 voices to 3 lowers the gates from slot 3 up; their tails still play out. Slot 0
  // is left alone even for a count of 0.
  if (next.voice_count < settings_.voice_count)
    for (std::size_t i = std::max<std::uint64_t>(next.voice_count, 1); i < slots_.size(); ++i)
      slots_[i].gate = false;
  settings_ = next;
  level_ = settings_.level_enabled ? loaded_pot_gain(settings_.level) : 0;
  push_settings();
}

// Called with the voice's lock held. A broken voice is swapped first, so that the queued keys and
// the settings go to its replacement; without a swap they go to the old voice.
template <EngineVoiceType V>
void BasicVoiceEngine<V>::flush_voice_events(std::size_t i, EVoice& ev) noexcept {
  Slot& s = slots_[i];
  if (ev.broken) swap_rebuilt_voice(i, ev);
  if (s.release_deferred) {
    s.release_deferred = false;
    if (ev.sounding != kNoKey) {
      ev.voice->key_event(static_cast<std::uint32_t>(ev.sounding), false);
      ev.sounding = kNoKey;
    }
    s.gate_delivered = false;
  }
  s.pending.deliver(
      [&](std::int32_t k, bool on) { ev.voice->key_event(static_cast<std::uint32_t>(k), on); });
  if (ev.settings_version != settings_version_) apply_voice_settings(ev, push_copy());
  // Copied into the slot so that slot_unusable can read it without the voice's lock.
  s.broken = ev.broken;
}

template <EngineVoiceType V>
std::uint32_t BasicVoiceEngine<V>::take_rebuild_requests() noexcept {
  const std::uint32_t bits = (rebuild_voices_requested_ ? kRebuildVoices : 0) |
                             (rebuild_pool_requested_ ? kRebuildPool : 0);
  // Clearing both flags reports each request once; with both set the caller gets 3.
  rebuild_voices_requested_ = rebuild_pool_requested_ = false;
  return bits;
}

}  // namespace korvel
