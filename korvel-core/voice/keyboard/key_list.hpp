// Part of the voice module: the key list, which turns note events into the
// keyboard's key assignment of each sample.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "korvel-core/voice/common/voice_settings.hpp"

namespace korvel {

// Held and releasing keys with the sample clock. A key is a MIDI note minus
// 41. Every note 0..127 is in at most one of the two lists at a time, so 128
// entries each always suffice; the storage is inline, so copies never
// allocate.
struct KeyList {
  static constexpr std::size_t kCapacity = 128;
  struct Releasing {
    std::int32_t key;
    std::uint64_t end;  // sample at which the key stops sounding
  };

  explicit KeyList(double sample_rate_hz) : sample_rate(sample_rate_hz) {}

  // Presses or releases a note; notes above 127 are ignored. A released key
  // keeps sounding for round(0.002 fs) more samples. [audio]
  void note(std::uint32_t note, bool on) noexcept;
  // The assignment of this sample; advances the clock by one. [audio]
  KeyAssignment assign() noexcept;

  std::array<std::int32_t, kCapacity> held{};  // in pressing order
  std::size_t held_count = 0;
  std::array<Releasing, kCapacity> releasing{};  // in release order
  std::size_t releasing_count = 0;
  double sample_rate;
  std::uint64_t now = 0;
  std::int32_t last_offset = 0;  // of the last assignment that had keys
  // The last assignment holds unchanged while the clock is below
  // `stable_until` (the first releasing key's end; 0 after a note event).
  KeyAssignment last{};
  std::uint64_t stable_until = 0;
};

}  // namespace korvel
