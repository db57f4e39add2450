/*
 * Checks what happens to note events around audio processing: collecting and sorting them in a
 * fixed-size buffer, decoding MIDI 1.0 bytes into them, and tracking which notes are held. On
 * x86-64 it also checks the scope guard that makes the processor treat denormals as zero. The
 * parts are tested apart from each other, each on objects made in its own test.
 */
#include "framework/process.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "framework/denormals.hpp"

namespace fw {
namespace {

TEST(EventBuffer, SortIsStableByTime) {
  EventBuffer buffer;
  const std::uint32_t times[] = {5, 0, 5, 2, 0, 9, 2};
  // The note number records the order of pushing, so equal times reveal whether the sort is
  // stable: events 1 and 4 both have time 0 and must stay in that order.
  for (std::uint8_t i = 0; i < 7; ++i) buffer.push({times[i], NoteEventKind::note_on, 0, i, 1});
  buffer.sort();
  std::vector<std::pair<std::uint32_t, int>> got;
  for (const NoteEvent& e : buffer.events()) got.emplace_back(e.time, e.number);
  const std::vector<std::pair<std::uint32_t, int>> expected = {{0, 1}, {0, 4}, {2, 3}, {2, 6},
                                                               {5, 0}, {5, 2}, {9, 5}};
  EXPECT_EQ(got, expected);
}

TEST(EventBuffer, RefusesEventsWhenFull) {
  EventBuffer buffer;
  for (std::size_t i = 0; i < EventBuffer::kCapacity; ++i) ASSERT_TRUE(buffer.push({}));
  EXPECT_TRUE(buffer.full());
  // The refused push must not change the size or overwrite an event.
  EXPECT_FALSE(buffer.push({}));
  EXPECT_EQ(buffer.size(), EventBuffer::kCapacity);
  buffer.clear();
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(DecodeMidi1, ChannelMessages) {
  using K = NoteEventKind;
  // The status byte's upper half gives the kind and its lower half the channel. Velocities and
  // controller values are divided by 127. Pitch bend joins two 7-bit halves, low one first: 0x40
  // << 7 is 8192, and 8192 / 16384 is 0.5, so the largest bend stays just below 1. Data bytes of
  // 0x80 or more make the message invalid.
  struct Case {
    std::uint8_t data[3];
    std::optional<NoteEvent> expected;
  } cases[] = {
      {{0x93, 60, 127}, NoteEvent{7, K::note_on, 3, 60, 1.0f}},
      {{0x90, 61, 0}, NoteEvent{7, K::note_off, 0, 61, 0.0f}},  // velocity 0 releases
      {{0x8F, 62, 64}, NoteEvent{7, K::note_off, 15, 62, 64.0f / 127.0f}},
      {{0xB1, 1, 127}, NoteEvent{7, K::control_change, 1, 1, 1.0f}},
      {{0xB0, 123, 0}, NoteEvent{7, K::control_change, 0, 123, 0.0f}},
      {{0xE0, 0x00, 0x40}, NoteEvent{7, K::pitch_bend, 0, 0, 0.5f}},  // 8192: exactly centre
      {{0xE2, 0x00, 0x00}, NoteEvent{7, K::pitch_bend, 2, 0, 0.0f}},
      {{0xE0, 0x7F, 0x7F}, NoteEvent{7, K::pitch_bend, 0, 0, 16383.0f / 16384.0f}},
      {{0xC0, 5, 0}, std::nullopt},   // program change
      {{0xD0, 40, 0}, std::nullopt},  // channel pressure
      {{0xF0, 0, 0}, std::nullopt},   // system
      {{0x40, 0, 0}, std::nullopt},   // not a status byte
      {{0x90, 0x80, 1}, std::nullopt},
      {{0x90, 60, 0xFF}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_midi1(7, c.data), c.expected)
        << std::hex << int(c.data[0]) << " " << int(c.data[1]) << " " << int(c.data[2]);
  }
}

TEST(HeldNotes, WildcardsReleaseEveryMatchingHeldNote) {
  struct Case {
    // -1 matches anything, and the given fields must all match. A wildcard id also releases notes
    // that were started with an id.
    int channel, key, note_id;
    std::vector<std::pair<int, int>> released;
  } cases[] = {
      {-1, -1, -1, {{0, 60}, {0, 64}, {3, 60}}},
      {0, -1, -1, {{0, 60}, {0, 64}}},
      {-1, 60, -1, {{0, 60}, {3, 60}}},
      {3, 60, -1, {{3, 60}}},
      {-1, -1, 42, {{0, 64}}},
      {5, -1, -1, {}},
  };
  for (const Case& c : cases) {
    HeldNotes held;
    held.note_on(0, 60, -1);
    held.note_on(0, 64, 42);
    held.note_on(3, 60, 7);
    held.note_on(2, 10, -1);
    // This note is already released, so it must not turn up again even when all three fields are
    // wildcards.
    held.note_off(2, 10);
    std::vector<std::pair<int, int>> got;
    held.release_matching(c.channel, c.key, c.note_id,
                          [&](std::uint8_t ch, std::uint8_t k) { got.emplace_back(ch, k); });
    EXPECT_EQ(got, c.released) << c.channel << " " << c.key << " " << c.note_id;
    for (const auto& [ch, k] : got) EXPECT_FALSE(held.is_held(ch, k));
  }
}

#if defined(__x86_64__)
TEST(ScopedFlushToZero, FlushesDenormalsInsideAndRestoresTheModeAfter) {
  // Denormal arithmetic sets those flags, so without the mask the comparison after the scope could
  // fail although the mode was restored.
  constexpr unsigned kControlBits = ~0x3Fu;  // the low six bits are sticky exception flags
  const unsigned before = _mm_getcsr() & kControlBits;
  // Volatile makes the multiplication happen at run time, under the current mode, instead of being
  // folded by the compiler.
  volatile float tiny = 1e-30f;
  volatile float scale = 1e-10f;
  EXPECT_NE(tiny * scale, 0.0f);  // 1e-40 is a denormal
  {
    ScopedFlushToZero ftz;
    EXPECT_EQ(tiny * scale, 0.0f);
    volatile float denormal_input = 1e-40f;
    EXPECT_EQ(denormal_input * 1.0f, 0.0f);  // read as zero
  }
  EXPECT_EQ(_mm_getcsr() & kControlBits, before);
  // Repeats the first product, to show by its effect as well as by the register that the mode is
  // back.
  EXPECT_NE(tiny * scale, 0.0f);
}
#endif

}  // namespace
}  // namespace fw
