// The engine's per-voice records: the voice behind its lock (EngineVoice),
// the audio thread's bookkeeping of a slot (VoiceSlot) with its queue of key
// events that could not be delivered, the spare-voice cells, and rendering
// one voice for one chunk (render_voice_chunk), which the audio thread and
// the pool's workers call.
//
// The records are generic over the circuit voice type, so tests can drive
// the engine with a cheap fake; the program uses korvel::Voice.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/voice/common/voice_settings.hpp"
#include "korvel-core/voice/preamp/preamp.hpp"
#include "korvel/engine/character.hpp"
#include "korvel/envelope/voice_envelope.hpp"
#include "platform/lock.hpp"

namespace korvel {

class Voice;

// What the engine needs of a circuit voice. A new one comes from
// `build_engine_voice(std::type_identity<V>{}, rate_hz)`, found by
// argument-dependent lookup; it may take long and never runs on the audio
// thread.
template <class V>
concept EngineVoiceType = requires(V v, const V cv, const VoiceInput& in) {
  { v.key_event(std::uint32_t{}, bool{}) }
  noexcept;
  { v.process(in) }
  noexcept->std::same_as<double>;
  { cv.sample_rate() } -> std::convertible_to<double>;
  { v.meter_peak() } -> std::same_as<double&>;
  { v.noise().noise_rng_state } -> std::convertible_to<std::uint64_t>;
  { v.noise().has_spare } -> std::convertible_to<bool>;
  { v.settings } -> std::convertible_to<VoiceSettings>;
  { v.super_saw } -> std::convertible_to<std::optional<double>>;
  { v.pitch_offset_1 } -> std::convertible_to<double>;
  { v.feedback } -> std::convertible_to<double>;
  { v.ring } -> std::convertible_to<bool>;
  { v.preamp_kind } -> std::convertible_to<PreampKind>;
  { build_engine_voice(std::type_identity<V>{}, 48000.0) } -> std::same_as<std::unique_ptr<V>>;
};

// A circuit voice for the rate: a copy of the process-wide prototype. [main],
// [helper]
std::unique_ptr<Voice> build_engine_voice(std::type_identity<Voice>, double rate_hz);

inline constexpr std::size_t kSlotCount = 8;
inline constexpr std::size_t kChunkMax = 128;  // samples per chunk and per pool job
inline constexpr std::int32_t kNoKey = -1;

// A released voice is done once its output has stayed below kQuietLevel for
// kQuietSpan of its own consecutive samples: it renders nothing more until
// it gets a gate again, and the engine frees its slot after that chunk.
// The voice counts these samples itself, across chunks and host blocks, so
// the sample where it stops never depends on how the host cut its blocks (a
// one-sample block on a zero crossing of the tail would otherwise read as
// silence). The span is long enough that no audible tail crosses zero
// slowly enough to fill it.
inline constexpr double kQuietLevel = 1e-6;
inline constexpr std::uint32_t kQuietSpan = 256;

// The seed of slot i's noise generator and character.
inline std::uint64_t slot_salt(std::size_t slot) {
  return slot == 0 ? 0 : std::uint64_t{slot + 1} << 48;
}
inline std::uint64_t slot_noise_seed(std::uint64_t seed, std::size_t slot) {
  return (seed ^ slot_salt(slot)) * 0x685F98A2018FADE9ull + 0x1A08EE1184BA6D32ull;
}

// Samples a new key waits after a release: ceil(0.013 x rate), saturating.
inline std::uint32_t retrigger_gap_samples(double voice_rate_hz) {
  return saturating_cast<std::uint32_t>(std::ceil(voice_rate_hz * 0.013));
}

// Per-call render parameters, the same for every voice of a call.
struct VoiceRenderParams {
  double filter_drift = 0;
  double pitch_drift = 0;
  double drift_depth = 0;
  double stereo_spread = 0;
};

// One voice with its render state; lives behind its own lock, shared by the
// slot, the pool's voice list and the worker rendering it.
template <class V>
struct EngineVoice {
  VoiceEnvelope envelope;
  std::unique_ptr<V> voice;         // swapped whole with a spare; never freed on the audio thread
  std::int32_t sounding = kNoKey;   // the MIDI key the circuit voice holds down
  std::uint32_t since_release = 0;  // samples since the last release, saturating
  std::uint32_t retrigger_gap = 0;  // samples
  VoiceCharacter character;
  std::array<double, kChunkMax> out_left{};
  std::array<double, kChunkMax> out_right{};
  double peak = 0;  // largest |output| of the last chunk
  // Consecutive released samples below kQuietLevel, up to kQuietSpan.
  std::uint32_t quiet = 0;
  std::uint64_t settings_version = std::numeric_limits<std::uint64_t>::max();
  bool gate = false;
  bool retrigger = false;
  bool broken = false;  // produced a non-finite sample; silent until replaced
  std::uint8_t key = 0;
};

template <class V>
using LockedEngineVoice = platform::Locked<EngineVoice<V>>;
template <class V>
using SharedEngineVoice = std::shared_ptr<LockedEngineVoice<V>>;

// A spare circuit voice, or after a swap the used voice it took back.
template <class V>
struct SpareVoice {
  std::unique_ptr<V> spare;
  bool ready = false;  // `spare` is fresh and may be swapped in
};
template <class V>
using SpareVoiceCell = platform::Locked<SpareVoice<V>>;
template <class V>
using SpareVoiceList = std::array<SpareVoiceCell<V>, kSlotCount>;

struct PendingKeyEvent {
  std::int32_t key = 0;
  bool on = false;
};

// Key events for a voice that was busy when they came: up to 32 in order,
// and past that the final wanted state per key (delivered in key order after
// the queue), so no note off is ever lost. Fixed storage.
class PendingKeys {
 public:
  static constexpr std::size_t kQueueMax = 32;

  void push(std::int32_t key, bool on) {
    if (count_ < kQueueMax && !overflowed_) {
      queue_[count_++] = {key, on};
      return;
    }
    overflowed_ = true;
    const std::uint64_t bit = std::uint64_t{1} << (key & 63);
    dirty_[key >> 6 & 1] |= bit;
    if (on)
      wanted_[key >> 6 & 1] |= bit;
    else
      wanted_[key >> 6 & 1] &= ~bit;
  }
  bool empty() const { return count_ == 0 && !overflowed_; }
  std::size_t queued() const { return count_; }
  // Calls f(key, on) for the queue, oldest first, then for every key whose
  // final state was kept, and empties the record.
  template <class F>
  void deliver(F&& f) {
    for (std::size_t i = 0; i < count_; ++i) f(queue_[i].key, queue_[i].on);
    if (overflowed_)
      for (int word = 0; word < 2; ++word)
        for (std::uint64_t d = dirty_[word]; d; d &= d - 1) {
          const int bit = std::countr_zero(d);
          f(word * 64 + bit, (wanted_[word] >> bit & 1) != 0);
        }
    clear();
  }
  void clear() {
    count_ = 0;
    overflowed_ = false;
    dirty_ = {};
    wanted_ = {};
  }

 private:
  std::array<PendingKeyEvent, kQueueMax> queue_{};
  std::size_t count_ = 0;
  bool overflowed_ = false;
  std::array<std::uint64_t, 2> dirty_{}, wanted_{};
};

// The audio thread's record of one slot.
template <class V>
struct VoiceSlot {
  std::uint64_t age = 0;  // age_counter at the last allocation
  SharedEngineVoice<V> voice;
  PendingKeys pending;
  std::uint8_t key = 0;
  bool gate = false;
  bool gate_delivered = false;  // the gate as the voice last rendered it
  bool retrigger = false;
  bool active = false;
  bool release_deferred = false;
  bool stop_pending = false;
  bool broken = false;    // the voice's broken flag as last seen under its lock
  bool rendered = false;  // the voice was rendered in this block (monophonic path)
};

// Renders n (<= 128) samples of one voice into its output buffers at voice
// rate `rate_hz`, with its keys, drift, envelope, non-finite guard and pan;
// counts its quiet samples and renders silence once it is done (kQuietSpan);
// sets and returns its peak. The caller holds the voice's lock. [audio],
// [worker]
template <EngineVoiceType V>
double render_voice_chunk(EngineVoice<V>& ev, std::size_t n, const double* input, double rate_hz,
                          const VoiceRenderParams& params) noexcept;

}  // namespace korvel
