// Preparing the engine for a rate, the voices' seeds, the spare voices and
// the swap of a broken voice, with fake voices.
#include <gtest/gtest.h>

#include "tests/support/alloc_counter.hpp"
#include "tests/support/fake_engine.hpp"

namespace {

using namespace korvel;
using namespace korvel::test;

constexpr float kPoly = 0, kMono = 6;

TEST(PrepareVoices, NoiseSeedsAndCharactersPerSlot) {
  auto e = make_fake_engine(kPoly);
  // (seed ^ salt) * 0x685F98A2018FADE9 + 0x1A08EE1184BA6D32 with salt 0 for
  // slot 0 and (i + 1) << 48 for the others, from an independent calculation.
  const std::uint64_t expected[] = {0x1e339bbac85ab87e, 0x7a059bbac85ab87e, 0x27ee9bbac85ab87e,
                                    0xd5d79bbac85ab87e, 0x83c09bbac85ab87e, 0x31a99bbac85ab87e,
                                    0xdf929bbac85ab87e, 0x8d7b9bbac85ab87e};
  const double pans[] = {0, -1, 1, -0.5, 0.5, -0.75, 0.75, -0.25};
  for (std::size_t i = 0; i < 8; ++i) {
    auto v = voice_of(*e, i);
    EXPECT_EQ(v->voice->noise().noise_rng_state, expected[i]) << i;
    EXPECT_FALSE(v->voice->noise().has_spare);
    EXPECT_EQ(v->character.pan(), pans[i]);
    EXPECT_EQ(v->character.offset, VoiceCharacter(kEngineSeed ^ slot_salt(i), i, 3, 6).offset);
  }
}

TEST(PrepareVoices, OversamplingAndRetriggerGapPerRate) {
  struct Case {
    double rate;
    std::uint64_t factor;
    std::uint32_t gap;
  };
  const Case cases[] = {{48000, 1, 624}, {44100, 1, 574}, {96000, 1, 1248},
                        {8000, 1, 104},  {6000, 2, 156},  {4000, 2, 104},
                        {3999, 4, 208},  {1500, 8, 156},  {1000, 8, 104}};
  for (const Case& c : cases) {
    auto e = make_fake_engine(kPoly, c.rate);
    EXPECT_EQ(e->oversampling(), c.factor) << c.rate;
    auto v = voice_of(*e, 3);
    EXPECT_EQ(v->voice->sample_rate(), c.rate * static_cast<double>(c.factor));
    EXPECT_EQ(v->retrigger_gap, c.gap) << c.rate;
    EXPECT_EQ(v->since_release, c.gap);
    auto cell = (*e->spare_voices())[3].lock();
    EXPECT_TRUE(cell->ready);
    EXPECT_EQ(cell->spare->sample_rate(), v->voice->sample_rate());
  }
}

TEST(PrepareVoices, SameRateKeepsVoicesAnotherRebuildsAndEndsAStop) {
  auto e = make_fake_engine(kPoly);
  e->handle_event(note_event(60, true));
  render(*e, 16);
  const FakeVoice* before = voice_of(*e, 0)->voice.get();
  const auto built = FakeVoice::built.load();

  e->prepare_voices(48000, kEngineSeed);  // same seed: only re-seeded
  EXPECT_EQ(voice_of(*e, 0)->voice.get(), before);
  EXPECT_TRUE(e->slots()[0].active);
  EXPECT_EQ(FakeVoice::built.load(), built);

  const auto offset = voice_of(*e, 1)->character.offset;
  const auto version = e->settings_version();
  e->prepare_voices(48000, 1234);  // a new seed: new characters, settings pushed
  EXPECT_EQ(voice_of(*e, 0)->voice.get(), before);
  EXPECT_NE(voice_of(*e, 1)->character.offset, offset);
  EXPECT_EQ(voice_of(*e, 1)->voice->noise().noise_rng_state, slot_noise_seed(1234, 1));
  EXPECT_GT(e->settings_version(), version);

  e->handle_event(plain_event(EngineEventKind::all_sound_off));
  e->prepare_voices(44100, 1234);
  EXPECT_FALSE(e->stopping());
  EXPECT_FALSE(e->slots()[0].active);
  EXPECT_EQ(voice_of(*e, 0)->voice->sample_rate(), 44100);
  EXPECT_EQ(FakeVoice::built.load(), built + 16);  // eight voices, eight spares
}

TEST(PrepareVoices, MonoPressesHeldKeysOnTheNewSlotZero) {
  auto e = make_fake_engine(kMono);
  e->handle_event(note_event(60, true));
  e->handle_event(note_event(64, true));
  e->prepare_voices(44100, kEngineSeed);
  auto v = voice_of(*e, 0);
  EXPECT_TRUE(v->voice->down[60]);
  EXPECT_TRUE(v->voice->down[64]);
}

// A NaN voice is silent from that sample and replaced at its next delivery
// by exchanging owners with the spare cell: nothing is built, allocated or
// freed on the audio thread. A second NaN finds the cell used.
TEST(SpareVoices, ABrokenVoiceIsSwappedForTheReadySpare) {
  auto e = make_fake_engine(kPoly);
  e->handle_event(note_event(60, true));
  render(*e, 16);
  FakeVoice* old_voice = voice_of(*e, 0)->voice.get();
  FakeVoice* spare = (*e->spare_voices())[0].lock()->spare.get();
  old_voice->nan_from = old_voice->samples + 3;

  Stereo out{std::vector<float>(16), std::vector<float>(16)};
  const AllocationCounter counter;
  e->render_block({}, out.left, out.right);
  EXPECT_EQ(out.left[2], static_cast<float>(FakeVoice::kHeldLevel));
  for (int i = 3; i < 16; ++i) EXPECT_EQ(out.left[i], 0.0f) << i;
  EXPECT_TRUE(e->slots()[0].broken);
  e->render_block({}, out.left, out.right);  // the delivery swaps
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counter.frees(), 0u);

  {
    auto v = voice_of(*e, 0);
    EXPECT_EQ(v->voice.get(), spare);
    EXPECT_FALSE(v->broken);
    EXPECT_EQ(v->voice->noise().noise_rng_state, slot_noise_seed(kEngineSeed, 0));
    EXPECT_EQ(v->voice->settings.quality, Quality::Economy);  // took the settings
    EXPECT_TRUE(v->voice->down[60]);                          // the held gate pressed the key again
  }
  {
    auto cell = (*e->spare_voices())[0].lock();
    EXPECT_EQ(cell->spare.get(), old_voice);
    EXPECT_FALSE(cell->ready);
  }
  EXPECT_EQ(e->take_rebuild_requests(), kRebuildVoices);
  EXPECT_EQ(e->take_rebuild_requests(), 0u);

  voice_of(*e, 0)->voice->nan_from = 0;
  render(*e, 16);
  render(*e, 16);
  EXPECT_TRUE(voice_of(*e, 0)->broken);  // no ready spare: stays silent
  EXPECT_EQ(e->take_rebuild_requests(), kRebuildVoices);
}

// A note that steals a broken voice (its retrigger set, as for any slot
// still gated) gets the ready spare in its place: the fresh voice has no key
// down to release, so the new key sounds one sample later instead of after
// the 624-sample retrigger gap, and the broken voice never hears of it.
// Without a ready spare the note passes the broken slot over and steals
// the other one, gap and all.
TEST(SpareVoices, AStolenBrokenVoiceIsReplacedAndItsNoteSoundsAtOnce) {
  struct Case {
    bool spare_ready;
    std::size_t slot;     // the slot that takes the new note
    std::uint64_t delay;  // from the steal to the new key's press, in samples
    int sounding;         // voices heard at the end
  };
  for (const Case c : {Case{true, 0, 1, 2}, Case{false, 1, 624, 1}}) {
    auto e = make_fake_engine(kPoly);
    EngineSettings s = settings_for_mode(kPoly);
    s.voice_count = 2;
    e->apply_settings(s);
    e->handle_event(note_event(60, true));
    e->handle_event(note_event(62, true));
    render(*e, 64);
    FakeVoice* broken = voice_of(*e, 0)->voice.get();
    broken->nan_from = broken->samples;
    if (!c.spare_ready) (*e->spare_voices())[0].lock()->ready = false;
    render(*e, 8);
    ASSERT_TRUE(e->slots()[0].broken);
    e->handle_event(note_event(64, true));
    ASSERT_EQ(e->slots()[c.slot].key, 64);
    ASSERT_TRUE(e->slots()[c.slot].retrigger);
    const std::uint64_t at = c.spare_ready ? 0 : voice_of(*e, c.slot)->voice->samples;
    const Stereo out = render(*e, 1000);
    {
      auto v = voice_of(*e, c.slot);
      const auto& log = v->voice->log;
      ASSERT_GT(v->voice->log_count, 0u);
      const FakeKeyEvent last = log[v->voice->log_count - 1];
      EXPECT_EQ(last.note, 64u);
      EXPECT_TRUE(last.on);
      EXPECT_EQ(last.sample - at, c.delay) << c.spare_ready;
      EXPECT_NE(v->voice.get(), broken);
      EXPECT_FALSE(v->broken);
    }
    // The broken voice went to the spare cell, or stayed in slot 0.
    EXPECT_EQ(
        c.spare_ready ? (*e->spare_voices())[0].lock()->spare.get() : voice_of(*e, 0)->voice.get(),
        broken);
    for (std::size_t k = 0; k < broken->log_count; ++k) EXPECT_NE(broken->log[k].note, 64u);
    EXPECT_EQ(e->slots()[0].broken, !c.spare_ready);
    EXPECT_FLOAT_EQ(out.left[999], c.sounding * static_cast<float>(FakeVoice::kHeldLevel))
        << c.spare_ready;
  }
}

TEST(SpareVoices, MonoSwapPressesTheHeldKeysAgain) {
  auto e = make_fake_engine(kMono);
  e->handle_event(note_event(48, true));
  e->handle_event(note_event(55, true));
  voice_of(*e, 0)->voice->nan_from = 0;
  render(*e, 1);
  EXPECT_TRUE(voice_of(*e, 0)->broken);
  render(*e, 1);  // the per-sample path delivers, and swaps, at every sample
  auto v = voice_of(*e, 0);
  EXPECT_FALSE(v->broken);
  EXPECT_TRUE(v->voice->down[48]);
  EXPECT_TRUE(v->voice->down[55]);
  EXPECT_EQ(v->voice->held_count, 2);
}

}  // namespace
