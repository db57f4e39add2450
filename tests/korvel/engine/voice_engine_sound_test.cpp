// The engine with the real circuit voices: pitches in POLY, SUPERSAW and
// the resampled monophonic path, the steal's retrigger gap, the
// all-sound-off fade and swap, a voice forced to NaN, and no allocation on
// the audio path.
// test-traits: threads
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "korvel/engine/voice_engine.hpp"
#include "korvel/engine/voice_engine_impl.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/sanitized.hpp"
#include "tests/support/signal.hpp"

namespace {

using namespace korvel;
using test::AllocationCounter;

constexpr std::uint64_t kSeed = 0x4B6F7276656C;

// The default sound in a mode, with oscillator 2 tuned to oscillator 1
// (the default detune sets it some cents apart).
std::shared_ptr<SynthParams> params_for_mode(float mode) {
  auto params = SynthParams::make_default();
  (*params)[kParamMode].set_plain(mode);
  param_by_id(*params, "detune")->set_plain(0);
  return params;
}

// The circuit voice with a knob that makes its output NaN from a sample on.
struct NanKnobVoice : Voice {
  explicit NanKnobVoice(Voice&& v) : Voice(std::move(v)) {}
  double process(const VoiceInput& in) noexcept {
    const double y = Voice::process(in);
    return nan_now ? std::numeric_limits<double>::quiet_NaN() : y;
  }
  bool nan_now = false;
};
std::unique_ptr<NanKnobVoice> build_engine_voice(std::type_identity<NanKnobVoice>, double rate) {
  return std::make_unique<NanKnobVoice>(voice_prototype(rate));
}

std::unique_ptr<VoiceEngine> make_engine(const SynthParams& params, double rate = 48000) {
  auto e = std::make_unique<VoiceEngine>();
  e->apply_settings(engine_settings_from_params(params));
  e->prepare_voices(rate, kSeed);
  e->force_drift_depth(0.0);
  return e;
}

double equal_tempered_hz(int note) {
  return 440.0 * std::exp2((note - 69) / 12.0);
}
double cents(double hz, double reference) {
  return 1200 * std::log2(hz / reference);
}

// Plays `notes` together for 0.6 s in 128-sample blocks and records every
// slot's own output beside the mix; each voice must sound at its note and
// the mix must be their sum.
void check_chord(VoiceEngine& e, const std::vector<int>& notes) {
  for (int n : notes) e.handle_event(note_event(static_cast<std::uint8_t>(n), true));
  const std::size_t blocks = 225;
  std::vector<std::vector<double>> per_slot(kSlotCount);
  std::vector<double> mix, sum;
  std::vector<float> left(128), right(128);
  for (std::size_t b = 0; b < blocks; ++b) {
    e.render_block({}, left, right);
    std::vector<double> block_sum(128, 0.0);
    for (std::size_t s = 0; s < notes.size(); ++s) {
      auto v = e.slots()[s].voice->lock();
      per_slot[s].insert(per_slot[s].end(), v->out_left.begin(), v->out_left.end());
      for (std::size_t i = 0; i < 128; ++i) block_sum[i] += v->out_left[i];
    }
    mix.insert(mix.end(), left.begin(), left.end());
    sum.insert(sum.end(), block_sum.begin(), block_sum.end());
    EXPECT_EQ(left, right);
  }
  for (std::size_t s = 0; s < notes.size(); ++s) {
    ASSERT_EQ(e.slots()[s].key, notes[s]);
    const double want = equal_tempered_hz(notes[s]);
    const double hz = test::fundamental_hz(per_slot[s], 9600, per_slot[s].size(), 48000, want);
    EXPECT_LT(std::fabs(cents(hz, want)), 3.0) << "note " << notes[s] << ": " << hz << " Hz";
  }
  for (std::size_t i = 0; i < mix.size(); ++i) ASSERT_EQ(mix[i], static_cast<float>(sum[i])) << i;
  // No click where chunks meet: the mix steps no more than its voices do.
  double voices_step = 0;
  for (std::size_t s = 0; s < notes.size(); ++s)
    voices_step += test::max_step(per_slot[s], 4800, per_slot[s].size());
  EXPECT_LE(test::max_step(sum, 4800, sum.size()), voices_step * 1.0000001);
  e.handle_event(plain_event(EngineEventKind::all_notes_off));
  // Until the release tails have gone and every slot is free again.
  for (int i = 0; i < 2000; ++i) {
    e.render_block({}, left, right);
    e.peak_level(128);
    bool any = false;
    for (const auto& slot : e.slots()) any |= slot.active;
    if (!any) return;
  }
  ADD_FAILURE() << "slots still active 5 s after all notes off";
}

TEST(EngineSound, PolyNotesSoundAtTheirPitches) {
  auto params = params_for_mode(0);
  auto e = make_engine(*params);
  // Under the sanitizers every other chord, still over the whole range;
  // under the thread sanitizer the lowest and the highest.
  const int step = test::kThreadSanitized ? 38 : test::kSanitized ? 8 : 4;
  for (int first = 41; first <= 79; first += step) {
    std::vector<int> notes;
    for (int n = first; n < first + 4 && n <= 79; ++n) notes.push_back(n);
    SCOPED_TRACE(first);
    check_chord(*e, notes);
  }
}

TEST(EngineSound, SupersawEightNotesSoundAtTheirPitches) {
  auto params = params_for_mode(1);
  auto e = make_engine(*params);
  const int step = test::kThreadSanitized ? 32 : test::kSanitized ? 16 : 8;
  for (int first = 41; first <= 79; first += step) {
    std::vector<int> notes;
    for (int n = first; n < first + 8 && n <= 79; ++n) notes.push_back(n);
    SCOPED_TRACE(first);
    check_chord(*e, notes);
  }
}

// At 6000 Hz the mono voice runs at 12000 Hz behind factor-2 resamplers.
TEST(EngineSound, MonoAtSixKilohertzPlaysInTune) {
  auto params = params_for_mode(6);
  auto e = make_engine(*params, 6000);
  ASSERT_EQ(e->oversampling(), 2u);
  ASSERT_EQ(e->slots()[0].voice->lock()->voice->sample_rate(), 12000);
  for (int note : {48, 60, 67}) {
    e->handle_event(note_event(static_cast<std::uint8_t>(note), true));
    std::vector<float> left(6000), right(6000);
    e->render_block({}, left, right);
    const std::vector<double> x(left.begin(), left.end());
    const double hz = test::fundamental_hz(x, 1200, x.size(), 6000, equal_tempered_hz(note));
    EXPECT_LT(std::fabs(cents(hz, equal_tempered_hz(note))), 3.0) << note << ": " << hz;
    e->handle_event(note_event(static_cast<std::uint8_t>(note), false));
    e->render_block({}, left, right);
  }
}

TEST(EngineSound, AStolenVoicePressesItsKey624SamplesLater) {
  auto params = params_for_mode(0);
  auto e = make_engine(*params);
  for (int k = 60; k < 64; ++k) e->handle_event(note_event(static_cast<std::uint8_t>(k), true));
  std::vector<float> left(1024), right(1024);
  e->render_block({}, left, right);
  e->handle_event(note_event(72, true));  // steals slot 0
  // Released at the block's first sample, pressed 624 samples later.
  std::vector<float> l(624), r(624);
  e->render_block({}, l, r);
  auto keys_held = [&] { return e->slots()[0].voice->lock()->voice->keys.held_count; };
  EXPECT_EQ(keys_held(), 0u);
  std::vector<float> one(1), other(1);
  e->render_block({}, one, other);
  EXPECT_EQ(keys_held(), 1u);
  EXPECT_EQ(e->slots()[0].voice->lock()->voice->keys.held[0], 72 - 41);
}

// All sound off: out in 5 ms, the sounding voices swapped for the spares,
// back in over 10 ms; the audio thread allocates and frees nothing.
TEST(EngineSound, AllSoundOffFadesSwapsAndReturns) {
  auto params = params_for_mode(0);
  auto e = make_engine(*params);
  e->handle_event(note_event(57, true));
  e->handle_event(note_event(64, true));
  std::vector<float> left(4800), right(4800);
  e->render_block({}, left, right);
  const Voice* before = e->slots()[0].voice->lock()->voice.get();
  double level = 0;
  for (std::size_t i = 4000; i < 4800; ++i) level = std::max(level, double(std::fabs(left[i])));
  ASSERT_GT(level, 0.01);

  const AllocationCounter counter;
  e->handle_event(plain_event(EngineEventKind::all_sound_off));
  e->render_block({}, left, right);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
  for (std::size_t i = 0; i < 240; ++i)
    EXPECT_LE(std::fabs(left[i]), level * (1 - double(i) / 240) * 1.5 + 1e-6) << i;
  for (std::size_t i = 240; i < 241; ++i) EXPECT_EQ(left[i], 0.0f);
  EXPECT_NE(e->slots()[0].voice->lock()->voice.get(), before);
  EXPECT_EQ((*e->spare_voices())[0].lock()->spare.get(), before);
  EXPECT_FALSE(e->stopping());
  EXPECT_EQ(e->ramp(), 1.0);  // back after 481 samples
}

TEST(EngineSound, AVoiceForcedToNanIsSilencedAndReplaced) {
  auto params = params_for_mode(0);
  auto e = std::make_unique<BasicVoiceEngine<NanKnobVoice>>();
  e->apply_settings(engine_settings_from_params(*params));
  e->prepare_voices(48000, kSeed);
  e->handle_event(note_event(60, true));
  e->handle_event(note_event(67, true));
  std::vector<float> left(2048), right(2048);
  e->render_block({}, left, right);
  {
    auto v = e->slots()[1].voice->lock();
    v->voice->nan_now = true;
  }
  std::vector<float> l(128), r(128);
  const AllocationCounter counter;
  e->render_block({}, l, r);
  const bool broken = e->slots()[1].broken;
  double slot1_peak = 0;
  {
    auto v = e->slots()[1].voice->lock();
    for (double x : v->out_left) slot1_peak = std::max(slot1_peak, std::fabs(x));
  }
  e->render_block({}, l, r);  // swapped at this delivery
  const bool broken_after = e->slots()[1].broken;
  const std::size_t allocations = counter.count(), frees = counter.frees();
  EXPECT_TRUE(broken);
  EXPECT_EQ(slot1_peak, 0.0);  // silent from its first NaN sample
  for (float x : l) ASSERT_TRUE(std::isfinite(x));
  EXPECT_GT(*std::max_element(l.begin(), l.end()), 0.01f);  // slot 0 plays on
  EXPECT_FALSE(broken_after);
  EXPECT_FALSE(e->slots()[1].voice->lock()->voice->nan_now);  // a fresh voice
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(frees, 0u);
  EXPECT_EQ(e->take_rebuild_requests(), kRebuildVoices);
}

TEST(EngineSound, RenderingAllocatesNothing) {
  for (float mode : {0.0f, 1.0f, 6.0f}) {
    auto params = params_for_mode(mode);
    auto e = make_engine(*params);
    std::vector<float> left(512), right(512);
    const AllocationCounter counter;
    for (int k = 50; k < 58; ++k) e->handle_event(note_event(static_cast<std::uint8_t>(k), true));
    e->render_block({}, left, right);
    e->handle_event(value_event(EngineEventKind::pitch_bend, 0.5f));
    e->render_block({}, left, right);
    e->handle_event(plain_event(EngineEventKind::all_notes_off));
    e->render_block({}, left, right);
    e->peak_level(512);
    EXPECT_EQ(counter.count(), 0u) << mode;
    EXPECT_EQ(counter.frees(), 0u) << mode;
  }
}

}  // namespace
