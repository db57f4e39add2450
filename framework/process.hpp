// What one audio block hands to a plug-in: the output channels, the block's
// note and MIDI channel events in time order, the host transport and the
// process mode. Shared by every wrapper; nothing here knows a plug-in format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace fw {

enum class ProcessMode : std::uint8_t {
  realtime,  // a live deadline every block
  buffered,  // ahead of time, but still with a deadline (VST3 prefetch)
  offline,   // no deadline: bounce or freeze
};

enum class NoteEventKind : std::uint8_t {
  note_on,
  note_off,
  choke,           // silence the note at once
  pitch_bend,      // value 0..1, 0.5 at rest
  control_change,  // number = controller 0..127, value 0..1
};

// One event of a block. Events of other kinds (sysex, expressions, pressure,
// program change) are dropped by the wrappers.
struct NoteEvent {
  std::uint32_t time = 0;  // samples from the start of the block
  NoteEventKind kind = NoteEventKind::note_on;
  std::uint8_t channel = 0;  // 0..15
  std::uint8_t number = 0;   // note 0..127 or controller 0..127; 0 for pitch bend
  float value = 0.0f;        // velocity 0..1, bend 0..1 or controller value 0..1

  friend bool operator==(const NoteEvent&, const NoteEvent&) = default;
};

// The host's transport at the first sample of the block.
struct Transport {
  bool playing = false;
  std::optional<double> tempo;  // beats (quarter notes) per minute
  std::optional<std::int64_t> position_samples;
  std::optional<double> position_seconds;
  std::optional<double> position_beats;  // quarter notes
  float sample_rate = 0.0f;              // Hz; 0 when the host gave none
};

// The block's output: `channel_count` pointers, each to `frames` samples.
// The wrapper hands over the main stereo pair (or fewer channels when the
// host's buffer has fewer) with every sample already zeroed.
struct AudioOutput {
  float* const* channels = nullptr;
  std::uint32_t channel_count = 0;
  std::uint32_t frames = 0;

  std::span<float> channel(std::uint32_t index) const { return {channels[index], frames}; }
};

struct ProcessContext {
  std::span<const NoteEvent> events;     // in time order; equal times in arrival order
  const Transport* transport = nullptr;  // never null
  ProcessMode mode = ProcessMode::realtime;
};

enum class ProcessStatus : std::uint8_t {
  keep_alive,  // call process again even while the output is silent
  normal,      // the host may stop calling once the output is silent
  error,       // the host discards the block
};

// The events of one block, gathered by a wrapper from the host's lists.
// Fixed capacity; allocates nothing after construction. [audio]
class EventBuffer {
 public:
  static constexpr std::size_t kCapacity = 1024;

  // False, keeping the buffer as it was, when it is full.
  bool push(const NoteEvent& event) {
    if (size_ == kCapacity) return false;
    events_[size_++] = event;
    return true;
  }
  // Stable sort by time: an insertion sort, linear on the already sorted
  // lists that hosts send.
  void sort();
  void clear() { size_ = 0; }
  bool full() const { return size_ == kCapacity; }
  std::size_t size() const { return size_; }
  std::span<const NoteEvent> events() const { return {events_.data(), size_}; }
  std::span<NoteEvent> events() { return {events_.data(), size_}; }

 private:
  std::array<NoteEvent, kCapacity> events_{};
  std::size_t size_ = 0;
};

// A raw MIDI 1 channel message as an event: note on (velocity 0 is a note
// off), note off, control change and pitch bend; the 14-bit bend value b
// gives b / 16384, so the centre 8192 is exactly 0.5. Any other message, or
// a malformed one, gives none. [any]
std::optional<NoteEvent> decode_midi1(std::uint32_t time, const std::uint8_t (&data)[3]);

// Which notes a wrapper has delivered as held, with the host's note id of
// each, so that a note off or choke addressed with wildcards (-1 for any
// channel, key or note id) becomes one event per matching held note.
// [audio] (one wrapper's process and reset)
class HeldNotes {
 public:
  HeldNotes() { clear(); }
  void note_on(std::uint8_t channel, std::uint8_t key, std::int32_t note_id);
  void note_off(std::uint8_t channel, std::uint8_t key);
  // Calls f(channel, key) for each held note matching the pattern, in
  // ascending channel then key order, and forgets them.
  template <class F>
  void release_matching(int channel, int key, std::int32_t note_id, F&& f) {
    for (int c = 0; c < 16; ++c) {
      if (channel >= 0 && channel != c) continue;
      for (int k = 0; k < 128; ++k) {
        if (key >= 0 && key != k) continue;
        const std::int32_t held = ids_[c][k];
        if (held == kFree) continue;
        if (note_id >= 0 && held != note_id) continue;
        ids_[c][k] = kFree;
        f(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(k));
      }
    }
  }
  bool is_held(std::uint8_t channel, std::uint8_t key) const {
    return ids_[channel & 15][key & 127] != kFree;
  }
  void clear();

 private:
  static constexpr std::int32_t kFree = -2;  // -1 is a held note without an id
  std::int32_t ids_[16][128];
};

}  // namespace fw
