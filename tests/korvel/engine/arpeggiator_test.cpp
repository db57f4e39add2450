/*
 * Drives the arpeggiator by hand, as an audio loop would, and checks the events it sends and the
 * step and gate countdowns it keeps. Settings go into the parameters and take effect at the next
 * update; keys go in through note_input; then step sends what is due now and advance moves the
 * sample clock. A spy engine collects the events. The tests cover note order, timing, tempo
 * changes, channel merging, latch, switching on and off, and reset.
 */
#include "korvel/engine/arpeggiator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace korvel;

// Infinity in samples_to_gate_end means that no gate end is pending. It also serves as a bad host
// tempo.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Records the events the arpeggiator sends.
struct SpyEngine {
  std::vector<EngineEvent> events;
  void handle_event(EngineEvent e) noexcept { events.push_back(e); }
  // Keeps note-ons only, in the order sent. Note-offs from gate ends and events such as
  // all_notes_off are left out, so sequences can be compared as plain key lists.
  std::vector<int> notes_on() const {
    std::vector<int> keys;
    for (EngineEvent e : events) {
      if (event_kind(e) == 0 && event_note_on(e)) keys.push_back(event_key(e));
    }
    return keys;
  }
};

class ArpTest : public ::testing::Test {
 protected:
  std::shared_ptr<SynthParams> params = SynthParams::make_default();
  Arpeggiator arp;
  SpyEngine engine;

  void set(const char* id, float value) { ASSERT_TRUE(param_by_id(*params, id)->set_plain(value)); }
  // Without a host tempo the tempo parameter sets the step length. Nothing written with set
  // reaches the arpeggiator until this call.
  void update(double rate = 48000, std::optional<double> host_tempo = std::nullopt) {
    arp.update_params(*params, rate, host_tempo, engine);
  }
  // Switching on can send all_notes_off, so the events are cleared to leave only what the test
  // itself causes.
  void turn_on(float mode, float octaves) {
    set("arp_on", 1);
    set("arp_mode", mode);
    set("arp_octaves", octaves);
    update();
    engine.events.clear();
  }
  void press(std::initializer_list<int> keys, std::uint8_t channel = 0) {
    for (int k : keys) arp.note_input(channel, static_cast<std::uint8_t>(k), true, engine);
  }
  // Plays `n` steps, each one step length apart, and returns the notes.
  std::vector<int> play(int n) {
    engine.events.clear();
    for (int i = 0; i < n; ++i) {
      arp.step(engine);
      // Rounding up makes sure the next step is due after the advance. A length of 5512.5 samples
      // needs 5513; cutting it to 5512 would leave the step half a sample away and lose a note.
      arp.advance(static_cast<std::size_t>(std::ceil(arp.step_length)));
    }
    return engine.notes_on();
  }
};

TEST_F(ArpTest, Sequences) {
  struct Case {
    const char* what;
    float mode, octaves;
    std::initializer_list<int> keys;
    std::vector<int> expected;
  };
  // Keys are sorted whatever order they were pressed in. Up/down does not repeat its end notes, so
  // 3 keys repeat every 4 steps and 4 keys every 6. Octaves add 12 per copy: 60 and 72 over two
  // octaves give 60, 72, 72, 84, with the double 72 played once. Copies of key 120 would be 132
  // and 144, above the highest key 127, and are dropped.
  const Case cases[] = {
      {"one key, any direction", 2, 1, {64}, {64, 64, 64}},
      {"up", 0, 1, {64, 60, 67}, {60, 64, 67, 60, 64}},
      {"down from a restart", 1, 1, {60, 64, 67}, {67, 64, 60, 67}},
      {"up/down with 2", 2, 1, {60, 64}, {60, 64, 60, 64, 60}},
      {"up/down with 3", 2, 1, {60, 64, 67}, {60, 64, 67, 64, 60, 64, 67}},
      {"up/down with 4", 2, 1, {60, 62, 64, 67}, {60, 62, 64, 67, 64, 62, 60, 62}},
      {"a key and its octave count once", 0, 2, {60, 72}, {60, 72, 84, 60}},
      {"three octaves", 0, 3, {60, 64}, {60, 64, 72, 76, 84, 88, 60}},
      {"key 120, three octaves", 0, 3, {120}, {120, 120}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new arpeggiator drops the held keys and the step position of the previous case. The
    // parameters carry over, but turn_on sets the mode and octaves again.
    arp = Arpeggiator();
    turn_on(c.mode, c.octaves);
    press(c.keys);
    EXPECT_EQ(play(static_cast<int>(c.expected.size())), c.expected);
  }
}

// xorshift32 from the fixed seed: the index is the new state mod the count.
TEST_F(ArpTest, RandomFollowsTheSeededGenerator) {
  turn_on(3, 1);
  press({60, 62, 64, 65, 67});
  std::uint32_t x = 0x4B6F7276;
  std::vector<int> expected;
  const int notes[] = {60, 62, 64, 65, 67};
  // One draw per step, so 16 steps use 16 states. An extra draw anywhere in the arpeggiator would
  // shift all later notes.
  for (int i = 0; i < 16; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    expected.push_back(notes[x % 5]);
  }
  EXPECT_EQ(play(16), expected);
  // A reset keeps the generator running on.
  arp.reset(engine);
  // The reset dropped the held keys, so they are pressed again. The next note comes from the 17th
  // state, not from the seed.
  press({60, 62, 64, 65, 67});
  const std::vector<int> next = play(1);
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  EXPECT_EQ(next, std::vector<int>{notes[x % 5]});
}

TEST_F(ArpTest, StepLengthsAndGate) {
  set("arp_on", 1);
  set("tempo", 120);
  // At 120 BPM and 48 kHz a beat lasts 48000 x 60 / 120 = 24000 samples. Rate 3 is a quarter of
  // that and rate 5 an eighth.
  for (const auto& [rate, samples] : {std::pair{0.0f, 24000.0}, {3.0f, 6000.0}, {5.0f, 3000.0}}) {
    set("arp_rate", rate);
    update(48000);
    EXPECT_EQ(arp.step_length, samples) << rate;
    EXPECT_EQ(arp.gate, static_cast<double>(0.55f));  // the parameter widened
  }
  // 14 ms before the next step at most: 1 - 0.014 x 96000 / 3000.
  set("tempo", 240);
  set("arp_gate", 0.9f);
  update(96000);
  EXPECT_EQ(arp.step_length, 3000.0);
  // 14 ms at 96 kHz are 1344 samples, leaving 1656 of 3000, a gate of 0.552. The requested 0.9 is
  // longer, so the limit applies.
  EXPECT_DOUBLE_EQ(arp.gate, 1 - 0.014 * 96000 / 3000);
}

// The chunk cuts that process makes from samples_until_due, at 44.1 kHz,
// 120 BPM, 1/16: steps at the ceiling of each multiple of 5512.5 samples; the
// gate ends at ceil(step x gate), so 6000 x 0.55 ends at 3301.
TEST_F(ArpTest, StepsAndGateEndsOnTheSampleClock) {
  set("arp_on", 1);
  update(44100);
  press({60});
  std::vector<std::uint64_t> steps, gate_ends;
  std::uint64_t t = 0;
  while (t <= 22050) {
    // One step call can send a gate end, a note or nothing. Only the events added by this call
    // belong to time t.
    const std::size_t before = engine.events.size();
    arp.step(engine);
    for (std::size_t i = before; i < engine.events.size(); ++i) {
      (event_note_on(engine.events[i]) ? steps : gate_ends).push_back(t);
    }
    const std::uint64_t n = std::min<std::uint64_t>(arp.samples_until_due().value(), 128);
    // A wait of zero samples would leave t unchanged and the loop would not end.
    ASSERT_GT(n, 0u);
    arp.advance(n);
    t += n;
  }
  // The half sample must carry over from step to step: the third multiple, 16537.5, lands on
  // 16538, while adding up rounded lengths of 5513 would give 16539.
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{0, 5513, 11025, 16538, 22050}));
  EXPECT_EQ(gate_ends.front(), static_cast<std::uint64_t>(std::ceil(5512.5 * arp.gate)));

  set("tempo", 120);
  set("arp_rate", 3);
  update(48000);
  arp.reset(engine);
  press({60});
  arp.step(engine);
  // The gate end comes before the next step, so it is what is due. As a float, 0.55 is slightly
  // above 0.55; times 6000 it gives just over 3300, which rounds up to 3301.
  EXPECT_EQ(arp.samples_until_due(), 3301u);
}

TEST_F(ArpTest, TempoChangeKeepsTheFractionOfTheStep) {
  set("arp_on", 1);
  update(48000);
  press({60});
  arp.step(engine);
  arp.advance(3000);  // half of a 6000-sample step left
  set("tempo", 60);
  update(48000);
  EXPECT_EQ(arp.step_length, 12000.0);
  // Half a step was left, so half of the new 12000 samples is left. Keeping the old 3000 would
  // bring the next note too early.
  EXPECT_EQ(arp.samples_to_next_step, 6000.0);
}

TEST_F(ArpTest, HostTempoOnlyWhenSyncedFiniteAndPositive) {
  set("arp_on", 1);
  set("tempo", 120);
  set("arp_sync", 1);
  update(48000, 150.0);
  EXPECT_EQ(arp.step_length, 4800.0);
  // Each of these falls back to the tempo parameter, 120 BPM, and so to 6000 samples. The 4800
  // from 150 BPM must not linger.
  for (double bad : {0.0, -10.0, kInf, kNaN}) {
    update(48000, bad);
    EXPECT_EQ(arp.step_length, 6000.0) << bad;
  }
  set("arp_sync", 0);
  update(48000, 150.0);
  EXPECT_EQ(arp.step_length, 6000.0);
}

// A host tempo so small that the step is not finite keeps the last length;
// a countdown that cannot be rescaled starts the step afresh instead of
// stepping at every chunk.
TEST_F(ArpTest, NonFiniteStepAndRescale) {
  set("arp_on", 1);
  set("arp_sync", 1);
  update(48000, 150.0);
  press({60});
  arp.step(engine);
  arp.advance(1200);
  // Dividing by a tempo this small overflows to infinity. The length stays 4800, and the countdown
  // keeps the 4800 - 1200 = 3600 samples it had.
  update(48000, 1e-320);
  EXPECT_EQ(arp.step_length, 4800.0);
  EXPECT_EQ(arp.samples_to_next_step, 3600.0);

  // Written straight into the field, since NaN cannot be scaled. The update replaces it with a
  // full step, so the step call below sends no note yet.
  arp.samples_to_next_step = kNaN;
  update(48000, 150.0);
  EXPECT_EQ(arp.samples_to_next_step, 4800.0);
  engine.events.clear();
  arp.step(engine);
  EXPECT_TRUE(engine.notes_on().empty());
}

TEST_F(ArpTest, OffMergesChannels) {
  update();
  press({60}, 1);
  press({60}, 2);
  arp.note_input(1, 60, false, engine);
  // Two presses gave one note-on, and releasing channel 1 gave nothing: the key sounds until the
  // last channel holding it lets go.
  EXPECT_EQ(engine.events, std::vector<EngineEvent>{note_event(60, true)});
  arp.note_input(2, 60, false, engine);
  EXPECT_EQ(engine.events.back(), note_event(60, false));
  // The editor's channel and host channel 15 and above share one bit.
  engine.events.clear();
  press({62}, 15);
  press({62}, 40);
  // Channel 40 is counted as 15, so this one release ends the key for both presses.
  arp.note_input(15, 62, false, engine);
  EXPECT_EQ(engine.events, (std::vector<EngineEvent>{note_event(62, true), note_event(62, false)}));
  arp.note_input(0, 200, true, engine);  // ignored
  EXPECT_EQ(engine.events.size(), 2u);
}

TEST_F(ArpTest, SwitchingOnAndOffUsesTheHeldKeys) {
  update();
  press({60, 64});
  engine.events.clear();
  set("arp_on", 1);
  update();
  // The held keys are sounding directly in the engine and must be silenced before the arpeggio
  // takes over. They stay recorded as held, so the steps below play without new presses.
  EXPECT_EQ(engine.events, std::vector<EngineEvent>{plain_event(EngineEventKind::all_notes_off)});
  EXPECT_EQ(play(2), (std::vector<int>{60, 64}));
  set("arp_on", 0);
  engine.events.clear();
  update();
  // The order matters: with all_notes_off after the note-ons, the held keys would be cut at once.
  EXPECT_EQ(engine.events, (std::vector<EngineEvent>{plain_event(EngineEventKind::all_notes_off),
                                                     note_event(60, true), note_event(64, true)}));
}

TEST_F(ArpTest, LatchHoldsAndReplacesTheChord) {
  set("arp_latch", 1);
  turn_on(0, 1);
  press({60, 64});
  arp.note_input(0, 60, false, engine);
  arp.note_input(0, 64, false, engine);
  EXPECT_EQ(play(3), (std::vector<int>{60, 64, 60}));
  // A key pressed with none held replaces the chord.
  press({67});
  // Both keys of the old chord were released, so 67 starts a new chord instead of joining 60 and
  // 64.
  EXPECT_EQ(play(2), (std::vector<int>{67, 67}));
  // Hold off: the keys no longer held drop out and the arpeggio stops.
  arp.note_input(0, 67, false, engine);
  set("arp_latch", 0);
  engine.events.clear();
  update();
  EXPECT_FALSE(arp.counting());
  EXPECT_FALSE(arp.sounding_note.has_value());
  EXPECT_EQ(engine.events.back(), note_event(67, false));
}

TEST_F(ArpTest, LastReleaseStopsAndResetClears) {
  turn_on(0, 1);
  press({60});
  arp.step(engine);
  arp.advance(100);
  // Besides ending the note, the last release sets the countdown to 0, so the next key plays at
  // the next step call instead of waiting for the rest of the old step.
  arp.note_input(0, 60, false, engine);
  EXPECT_EQ(engine.events.back(), note_event(60, false));
  EXPECT_EQ(arp.samples_to_next_step, 0.0);
  EXPECT_EQ(arp.samples_to_gate_end, kInf);
  EXPECT_EQ(arp.samples_until_due(), std::nullopt);

  press({62});
  arp.step(engine);
  arp.reset(engine);
  EXPECT_EQ(engine.events.back(), note_event(62, false));
  EXPECT_FALSE(arp.counting());
  EXPECT_EQ(arp.step_counter, 0u);
  // Reset clears the playing state but not the switch, which follows the parameters.
  EXPECT_TRUE(arp.on);
}

}  // namespace
