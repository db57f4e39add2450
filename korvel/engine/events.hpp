// The engine's event word: one unsigned 64-bit value per event.
//   bits 0..7   kind (EngineEventKind)
//   bits 8..15  note: the MIDI key
//   bit 16      note: 1 on, 0 off
//   bits 32..63 pitch bend (-1..1) and modulation wheel (0..1): a 32-bit float
// So a note on of key k is 0x10000 | k << 8 and its note off k << 8.
#pragma once

#include <bit>
#include <cstdint>

namespace korvel {

using EngineEvent = std::uint64_t;

enum class EngineEventKind : std::uint8_t {
  note = 0,
  pitch_bend = 1,
  mod_wheel = 2,
  reset_controllers = 3,
  all_notes_off = 4,
  all_sound_off = 5,
};

constexpr EngineEvent note_event(std::uint8_t key, bool on) {
  return (on ? EngineEvent{0x10000} : 0) | EngineEvent{key} << 8;
}
constexpr EngineEvent value_event(EngineEventKind kind, float value) {
  return static_cast<EngineEvent>(kind) | EngineEvent{std::bit_cast<std::uint32_t>(value)} << 32;
}
constexpr EngineEvent plain_event(EngineEventKind kind) {
  return static_cast<EngineEvent>(kind);
}

constexpr std::uint8_t event_kind(EngineEvent e) {
  return static_cast<std::uint8_t>(e & 0xFF);
}
constexpr std::uint8_t event_key(EngineEvent e) {
  return static_cast<std::uint8_t>(e >> 8 & 0xFF);
}
constexpr bool event_note_on(EngineEvent e) {
  return (e >> 16 & 1) != 0;
}
constexpr float event_value(EngineEvent e) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(e >> 32));
}

}  // namespace korvel
