// The chain hands its settings to the effects when they move, not every
// sample: each effect alone in the chain must still sound, sample for sample
// and bit for bit, like a lone instance that reads the chain's glided
// settings every sample, through a glide of every control it has and a flip
// of its switches.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "korvel/fx/chain.hpp"
#include "tests/support/fx_rig.hpp"

namespace korvel {
namespace {

constexpr double kRate = 48000.0;
constexpr double kTempo = 120.0;

// A lone effect stepped with the chain's settings of the same sample.
using LoneStep = std::function<Stereo(Stereo, const FxChain&)>;

struct Case {
  const char* name;
  std::size_t on;
  std::size_t mix;
  std::vector<std::pair<std::size_t, double>> changes;  // applied half-way
  std::function<LoneStep()> make;
};

std::vector<Case> cases() {
  return {
      {"inflator",
       kFxInflOn,
       kFxInflMix,
       {{kFxInflInput, 6.0},
        {kFxInflAmount, 0.9},
        {kFxInflCurve, 0.7},
        {kFxInflOutput, -3.0},
        {kFxInflMix, 0.6},
        {kFxInflSplit, 1.0},
        {kFxInflClip, 0.0}},
       [] {
         auto fx = std::make_shared<Inflator>();
         return LoneStep([fx](Stereo x, const FxChain& c) {
           return fx->process(x, c.current(), c.target(), kRate);
         });
       }},
      {"phaser",
       kFxPhaserOn,
       kFxPhaserMix,
       {{kFxPhaserRate, 3.0},
        {kFxPhaserDepth, 0.9},
        {kFxPhaserFreq, 400.0},
        {kFxPhaserStages, 2.5},
        {kFxPhaserFeedback, -0.6},
        {kFxPhaserSpread, 0.1},
        {kFxPhaserMix, 0.8}},
       [] {
         auto fx = std::make_shared<Phaser>();
         return LoneStep(
             [fx](Stereo x, const FxChain& c) { return fx->process(x, c.current(), kRate); });
       }},
      {"chorus",
       kFxChorusOn,
       kFxChorusMix,
       {{kFxChorusRate, 2.0},
        {kFxChorusDepth, 0.2},
        {kFxChorusWidth, 0.3},
        {kFxChorusMix, 0.7},
        {kFxChorusMode, 2.0}},
       [] {
         auto fx = std::make_shared<Chorus>();
         fx->prepare(kRate);
         return LoneStep([fx](Stereo x, const FxChain& c) {
           return fx->process(x, c.current(), c.target(), kRate, c.current()[kFxChorusOn]);
         });
       }},
      {"reverb",
       kFxReverbOn,
       kFxReverbMix,
       {{kFxReverbSize, 0.2},
        {kFxReverbDecay, 6.0},
        {kFxReverbPredelay, 0.05},
        {kFxReverbLow, 300.0},
        {kFxReverbHigh, 3000.0},
        {kFxReverbWidth, 0.4},
        {kFxReverbMix, 0.5}},
       [] {
         auto fx = std::make_shared<Reverb>();
         fx->prepare(kRate);
         return LoneStep([fx](Stereo x, const FxChain& c) {
           return fx->process(x, c.current(), kRate, c.current()[kFxReverbOn]);
         });
       }},
  };
}

TEST(FxChainSettings, EachEffectFollowsTheGlidedSettingsOfEverySample) {
  for (const Case& c : cases()) {
    FxSettings s = test::default_fx_settings();
    s[c.on] = 1.0;
    FxChain chain;
    chain.prepare(kRate, s, kTempo);
    const LoneStep lone = c.make();
    test::Noise noise;
    std::size_t mismatches = 0;
    for (std::size_t n = 0; n < 9600; ++n) {
      if (n == 4800) {
        for (const auto& [index, value] : c.changes) s[index] = value;
      }
      if (n % 128 == 0) chain.update(s, kTempo, std::nullopt);
      // Inputs that are floats exactly: GCC 12 may drop the rounding of a
      // cast to float whose value is used again as a double.
      const auto exact = [&noise] { return std::ldexp(std::round(noise.next() * 0x1p22), -24); };
      const double left = exact(), right = exact();
      const StereoFloat in{static_cast<float>(left), static_cast<float>(right)};
      const StereoFloat got = chain.process(in);
      // The chain's mixing of a lone slot, from the settings of this sample.
      const Stereo dry{left, right};
      const Stereo wet = lone(dry, chain);
      const double g = chain.current()[c.on] * chain.current()[c.mix];
      const double run[2] = {dry.left + (wet.left - dry.left) * g,
                             dry.right + (wet.right - dry.right) * g};
      const float want[2] = {static_cast<float>(dry.left + (run[0] - dry.left) * 1.0),
                             static_cast<float>(dry.right + (run[1] - dry.right) * 1.0)};
      if (std::bit_cast<std::uint32_t>(got.left) != std::bit_cast<std::uint32_t>(want[0]) ||
          std::bit_cast<std::uint32_t>(got.right) != std::bit_cast<std::uint32_t>(want[1])) {
        if (++mismatches <= 3) ADD_FAILURE() << c.name << " sample " << n;
      }
    }
    EXPECT_EQ(mismatches, 0u) << c.name;
  }
}

}  // namespace
}  // namespace korvel
