// The oscillator section's phases and its kept networks, plan and mixer
// terms: a section whose networks, plan and terms are rebuilt every sample,
// and sections whose phases a caller runs with the oscillators of two voices
// in one lane call, give the bits of the plain tick.
// test-traits: threads
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/voice/voice.hpp"

namespace korvel {
namespace {

// Checks that two shortcuts in the oscillator section leave its output unchanged to the last bit.
// One test runs two copies of a section on the same samples, one reusing its memos and the other
// having them marked invalid before each tick, while a table of changes moves settings and inputs
// mid-run. The other splits the tick into begin, a shared lane call and finish for two voices, and
// compares each with a twin section that uses the plain tick. Sections carry state from sample to
// sample, so both sides must start as copies and see identical input in the same order.
constexpr double kFs = 48000;

// Comparing bits is stricter than ==: 0.0 and -0.0 count as different, and a NaN matches only a
// NaN with the same bits.
bool same(const MixerOutput& a, const MixerOutput& b) {
  return bits_of(a.current) == bits_of(b.current) &&
         bits_of(a.conductance) == bits_of(b.conductance) &&
         bits_of(a.cutoff_current) == bits_of(b.cutoff_current);
}

// What one sample hands the section.
struct Drive {
  VoiceSettings settings;
  VoiceInput input;
  double k = 1.0;  // keyboard voltage, V
  ModulationOutputs m;
};

Drive start(Quality quality) {
  Drive d;
  d.settings = prototype_voice_settings();
  d.settings.quality = quality;
  for (OscillatorChannel& c : d.settings.channels) c.on = true;
  d.settings.channels[1].waveform = 4;
  d.settings.channels[2].waveform = 1;
  return d;
}

// A change that takes effect at sample 200 of 600 (or, for a moving input,
// every sample).
struct Change {
  const char* what;
  // Called with n rising from 0 on a Drive that persists between samples, so a field left
  // unwritten keeps its earlier value.
  std::function<void(Drive&, int n)> apply;
};

std::vector<Change> changes() {
  return {
      {"pitch bend", [](Drive& d, int n) { d.settings.pitch_bend = n < 200 ? 0 : 0.3; }},
      {"master tune", [](Drive& d, int n) { d.settings.master_tune = n < 200 ? 0 : -0.2; }},
      {"range of oscillator 1",
       [](Drive& d, int n) { d.settings.channels[0].range = n < 200 ? 3 : 4; }},
      {"tune of oscillator 2",
       [](Drive& d, int n) { d.settings.channels[1].tune = n < 200 ? 0.5 : 0.6; }},
      {"keyboard to oscillator 3", [](Drive& d, int n) { d.settings.osc3_keyboard = n < 200; }},
      {"pitch CV", [](Drive& d, int n) { d.input.pitch_cv = n < 200 ? 0.0 : 1.5; }},
      {"pitch offsets",
       [](Drive& d, int n) {
         // The two offsets step 100 samples apart, so a stale term for either one shows at its own
         // sample.
         d.input.pitch_offset_1 = n < 200 ? 0 : 30;
         d.input.pitch_offset_3 = n < 300 ? 0 : -20;
       }},
      {"drifting pitch offsets under the super saw, back to 0",
       [](Drive& d, int n) {
         d.input.super_saw = 0.5;
         d.input.pitch_offset_1 = n < 400 ? 3 * std::sin(0.01 * n) : 0;
         // Jumps between zero and nonzero: n = 3, 4, 5 give 0, 2, 2.5.
         d.input.pitch_offset_2 = n % 3 == 0 ? 0 : 0.5 * n;
         d.input.pitch_offset_3 = -1e-3 * n;
       }},
      {"gliding keyboard voltage", [](Drive& d, int n) { d.k = 1.0 + 1e-4 * n; }},
      {"modulation by oscillator 3",
       [](Drive& d, int n) {
         d.settings.osc_mod = true;
         d.settings.mod_depth = n < 200 ? 0.5 : 0.8;
         d.settings.mod_mix = 1;
       }},
      {"super saw joining",
       [](Drive& d, int n) {
         // Before sample 200 the field keeps what start() gave it, which works because every
         // change gets a fresh Drive.
         if (n >= 200) d.input.super_saw = 0.6;
       }},
      {"mixer levels",
       [](Drive& d, int n) {
         d.settings.channels[0].level = n < 200 ? 0.8 : 0.3;
         d.settings.channels[1].level = n < 250 ? 0.8 : 0.0;
         d.settings.channels[2].level = n < 300 ? 0.8 : 1.0;
       }},
      {"waveforms, the pulse's resistance following its level",
       [](Drive& d, int n) {
         d.settings.channels[0].waveform = n < 200 ? 4 : 5;
         d.settings.channels[2].waveform = n < 300 ? 1 : 6;
       }},
      {"oscillator 3 off a while, then its load moved by the mod mix",
       [](Drive& d, int n) {
         // Off for samples 200 to 249; the mod mix moves only at 300, when the oscillator has been
         // back for 50 samples.
         d.settings.channels[2].on = n < 200 || n >= 250;
         d.settings.mod_mix = n < 300 ? 0.0 : 0.7;
       }},
      {"ring modulation", [](Drive& d, int n) { d.input.ring = n >= 200; }},
      {"noise into the mixer",
       [](Drive& d, int n) {
         d.settings.noise_on = n >= 100;
         d.settings.noise_level = n < 200 ? 0.8 : 0.4;
         d.settings.noise_color = n >= 300;
         d.m.noise = {0.1 * std::sin(0.3 * n), 0.1 * std::cos(0.2 * n), 0.0};
       }},
      {"cutoff, contour amount and the filter's keyboard switches",
       [](Drive& d, int n) {
         // The steps fall at 200, 250, 300, 350 and 400, so a mismatch's sample number points to
         // the input behind it, while the contour moves all the time.
         d.settings.cutoff = n < 200 ? 0.5 : 0.8;
         d.settings.contour_amount = n < 250 ? 0.5 : 0.2;
         d.settings.filter_keyboard_1 = n < 300;
         d.settings.filter_keyboard_2 = n >= 350;
         d.m.filter_contour = 5 + 3 * std::sin(0.01 * n);
         d.input.filter_offset = n < 400 ? 0.0 : 1.5;
       }},
  };
}

TEST(OscillatorSection, KeptNetworksAndMixerTermsGiveTheBitsOfRebuiltOnes) {
  const Voice prototype = voice_prototype(kFs);
  for (const Quality q : {Quality::Economy, Quality::Precise}) {
    for (const Change& c : changes()) {
      OscillatorSection kept = prototype.audio.oscillators;
      // Copied before the first tick, so both sections start from the same phases.
      OscillatorSection rebuilt = kept;
      Drive d = start(q);
      for (int n = 0; n < 600; ++n) {
        c.apply(d, n);
        // Only the memos are invalidated; the phases must run on, or the two outputs would part
        // for another reason.
        for (auto& memo : rebuilt.networks) memo.valid = false;
        for (auto& memo : rebuilt.levels) memo.valid = false;
        rebuilt.held_plan.valid = false;
        rebuilt.osc3_load.valid = false;
        rebuilt.cutoff_network.valid = false;
        const MixerOutput a = kept.tick(d.settings, d.input, d.k, d.m, 0);
        const MixerOutput b = rebuilt.tick(d.settings, d.input, d.k, d.m, 0);
        // Stops at the first mismatch, since state carried forward could make later samples differ
        // too.
        ASSERT_TRUE(same(a, b)) << c.what << ", quality " << static_cast<int>(q) << ", sample "
                                << n;
      }
    }
  }
}

TEST(OscillatorSection, PhasesOfTwoVoicesInOneLaneCallGiveTheTicksBits) {
  // Two voices' sections, one with the super saw, another key and other
  // waveforms: their plans' oscillators (9 + 3) ticked together, then each
  // finished, against each section's own tick.
  const Voice prototype = voice_prototype(kFs);
  Drive d[2] = {start(Quality::Economy), start(Quality::Economy)};
  d[0].input.super_saw = 0.4;
  d[1].k = 1.7;
  d[1].settings.channels[0].waveform = 0;
  d[1].settings.channels[1].waveform = 6;
  OscillatorSection phased[2] = {prototype.audio.oscillators, prototype.audio.oscillators};
  // Twins are taken before any tick, so each pair starts in the same state.
  OscillatorSection plain[2] = {phased[0], phased[1]};
  // Lives to the end of the test, so the lane call and the plain ticks both run under it.
  const FastMathScope fast(true);
  for (int n = 0; n < 2000; ++n) {
    // A new room each sample, so the count of used oscillators starts afresh.
    OscillatorPlanRoom<2> room;
    OscillatorPlan plans[2];
    for (int v = 0; v < 2; ++v) {
      plans[v] = room.next();
      phased[v].begin(d[v].settings, d[v].input, d[v].k, d[v].m, plans[v]);
      room.take(plans[v]);
    }
    // Shows that both voices really share the call; with fewer oscillators in it, equal bits would
    // prove less.
    ASSERT_EQ(room.used, 12u);
    // Must come after both begins and before either finish, which takes up the ticked oscillators
    // through its plan.
    vco_tick_lanes(room.ticked(), room.ticked_inputs(), room.ticked_outputs());
    for (int v = 0; v < 2; ++v) {
      const MixerOutput a =
          phased[v].finish(d[v].settings, d[v].input, d[v].k, d[v].m, 0, plans[v]);
      const MixerOutput b = plain[v].tick(d[v].settings, d[v].input, d[v].k, d[v].m, 0);
      ASSERT_TRUE(same(a, b)) << "voice " << v << ", sample " << n;
    }
  }
}

}  // namespace
}  // namespace korvel
