// Audio output devices of the standalone program behind one interface: an
// audio thread of the device's own (or the sound server's) calls the
// callback once per period with the output channels, zeroed, and the MIDI
// messages that arrived for that period.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::platform {

// One raw MIDI 1 channel message; `time` in frames from the period's start.
struct MidiMessage {
  std::uint32_t time = 0;
  std::uint8_t data[3] = {0, 0, 0};
};

class AudioCallback {
 public:
  virtual ~AudioCallback() = default;
  // `channels` holds `channel_count` pointers of `frames` zeroed samples;
  // `midi` is in time order. Allocates nothing, locks nothing. [audio]
  virtual void render(float* const* channels, std::uint32_t channel_count, std::uint32_t frames,
                      std::span<const MidiMessage> midi) noexcept = 0;
};

// Receives the devices' warnings (a MIDI port that could not be opened, ...).
// [main]
using WarningSink = std::function<void(std::string_view)>;

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;  // stops first

  virtual double sample_rate() const = 0;        // Hz
  virtual std::uint32_t max_frames() const = 0;  // the largest period
  // Starts calling `callback` (which must outlive the device or stop()).
  // False, with the reason, when the device cannot run. [main]
  virtual bool start(AudioCallback& callback, std::string& error) = 0;
  virtual void stop() = 0;  // [main]
  // False once the device stopped by itself (the sound server went away). [any]
  virtual bool alive() const = 0;
};

// A fixed-size single-producer single-consumer queue of MIDI messages, from
// a MIDI reader thread to the audio thread; a full queue drops new messages.
class MidiRing {
 public:
  static constexpr std::size_t kCapacity = 1024;
  bool push(const MidiMessage& m) {  // [producer]
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == kCapacity) return false;
    slots_[tail % kCapacity] = m;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  bool pop(MidiMessage& m) {  // [consumer]
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    m = slots_[head % kCapacity];
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

 private:
  MidiMessage slots_[kCapacity];
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace korvel::platform
