// The oscillator section's phases and its kept networks: a section whose
// networks are rebuilt every sample, and sections whose phases a caller runs
// with the oscillators of two voices in one lane call, give the bits of the
// plain tick.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/numeric.hpp"
#include "korvel-core/voice/voice.hpp"

namespace korvel {
namespace {

constexpr double kFs = 48000;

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
         d.input.pitch_offset_1 = n < 200 ? 0 : 30;
         d.input.pitch_offset_3 = n < 300 ? 0 : -20;
       }},
      {"drifting pitch offsets under the super saw, back to 0",
       [](Drive& d, int n) {
         d.input.super_saw = 0.5;
         d.input.pitch_offset_1 = n < 400 ? 3 * std::sin(0.01 * n) : 0;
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
         if (n >= 200) d.input.super_saw = 0.6;
       }},
  };
}

TEST(OscillatorSection, KeptNetworksGiveTheBitsOfRebuiltOnes) {
  const Voice prototype = voice_prototype(kFs);
  for (const Quality q : {Quality::Economy, Quality::Precise}) {
    for (const Change& c : changes()) {
      OscillatorSection kept = prototype.audio.oscillators;
      OscillatorSection rebuilt = kept;
      Drive d = start(q);
      for (int n = 0; n < 600; ++n) {
        c.apply(d, n);
        for (auto& memo : rebuilt.networks) memo.valid = false;
        const MixerOutput a = kept.tick(d.settings, d.input, d.k, d.m, 0);
        const MixerOutput b = rebuilt.tick(d.settings, d.input, d.k, d.m, 0);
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
  OscillatorSection plain[2] = {phased[0], phased[1]};
  const FastMathScope fast(true);
  for (int n = 0; n < 2000; ++n) {
    OscillatorPlan plans[2];
    std::vector<Vco*> oscillators;
    std::vector<VcoLaneInput> inputs;
    for (int v = 0; v < 2; ++v) {
      phased[v].begin(d[v].settings, d[v].input, d[v].k, d[v].m, plans[v]);
      for (std::size_t i = 0; i < plans[v].count; ++i) {
        oscillators.push_back(plans[v].oscillators[i]);
        inputs.push_back(plans[v].inputs[i]);
      }
    }
    ASSERT_EQ(oscillators.size(), 12u);
    std::vector<VcoOutput> outputs(oscillators.size());
    vco_tick_lanes(oscillators, inputs, outputs);
    std::size_t next = 0;
    for (int v = 0; v < 2; ++v) {
      for (std::size_t i = 0; i < plans[v].count; ++i) plans[v].outputs[i] = outputs[next++];
      const MixerOutput a =
          phased[v].finish(d[v].settings, d[v].input, d[v].k, d[v].m, 0, plans[v]);
      const MixerOutput b = plain[v].tick(d[v].settings, d[v].input, d[v].k, d[v].m, 0);
      ASSERT_TRUE(same(a, b)) << "voice " << v << ", sample " << n;
    }
  }
}

}  // namespace
}  // namespace korvel
