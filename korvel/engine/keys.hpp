// The key path into the engine while the arpeggiator is not built in: it
// merges a key held on several MIDI channels and passes first presses and
// last releases on, as the arpeggiator does when it is switched off. It has
// the arpeggiator's operations, so the plug-in object calls it the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "korvel/engine/events.hpp"
#include "korvel/params.hpp"

namespace korvel {

class KeyInput {
 public:
  // [audio]
  template <class Engine>
  void note_input(std::uint8_t channel, std::uint8_t note, bool on, Engine& engine) noexcept {
    if (note >= 128) return;
    const auto bit = static_cast<std::uint16_t>(1u << (channel < 15 ? channel : 15));
    const std::uint16_t old = channel_masks[note];
    const auto now = static_cast<std::uint16_t>(on ? old | bit : old & ~bit);
    channel_masks[note] = now;
    if ((old == 0) != (now == 0)) engine.handle_event(note_event(note, on));
  }
  template <class Engine>
  void step(Engine&) noexcept {}
  template <class Engine>
  void update_params(const SynthParams&, double, std::optional<double>, Engine&) noexcept {}
  template <class Engine>
  void reset(Engine&) noexcept {
    channel_masks.fill(0);
    active.fill(false);
    sounding_note.reset();
    samples_to_gate_end = std::numeric_limits<double>::infinity();
    step_counter = 0;
    samples_to_next_step = 0;
  }
  bool counting() const noexcept { return false; }
  void advance(std::size_t) noexcept {}
  std::optional<std::uint64_t> samples_until_due() const noexcept { return std::nullopt; }

  std::array<bool, 128> active{};
  std::array<std::uint16_t, 128> channel_masks{};
  std::uint64_t step_counter = 0;
  double samples_to_next_step = 0.0;
  double samples_to_gate_end = std::numeric_limits<double>::infinity();
  std::optional<std::uint8_t> sounding_note;
  bool on = false;
};

}  // namespace korvel
