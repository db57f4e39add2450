/*
 * Orders a block's note events, decodes three-byte MIDI messages and marks keys held or free in a
 * table of 16 channels by 128 keys.
 */
#include "framework/process.hpp"

namespace fw {

void EventBuffer::sort() {
  for (std::size_t i = 1; i < size_; ++i) {
    const NoteEvent moving = events_[i];
    std::size_t j = i;
    // Strictly greater, so that equal times keep their arrival order: of the times 5, 3, 3 only
    // the 5 is moved.
    while (j > 0 && events_[j - 1].time > moving.time) {
      events_[j] = events_[j - 1];
      --j;
    }
    events_[j] = moving;
  }
}

std::optional<NoteEvent> decode_midi1(std::uint32_t time, const std::uint8_t (&data)[3]) {
  const std::uint8_t status = data[0];
  const std::uint8_t d1 = data[1];
  const std::uint8_t d2 = data[2];
  // A status byte has its top bit set and a data byte has it clear; a message that breaks this
  // gives none.
  if (status < 0x80 || d1 > 0x7F || d2 > 0x7F) return std::nullopt;
  NoteEvent e;
  e.time = time;
  e.channel = status & 0x0F;
  switch (status & 0xF0) {
    case 0x80:
      e.kind = NoteEventKind::note_off;
      e.number = d1;
      e.value = static_cast<float>(d2) / 127.0f;
      return e;
    case 0x90:
      e.kind = d2 == 0 ? NoteEventKind::note_off : NoteEventKind::note_on;
      e.number = d1;
      e.value = static_cast<float>(d2) / 127.0f;
      return e;
    case 0xB0:
      e.kind = NoteEventKind::control_change;
      e.number = d1;
      e.value = static_cast<float>(d2) / 127.0f;
      return e;
    case 0xE0: {
      e.kind = NoteEventKind::pitch_bend;
      const int bend = d1 | (d2 << 7);  // 0..16383, 8192 at rest
      e.value = static_cast<float>(bend) / 16384.0f;
      return e;
    }
    default:
      return std::nullopt;
  }
}

void HeldNotes::note_on(std::uint8_t channel, std::uint8_t key, std::int32_t note_id) {
  // Every negative id is stored as -1, so that an id of -2 can't equal kFree and make a held note
  // look free.
  ids_[channel & 15][key & 127] = note_id < 0 ? -1 : note_id;
}

void HeldNotes::note_off(std::uint8_t channel, std::uint8_t key) {
  ids_[channel & 15][key & 127] = kFree;
}

void HeldNotes::clear() {
  for (auto& row : ids_)
    for (auto& id : row) id = kFree;
}

}  // namespace fw
