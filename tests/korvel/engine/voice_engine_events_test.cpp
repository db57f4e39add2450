// The engine's events, allocation and stealing, the monophonic path and the
// settings push, driven with fake voices and no threads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/fake_engine.hpp"

namespace {

using namespace korvel;
using namespace korvel::test;

// Sends packed event words and settings to an engine on one thread, then checks its slots and the
// key log and settings of the fake voices behind them. In poly a note changes the slot first and a
// render carries the gate to the voice; in mono the key goes to slot 0's voice inside handle_event
// when its lock is free. The result of voice_of keeps that voice locked while it lives: a
// temporary frees it at the end of the statement, a named one makes the slot busy, which several
// tests do on purpose. A named one must therefore end or be released before a render that should
// reach the voice.
constexpr float kPoly = 0, kSupersaw = 1, kMono = 6;

void press(FakeEngine& e, int key) {
  e.handle_event(note_event(static_cast<std::uint8_t>(key), true));
}
void release(FakeEngine& e, int key) {
  e.handle_event(note_event(static_cast<std::uint8_t>(key), false));
}

// A note word has kind 0 in its low byte, the key from bit 8 and the on flag at bit 16, so key 60
// on is 0x13C00 and off is 0x3C00. Other kinds put their number in the low byte, and a value
// travels as raw float bits in the upper 32.
TEST(EngineEvent, WordLayout) {
  EXPECT_EQ(note_event(60, true), 0x10000u | 60u << 8);
  EXPECT_EQ(note_event(60, false), 60u << 8);
  const EngineEvent bend = value_event(EngineEventKind::pitch_bend, -0.5f);
  EXPECT_EQ(bend, 1u | std::uint64_t{std::bit_cast<std::uint32_t>(-0.5f)} << 32);
  EXPECT_EQ(event_kind(bend), 1);
  EXPECT_EQ(event_value(bend), -0.5f);
  EXPECT_EQ(event_key(note_event(127, true)), 127);
  EXPECT_TRUE(event_note_on(note_event(1, true)));
  EXPECT_FALSE(event_note_on(note_event(1, false)));
  EXPECT_EQ(plain_event(EngineEventKind::all_sound_off), 5u);
}

// Which slot each note lands on, and which ones sound, in POLY.
TEST(Allocation, FifthNoteStealsTheOldestOfSlotsZeroToThree) {
  auto e = make_fake_engine(kPoly);
  for (int k = 60; k < 64; ++k) press(*e, k);
  render(*e, 16);  // the gates reach the voices
  press(*e, 70);
  // This refers to the engine's live slots and is no snapshot: the check after key 71 reads the
  // new key through it.
  const auto slots = e->slots();
  EXPECT_EQ(slots[0].key, 70);
  // The voice was already sounding key 60, so the slot asks for a retrigger.
  EXPECT_TRUE(slots[0].retrigger);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(slots[i].key, 60 + i);
  for (int i = 4; i < 8; ++i) EXPECT_FALSE(slots[i].active) << i;
  // Slot 0 now holds the newest note, which makes slot 1 the oldest.
  press(*e, 71);
  EXPECT_EQ(slots[1].key, 71);
}

TEST(Allocation, AReleasedSoundingSlotIsTakenEvenWhenNewest) {
  auto e = make_fake_engine(kPoly);
  for (int k = 60; k < 64; ++k) press(*e, k);
  render(*e, 16);
  release(*e, 63);  // slot 3, the newest
  render(*e, 4);    // still sounding: active
  // If the slot had already been freed, the next press would just fill a free slot and prove
  // nothing about stealing.
  ASSERT_TRUE(e->slots()[3].active);
  press(*e, 72);
  EXPECT_EQ(e->slots()[3].key, 72);
  EXPECT_EQ(e->slots()[0].key, 60);
}

// A repeated key is not merged with the slot already holding it. The note off carries just the
// key, so it has to drop the gate of both slots. No render is needed, as gates change in
// handle_event.
TEST(Allocation, OneKeyTwiceUsesTwoSlotsAndOneNoteOffReleasesBoth) {
  auto e = make_fake_engine(kPoly);
  press(*e, 60);
  press(*e, 60);
  EXPECT_TRUE(e->slots()[0].gate);
  EXPECT_TRUE(e->slots()[1].gate);
  EXPECT_EQ(e->slots()[1].key, 60);
  release(*e, 60);
  EXPECT_FALSE(e->slots()[0].gate);
  EXPECT_FALSE(e->slots()[1].gate);
}

// Poly allocation raises a count of 1 to two slots, so five keys alternate between slots 0 and 1.
TEST(Allocation, VoiceCountOneStillGivesTwoSlots) {
  auto e = make_fake_engine(kPoly);
  EngineSettings s = settings_for_mode(kPoly);
  s.voice_count = 1;
  e->apply_settings(s);
  for (int k = 60; k < 65; ++k) press(*e, k);
  EXPECT_TRUE(e->slots()[0].active);
  EXPECT_TRUE(e->slots()[1].active);
  for (int i = 2; i < 8; ++i) EXPECT_FALSE(e->slots()[i].active) << i;
  EXPECT_EQ(e->slots()[0].key, 64);  // 60, 61, 62 (steals 0), 63 (steals 1), 64 (steals 0)
}

TEST(Allocation, SupersawUsesAllEightSlots) {
  auto e = make_fake_engine(kSupersaw);
  // No key may be stolen here: eight presses fill slots 0 to 7 in order, and a steal would
  // overwrite one of the earlier keys.
  for (int k = 50; k < 58; ++k) press(*e, k);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(e->slots()[i].key, 50 + i);
}

TEST(Allocation, KeysOf128AndAboveChangeNothing) {
  auto e = make_fake_engine(kPoly);
  // The word is built by hand to put 200 in the key byte, which has room for values up to 255,
  // while the keys end at 127.
  e->handle_event(std::uint64_t{0x10000} | std::uint64_t{200} << 8);
  EXPECT_FALSE(e->slots()[0].active);
  for (bool h : e->held()) EXPECT_FALSE(h);
}

// A broken voice without a ready spare would stay silent; another slot
// takes the note.
TEST(Allocation, ABrokenSlotWithoutSpareIsPassedOver) {
  auto e = make_fake_engine(kPoly);
  press(*e, 60);
  // The fake gives NaN from this sample count on, so 0 breaks it at the next sample rendered. The
  // handle is a temporary, which leaves the lock free for the render.
  voice_of(*e, 0)->voice->nan_from = 0;
  render(*e, 8);  // slot 0 breaks; its spare is swapped in at the next delivery
  render(*e, 8);
  ASSERT_FALSE(e->slots()[0].broken);
  // The swap put in another voice object, so the fault has to be set again on the new one.
  voice_of(*e, 0)->voice->nan_from = 0;  // breaks again: the spare cell is used
  render(*e, 8);
  ASSERT_TRUE(e->slots()[0].broken);
  release(*e, 60);
  render(*e, kQuietSpan);  // silent while broken: freed once the span is full
  ASSERT_FALSE(e->slots()[0].active);
  // Slot 0 is free and comes first, yet it is still broken, so the note must go to slot 1.
  press(*e, 62);
  EXPECT_FALSE(e->slots()[0].active);
  EXPECT_TRUE(e->slots()[1].active);
  EXPECT_EQ(e->slots()[1].key, 62);
}

TEST(Controllers, BendWheelAndReset) {
  auto e = make_fake_engine(kPoly);
  struct Case {
    float bend;
    float stored;
    double pushed;
  };
  const double full = 2.0 / 8.07;  // about 0.2478
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Finite bends are limited to -1..1, so 3 is stored as 1, while NaN and both infinities become 0
  // instead of a limit.
  const Case cases[] = {{1, 1, full}, {-1, -1, -full}, {3, 1, full}, {0.5f, 0.5f, 0.5 * full},
                        {nan, 0, 0},  {inf, 0, 0},     {-inf, 0, 0}};
  for (const Case& c : cases) {
    const auto version = e->settings_version();
    e->handle_event(value_event(EngineEventKind::pitch_bend, c.bend));
    EXPECT_EQ(e->pitch_bend(), c.stored) << c.bend;
    // The version rises even when the stored bend stays the same: the infinity cases follow one
    // that already left it at 0.
    EXPECT_EQ(e->settings_version(), version + 1);
    // Slot 2 has no note, so this also shows that the push reaches idle voices.
    EXPECT_DOUBLE_EQ(voice_of(*e, 2)->voice->settings.pitch_bend, c.pushed) << c.bend;
  }
  // The wheel raises mod_depth above the settings' value, never below it.
  e->handle_event(value_event(EngineEventKind::mod_wheel, 0.6f));
  // The float is widened to double, and 0.6f widened is not equal to the double 0.6.
  EXPECT_EQ(voice_of(*e, 0)->voice->settings.mod_depth, static_cast<double>(0.6f));
  EngineSettings s = settings_for_mode(kPoly);
  s.voice.mod_depth = 0.8;
  e->apply_settings(s);
  EXPECT_EQ(voice_of(*e, 0)->voice->settings.mod_depth, 0.8);
  // A NaN wheel counts as 0, so the depth stays at the 0.8 from the settings.
  e->handle_event(value_event(EngineEventKind::mod_wheel, nan));
  EXPECT_EQ(e->mod_wheel(), 0.0f);
  EXPECT_EQ(voice_of(*e, 0)->voice->settings.mod_depth, 0.8);
  e->handle_event(value_event(EngineEventKind::pitch_bend, 1));
  e->handle_event(value_event(EngineEventKind::mod_wheel, 1));
  e->handle_event(plain_event(EngineEventKind::reset_controllers));
  EXPECT_EQ(e->pitch_bend(), 0.0f);
  EXPECT_EQ(e->mod_wheel(), 0.0f);
  EXPECT_EQ(voice_of(*e, 5)->voice->settings.pitch_bend, 0.0);
  EXPECT_EQ(voice_of(*e, 5)->voice->settings.quality, Quality::Economy);
}

// J = 5000 m || 10 k against (1 - m) 5 k, with m the audio taper of the level.
TEST(Settings, LevelFormula) {
  auto e = make_fake_engine(kPoly);
  struct Case {
    double level;
    bool enabled;
    double expected;
  };
  const double m = pot_taper(0.5);  // 0.1
  // With m at 0.1 this is 500 * 10000 / 10500, about 476.19, and 476.19 / (4500 + 476.19) gives
  // about 0.0957.
  const double j = 5000 * m * 10000 / (5000 * m + 10000);
  const Case cases[] = {{1, true, 1}, {0.5, true, j / (4500 + j)}, {0, true, 0}, {1, false, 0}};
  for (const Case& c : cases) {
    EngineSettings s = settings_for_mode(kPoly);
    s.level = c.level;
    s.level_enabled = c.enabled;
    e->apply_settings(s);
    EXPECT_NEAR(e->level(), c.expected, 1e-15) << c.level;
  }
  // The case above is computed from the formula itself; this ties it to a fixed number.
  EXPECT_NEAR(cases[1].expected, 0.0956938, 1e-7);
}

TEST(Settings, PushReachesFreeVoicesAndBusyOnesCatchUp) {
  auto e = make_fake_engine(kPoly);
  press(*e, 60);
  EngineSettings s = settings_for_mode(kPoly);
  s.voice.cutoff = 0.25;
  s.osc1_transpose = 12;
  s.osc2_interval = 7;
  s.overload_compensation = 3;  // limited to 1 in the voice
  s.ring = true;
  {
    // apply_settings runs on this same thread, so it has to skip a locked voice; waiting for the
    // lock would hang the test.
    auto busy = voice_of(*e, 0);  // slot 0 is locked while the settings change
    e->apply_settings(s);
    EXPECT_NE(busy->voice->settings.cutoff, 0.25);
  }
  auto v1 = voice_of(*e, 1);
  EXPECT_EQ(v1->voice->settings.cutoff, 0.25);
  EXPECT_EQ(v1->voice->pitch_offset_1, 1200);
  // Offsets count 100 per semitone. The second oscillator gets the transpose as well as its
  // interval: (12 + 7) * 100.
  EXPECT_EQ(v1->voice->pitch_offset_2, 1900);
  EXPECT_EQ(v1->voice->pitch_offset_3, 0);
  EXPECT_EQ(v1->voice->feedback, 1);
  EXPECT_EQ(v1->voice->preamp_kind, PreampKind::Behavioural);
  EXPECT_TRUE(v1->voice->ring);
  // A voice carries the version of the settings it last received, so one that was skipped can be
  // told by its older number.
  EXPECT_EQ(v1->settings_version, e->settings_version());
  v1.release();
  render(*e, 8);  // slot 0's delivery catches up
  EXPECT_EQ(voice_of(*e, 0)->voice->settings.cutoff, 0.25);
  EXPECT_EQ(voice_of(*e, 0)->settings_version, e->settings_version());
}

TEST(Settings, UnchangedSettingsDoNothingAndNanAlwaysChanges) {
  auto e = make_fake_engine(kPoly);
  const auto version = e->settings_version();
  e->apply_settings(settings_for_mode(kPoly));
  EXPECT_EQ(e->settings_version(), version);
  EngineSettings s = settings_for_mode(kPoly);
  // NaN is unequal to itself, so settings that contain it differ even from an identical copy, and
  // both calls below raise the version.
  s.voice.glide = std::numeric_limits<double>::quiet_NaN();
  e->apply_settings(s);
  e->apply_settings(s);
  EXPECT_EQ(e->settings_version(), version + 2);
}

TEST(Settings, SupersawDetuneReachesTheVoices) {
  auto e = make_fake_engine(kSupersaw);
  EXPECT_EQ(voice_of(*e, 7)->voice->super_saw, e->settings().supersaw_detune);
  e->apply_settings(settings_for_mode(kPoly));
  // Leaving supersaw must empty the optional, not just set the detune to 0.
  EXPECT_FALSE(voice_of(*e, 7)->voice->super_saw.has_value());
}

TEST(Settings, SmallerVoiceCountReleasesTheSlotsBeyondIt) {
  auto e = make_fake_engine(kSupersaw);
  for (int k = 50; k < 58; ++k) press(*e, k);
  EngineSettings s = settings_for_mode(kSupersaw);
  s.voice_count = 4;
  e->apply_settings(s);
  // Slots 0 to 3 keep keys 50 to 53 held; the gates of keys 54 to 57 drop inside apply_settings.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(e->slots()[i].gate, i < 4) << i;
}

// Mono: slot 0's voice takes every key directly; a busy voice gets them
// queued and, when the lock is next free, the queue goes first.
TEST(Mono, KeysGoStraightToSlotZeroAndQueueInOrderWhileBusy) {
  auto e = make_fake_engine(kMono);
  press(*e, 60);
  EXPECT_TRUE(voice_of(*e, 0)->voice->down[60]);
  {
    auto busy = voice_of(*e, 0);
    press(*e, 62);  // queued
    release(*e, 62);
    press(*e, 64);
  }
  release(*e, 64);  // the lock is free: queue first, then this
  auto v = voice_of(*e, 0);
  const auto& log = v->voice->log;
  // Entry 0 is the first press of 60; then come 62 on, 62 off, 64 on from the queue and 64 off
  // sent directly.
  ASSERT_EQ(v->voice->log_count, 5u);
  EXPECT_EQ(log[1].note, 62u);
  EXPECT_TRUE(log[1].on);
  EXPECT_FALSE(log[2].on);
  EXPECT_EQ(log[3].note, 64u);
  EXPECT_TRUE(log[3].on);
  EXPECT_EQ(log[4].note, 64u);
  EXPECT_FALSE(log[4].on);
  EXPECT_FALSE(v->voice->down[64]);
}

// Past 32 queued events the final state of each key is kept, so no note
// off is lost.
TEST(Mono, QueueOverflowKeepsEveryKeysFinalState) {
  auto e = make_fake_engine(kMono);
  std::array<bool, 128> expected{};
  {
    auto busy = voice_of(*e, 0);
    for (int round = 0; round < 3; ++round)
      for (int k = 40; k < 60; ++k) {
        // Each key is off in one of the three rounds, so its state changes along the way. Key 40
        // goes on, on, off, since 40, 41 and 42 leave 1, 2 and 0 when divided by 3.
        const bool on = (k + round) % 3 != 0;
        e->handle_event(note_event(static_cast<std::uint8_t>(k), on));
        expected[k] = on;
      }
    // 60 events were sent, so the queue stays at its limit and the later ones survive just as key
    // states.
    EXPECT_EQ(e->slots()[0].pending.queued(), PendingKeys::kQueueMax);
  }
  render(*e, 4);
  EXPECT_EQ(voice_of(*e, 0)->voice->down, expected);
  e->handle_event(plain_event(EngineEventKind::all_notes_off));
  render(*e, 4);
  EXPECT_EQ(voice_of(*e, 0)->voice->held_count, 0);
}

TEST(Mono, AllNotesOffReleasesHeldKeysInOrder) {
  auto e = make_fake_engine(kMono);
  press(*e, 65);
  press(*e, 61);
  e->handle_event(plain_event(EngineEventKind::all_notes_off));
  auto v = voice_of(*e, 0);
  // Entries 0 and 1 are the presses. The releases come as 61 then 65, not in the order the keys
  // were pressed.
  EXPECT_EQ(v->voice->log[2].note, 61u);
  EXPECT_EQ(v->voice->log[3].note, 65u);
  EXPECT_EQ(v->voice->held_count, 0);
}

TEST(ModeChange, MonoToPolyReleasesSlotZerosHeldKeys) {
  auto e = make_fake_engine(kMono);
  press(*e, 60);
  // Slot 0's voice now holds two keys at once, so the mode change has to release both, and it does
  // so without a render.
  press(*e, 67);
  e->apply_settings(settings_for_mode(kPoly));
  EXPECT_EQ(voice_of(*e, 0)->voice->held_count, 0);
  for (bool h : e->held()) EXPECT_FALSE(h);
}

TEST(ModeChange, PolyToMonoReleasesSoundingKeysAndDefersBusyOnes) {
  auto e = make_fake_engine(kPoly);
  press(*e, 60);
  press(*e, 62);
  // Delivers the gates, so that both voices really have their keys down when the mode changes.
  render(*e, 8);
  e->peak_level(8);
  {
    auto busy = voice_of(*e, 1);
    e->apply_settings(settings_for_mode(kMono));
  }
  EXPECT_FALSE(voice_of(*e, 0)->voice->down[60]);
  EXPECT_TRUE(voice_of(*e, 1)->voice->down[62]);
  // The release could not reach the locked voice, so the slot remembers that it is owed; otherwise
  // key 62 would stay down.
  EXPECT_TRUE(e->slots()[1].release_deferred);
  render(*e, 8);  // the mono path delivers the other slots' owed releases
  EXPECT_FALSE(voice_of(*e, 1)->voice->down[62]);
  e->peak_level(16);
  // Just 8 samples were rendered since the change, far short of kQuietSpan, so the slots are not
  // freed by a full quiet span here.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(e->slots()[i].active) << i;
}

TEST(AllSoundOff, FlagsActiveSlotsInPolyAndSlotZeroInMono) {
  auto poly = make_fake_engine(kPoly);
  press(*poly, 60);
  press(*poly, 61);
  poly->handle_event(plain_event(EngineEventKind::all_sound_off));
  EXPECT_TRUE(poly->stopping());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(poly->slots()[i].stop_pending, i < 2) << i;
  // The gates drop with the event itself, before any render has faded the sound.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(poly->slots()[i].gate);

  auto mono = make_fake_engine(kMono);
  mono->handle_event(plain_event(EngineEventKind::all_sound_off));
  // No key was pressed, yet slot 0 is flagged: in mono the stop does not depend on an active slot.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(mono->slots()[i].stop_pending, i == 0) << i;

  // Built without make_fake_engine, this engine is not prepared, and the event must not start a
  // stop on it.
  FakeEngine unprepared;
  unprepared.handle_event(plain_event(EngineEventKind::all_sound_off));
  EXPECT_FALSE(unprepared.stopping());
}

}  // namespace
