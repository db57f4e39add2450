// The engine's render with fake voices: chunks, the start and stop ramp and
// the all-sound-off swap, the retrigger gap, the non-finite guard, envelope
// modulation and panning, slot freeing and the voice meter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "korvel/engine/render_chunk.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/fake_engine.hpp"

namespace {

using namespace korvel;
using namespace korvel::test;

constexpr float kPoly = 0, kMono = 6;
constexpr float kHeld = static_cast<float>(FakeVoice::kHeldLevel);

void press(FakeEngine& e, int key) {
  e.handle_event(note_event(static_cast<std::uint8_t>(key), true));
}
void release(FakeEngine& e, int key) {
  e.handle_event(note_event(static_cast<std::uint8_t>(key), false));
}

std::vector<std::size_t> g_chunks;
void record_chunk(std::size_t n) {
  g_chunks.push_back(n);
}

TEST(Render, BlocksAreCutIntoChunksOf128) {
  EngineEnvironment env;
  env.on_chunk = &record_chunk;
  auto e = make_fake_engine(kPoly, 48000, env);
  g_chunks.clear();
  render(*e, 300);
  EXPECT_EQ(g_chunks, (std::vector<std::size_t>{128, 128, 44}));
  g_chunks.clear();
  auto mono = make_fake_engine(kMono, 48000, env);
  render(*mono, 300);  // the per-sample path
  EXPECT_TRUE(g_chunks.empty());
}

TEST(Render, VoicesMixAtUnityLevel) {
  auto e = make_fake_engine(kPoly);
  press(*e, 60);
  press(*e, 64);
  press(*e, 67);
  const Stereo out = render(*e, 64);
  EXPECT_FLOAT_EQ(out.left[10], 3 * kHeld);
  EXPECT_EQ(out.left, out.right);
}

// Samples until the ramp reaches 0 after an all-sound-off, and until it is
// back at 1 after the swap, by rate: found by simulating the render's own
// repeated subtraction and addition.
TEST(Render, AllSoundOffRampCounts) {
  struct Case {
    double rate;
    std::size_t down, up;
  };
  for (const Case& c : {Case{48000, 241, 481}, Case{44100, 221, 441}}) {
    auto e = make_fake_engine(kPoly, c.rate);
    press(*e, 60);
    render(*e, 256);
    FakeVoice* old = voice_of(*e, 0)->voice.get();
    e->handle_event(plain_event(EngineEventKind::all_sound_off));
    render(*e, 1);
    std::size_t down = 1;
    while (e->ramp() > 0) {
      render(*e, 1);
      ++down;
    }
    EXPECT_EQ(down, c.down) << c.rate;
    EXPECT_TRUE(e->stopping());
    render(*e, 1);  // the next chunk start swaps in the spare
    EXPECT_FALSE(e->stopping());
    EXPECT_NE(voice_of(*e, 0)->voice.get(), old);
    EXPECT_FALSE(e->slots()[0].active);
    std::size_t up = 1;
    while (e->ramp() < 1) {
      render(*e, 1);
      ++up;
    }
    EXPECT_EQ(up, c.up) << c.rate;
  }
}

// Within one block the chunk ends exactly where the fade reaches 0, and the
// swap happens before the next chunk renders.
TEST(Render, AllSoundOffFadesSwapsAndFadesInWithoutAllocating) {
  EngineEnvironment env;
  env.on_chunk = &record_chunk;
  auto e = make_fake_engine(kPoly, 48000, env);
  press(*e, 60);
  press(*e, 62);
  render(*e, 256);
  e->handle_event(plain_event(EngineEventKind::all_sound_off));
  g_chunks.clear();
  g_chunks.reserve(64);
  Stereo out{std::vector<float>(1024), std::vector<float>(1024)};
  const AllocationCounter counter;
  e->render_block({}, out.left, out.right);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
  EXPECT_EQ(g_chunks.front(), 128u);
  EXPECT_EQ(g_chunks[1], 113u);  // 241 samples of fade
  // Both voices released (the fake halves its level per sample) under the ramp.
  EXPECT_FLOAT_EQ(out.left[0], 2 * kHeld * 0.5f * static_cast<float>(1 - 1.0 / 240));
  EXPECT_EQ(out.left[240], 0.0f);
  EXPECT_FALSE(e->stopping());
  for (const auto& s : e->slots()) EXPECT_FALSE(s.active);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_FALSE((*e->spare_voices())[i].lock()->ready);
}

TEST(Render, AStopWithoutReadySparesGivesUpAfterATenthOfASecond) {
  auto e = make_fake_engine(kPoly);
  press(*e, 60);
  render(*e, 64);
  FakeVoice* old = voice_of(*e, 0)->voice.get();
  (*e->spare_voices())[0].lock()->ready = false;
  e->handle_event(plain_event(EngineEventKind::all_sound_off));
  render(*e, 241);
  ASSERT_EQ(e->ramp(), 0.0);
  render(*e, 4799);  // 4800 samples at ramp 0, counting the fade's last
  EXPECT_TRUE(e->stopping());
  render(*e, 1);  // the next chunk start gives up
  EXPECT_FALSE(e->stopping());
  EXPECT_EQ(voice_of(*e, 0)->voice.get(), old);  // kept, released
  EXPECT_FALSE(voice_of(*e, 0)->voice->down[60]);
}

// A note that steals a sounding voice releases the old key at once and
// presses the new one 13 ms later: 624 samples at 48 kHz.
TEST(Render, AStolenVoiceWaitsTheRetriggerGap) {
  auto e = make_fake_engine(kPoly);
  for (int k = 60; k < 64; ++k) press(*e, k);
  render(*e, 100);
  press(*e, 70);  // steals slot 0
  render(*e, 1000);
  auto v = voice_of(*e, 0);
  const auto& log = v->voice->log;
  ASSERT_EQ(v->voice->log_count, 3u);
  EXPECT_EQ(log[1].note, 60u);
  EXPECT_FALSE(log[1].on);
  EXPECT_EQ(log[1].sample, 100u);
  EXPECT_EQ(log[2].note, 70u);
  EXPECT_TRUE(log[2].on);
  EXPECT_EQ(log[2].sample - log[1].sample, 624u);
}

// Without a retrigger a changed key goes down before the old one comes up.
TEST(RenderVoiceChunk, ALegatoKeyChangePressesBeforeReleasing) {
  EngineVoice<FakeVoice> ev{.envelope = VoiceEnvelope(),
                            .voice = std::make_unique<FakeVoice>(48000),
                            .character = VoiceCharacter(1, 0, 3, 6)};
  ev.voice->key_event(60, true);
  ev.sounding = 60;
  ev.gate = true;
  ev.key = 62;
  render_voice_chunk(ev, 1, nullptr, 48000, {});
  ASSERT_EQ(ev.voice->log_count, 3u);
  EXPECT_EQ(ev.voice->log[1].note, 62u);
  EXPECT_TRUE(ev.voice->log[1].on);
  EXPECT_EQ(ev.voice->log[2].note, 60u);
  EXPECT_FALSE(ev.voice->log[2].on);
  EXPECT_EQ(ev.voice->log[1].sample, ev.voice->log[2].sample);
  EXPECT_EQ(ev.sounding, 62);
}

// The mix into floats, four samples at a time and the rest one by one: a
// sample whose product is not finite in either channel (overflow to
// infinity included) is 0 in both, at every position and chunk length.
TEST(Render, ScaledMixToFloatZeroesBothChannelsOfANonFiniteSample) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double left, right;
  } bad[] = {{nan, 0.5}, {0.5, -inf}, {1e300, 0.5}, {0.5, -1e39}};
  const double level = 0.8;
  for (std::size_t n = 1; n <= 9; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      for (const auto& b : bad) {
        std::vector<double> ml(n), mr(n);
        for (std::size_t i = 0; i < n; ++i) {
          ml[i] = 0.1 * static_cast<double>(i) - 0.3;
          mr[i] = -0.07 * static_cast<double>(i);
        }
        ml[at] = b.left;
        mr[at] = b.right;
        std::vector<float> left(n, 9.0f), right(n, 9.0f);
        detail::scaled_mix_to_float(ml.data(), mr.data(), level, n, left.data(), right.data());
        for (std::size_t i = 0; i < n; ++i) {
          SCOPED_TRACE(testing::Message() << "n " << n << " at " << at << " sample " << i);
          if (i == at) {
            EXPECT_EQ(left[i], 0.0f);
            EXPECT_EQ(right[i], 0.0f);
          } else {
            EXPECT_EQ(left[i], static_cast<float>(ml[i] * level));
            EXPECT_EQ(right[i], static_cast<float>(mr[i] * level));
          }
        }
      }
    }
  }
}

TEST(Render, ANanVoiceIsSilentFromThatSampleWhileTheOthersPlay) {
  auto e = make_fake_engine(kPoly);
  press(*e, 60);
  press(*e, 64);
  render(*e, 32);
  {
    auto v = voice_of(*e, 1);
    v->voice->nan_from = v->voice->samples + 10;
  }
  const Stereo out = render(*e, 32);
  for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(out.left[i], 2 * kHeld) << i;
  for (int i = 10; i < 32; ++i) EXPECT_FLOAT_EQ(out.left[i], kHeld) << i;
  // Its drift stopped at the broken sample, drawn for the whole chunk or not.
  VoiceCharacter reference(kEngineSeed ^ slot_salt(1), 1, 3, 6);
  for (int i = 0; i < 32 + 11; ++i) reference.drift_tick(0.75, 48000);
  auto v = voice_of(*e, 1);
  EXPECT_EQ(v->character.rng, reference.rng);
  EXPECT_EQ(v->character.jitter, reference.jitter);
  EXPECT_EQ(v->character.countdown, reference.countdown);
}

// The drawn envelope off (AD fallback, attack 0) gives 1 from the first
// sample of a key: the three targets with amount 0.5 (and -0.5 on volume).
TEST(Render, EnvelopeModulatesItsTarget) {
  struct Case {
    EnvelopeTarget target;
    double amount;
    double pitch, filter, gain;
  };
  const Case cases[] = {{EnvelopeTarget::kPitch, 0.5, 2400, 0, 1},
                        {EnvelopeTarget::kFilter, 0.5, 0, 2, 1},
                        {EnvelopeTarget::kVolume, 0.5, 0, 0, 1},
                        {EnvelopeTarget::kVolume, -0.5, 0, 0, 0.5},
                        {static_cast<EnvelopeTarget>(7), 1, 0, 0, 1}};
  for (const Case& c : cases) {
    auto e = make_fake_engine(kPoly);
    e->force_drift_depth(0.0);
    EngineSettings s = settings_for_mode(kPoly);
    s.envelope.amount = c.amount;
    s.envelope.target = c.target;
    e->apply_settings(s);
    press(*e, 60);
    const Stereo out = render(*e, 8);
    auto v = voice_of(*e, 0);
    EXPECT_EQ(v->voice->last_input.pitch_offset_1, c.pitch);
    EXPECT_EQ(v->voice->last_input.pitch_offset_2, c.pitch);
    EXPECT_EQ(v->voice->last_input.pitch_offset_3, 0.0);
    EXPECT_EQ(v->voice->last_input.filter_offset, c.filter);
    EXPECT_FLOAT_EQ(out.left[4], static_cast<float>(kHeld * c.gain));
  }
}

TEST(Render, DriftReachesTheVoiceInput) {
  auto e = make_fake_engine(kPoly);
  press(*e, 60);
  render(*e, 8);
  VoiceCharacter reference(kEngineSeed, 0, 3, 6);
  DriftOutputs d;
  for (int i = 0; i < 8; ++i) d = reference.drift_tick(0.75, 48000);
  auto v = voice_of(*e, 0);
  EXPECT_EQ(v->voice->last_input.pitch_offset_1, d.pitch[0]);
  EXPECT_EQ(v->voice->last_input.pitch_offset_3, d.pitch[2]);
  EXPECT_EQ(v->voice->last_input.filter_offset, 0.0);  // the filter does not drift
}

TEST(Render, StereoSpreadPansBySlot) {
  auto e = make_fake_engine(kPoly);
  EngineSettings s = settings_for_mode(kPoly);
  s.stereo_spread = 1;
  e->apply_settings(s);
  press(*e, 60);  // slot 0, centre
  press(*e, 62);  // slot 1, full left
  press(*e, 64);  // slot 2, full right
  const Stereo out = render(*e, 8);
  EXPECT_FLOAT_EQ(out.left[4], 2 * kHeld);
  EXPECT_FLOAT_EQ(out.right[4], 2 * kHeld);
  release(*e, 60);
  release(*e, 64);
  const Stereo later = render(*e, 128);
  EXPECT_FLOAT_EQ(later.left[100], kHeld);
  EXPECT_LT(later.right[100], 1e-20f);  // slot 2's release tail only
}

// A released voice is freed once it has rendered kQuietSpan samples in a
// row below 1e-6, counted by the voice across chunks and blocks: at the same
// sample whatever the blocks, and it renders nothing past it. The fake
// halves its 0.1 every sample after the release, so its 17th is the first
// quiet one and the 272nd completes the span. Blocks that render nothing
// (zero length, or a meter update alone) count nothing.
TEST(Meters, AReleasedSlotIsFreedAfterAQuietSpanWhateverTheBlocks) {
  static_assert(kQuietSpan == 256);
  for (const std::size_t block :
       {std::size_t{1}, std::size_t{7}, std::size_t{128}, std::size_t{4096}}) {
    auto e = make_fake_engine(kPoly);
    press(*e, 60);
    render(*e, 64);
    release(*e, 60);
    render(*e, 0);
    e->peak_level(64);
    EXPECT_TRUE(e->slots()[0].active);
    EXPECT_TRUE(voice_of(*e, 0)->voice->down[60]);  // not delivered yet
    const std::uint64_t at_release = voice_of(*e, 0)->voice->samples;
    std::size_t rendered = 0;
    while (e->slots()[0].active && rendered < 10000) {
      render(*e, block);
      e->peak_level(block);
      rendered += block;
    }
    EXPECT_FALSE(e->slots()[0].active) << block;
    EXPECT_EQ(voice_of(*e, 0)->voice->samples - at_release, 272u) << block;
    EXPECT_EQ(rendered, (272 + block - 1) / block * block) << block;  // freed in that block
    EXPECT_EQ(voice_of(*e, 0)->quiet, kQuietSpan);
  }
}

// A gate ends the span: a note on the same slot just before it completes
// starts counting anew after its own release.
TEST(Meters, ANewNoteOnTheSlotRestartsTheQuietSpan) {
  auto e = make_fake_engine(kPoly);
  EngineSettings s = settings_for_mode(kPoly);
  s.voice_count = 2;
  e->apply_settings(s);
  press(*e, 60);
  press(*e, 62);
  render(*e, 64);
  release(*e, 60);
  render(*e, 271);  // slot 0 one sample short of its span
  ASSERT_TRUE(e->slots()[0].active);
  press(*e, 64);  // steals the released slot 0
  ASSERT_EQ(e->slots()[0].key, 64);
  render(*e, 1000);
  release(*e, 64);
  render(*e, 271);
  EXPECT_TRUE(e->slots()[0].active);
  render(*e, 1);
  EXPECT_FALSE(e->slots()[0].active);
  EXPECT_TRUE(e->slots()[1].active);  // still held
}

TEST(Meters, AVoiceLockedThroughABlockStaysAllocated) {
  auto e = make_fake_engine(kPoly);
  press(*e, 60);
  render(*e, 64);
  release(*e, 60);
  {
    auto busy = voice_of(*e, 0);
    render(*e, 64);
  }
  e->peak_level(64);
  EXPECT_TRUE(e->slots()[0].active);
}

TEST(Meters, VoiceMeterFallsByEIn50Ms) {
  auto e = make_fake_engine(kPoly);
  voice_of(*e, 2)->voice->meter = 0.5;
  EXPECT_FLOAT_EQ(e->peak_level(0), 0.5f);
  EXPECT_EQ(voice_of(*e, 2)->voice->meter, 0.0);  // read and cleared
  const float next = e->peak_level(2400);
  EXPECT_NEAR(next, 0.5f / std::exp(1.0f), 1e-6f);
  voice_of(*e, 2)->voice->meter = 7;  // limited to 1
  EXPECT_EQ(e->peak_level(2400), 1.0f);
}

}  // namespace
