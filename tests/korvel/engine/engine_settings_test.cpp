/*
 * Checks how the synth parameters are turned into the engine's settings. Each test sets parameters
 * in plain units, derives a whole EngineSettings value afresh and looks at its fields: voice
 * modes, octave and waveform codes, pot positions, overload compensation and equality. Nothing is
 * kept between two derivations, so the parameters alone decide the result.
 */
#include "korvel/engine/engine_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace {

using namespace korvel;

class EngineSettingsTest : public ::testing::Test {
 protected:
  std::shared_ptr<SynthParams> params = SynthParams::make_default();
  // Fails the test if the value is refused, so a wrong id or value cannot pass as a default left
  // in place.
  void set(const char* id, float value) { ASSERT_TRUE(param_by_id(*params, id)->set_plain(value)); }
  EngineSettings derive() { return engine_settings_from_params(*params); }
};

TEST_F(EngineSettingsTest, VoiceModes) {
  struct Case {
    float mode;
    bool supersaw, ring, polyphonic;
    double interval;
    std::uint64_t count;
  };
  // The mode is rounded to the nearest index: 0.4 stays POLY and 0.5 is already SUPERSAW. Only
  // SUPERSAW uses 8 voices, and only modes 2 and 3 move the second oscillator, by 12 and 7
  // semitones.
  const Case cases[] = {
      {0, false, false, true, 0, 4},   {1, true, false, true, 0, 8},
      {2, false, false, false, 12, 4}, {3, false, false, false, 7, 4},
      {4, false, true, false, 0, 4},   {5, false, true, true, 0, 4},
      {6, false, false, false, 0, 4},  {0.4f, false, false, true, 0, 4},
      {0.5f, true, false, true, 0, 8},
  };
  set("detune", 37);
  for (const Case& c : cases) {
    set("mode", c.mode);
    const EngineSettings s = derive();
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(s.supersaw_detune.has_value(), c.supersaw);
    if (c.supersaw) {
      EXPECT_EQ(*s.supersaw_detune, 37.0 / 100);
      // SUPERSAW overrides the waveform parameter and switches the second channel off, so both
      // depend on the mode as well as on their own controls.
      EXPECT_EQ(s.voice.channels[0].waveform, 3);
      EXPECT_FALSE(s.voice.channels[1].on);
    } else {
      EXPECT_TRUE(s.voice.channels[1].on);
    }
    EXPECT_EQ(s.ring, c.ring);
    EXPECT_EQ(s.polyphonic, c.polyphonic);
    EXPECT_EQ(s.osc2_interval, c.interval);
    EXPECT_EQ(s.voice_count, c.count);
  }
}

TEST_F(EngineSettingsTest, ModeIndexRoundsAndSaturates) {
  EXPECT_EQ(voice_mode_index(-3), 0u);
  EXPECT_EQ(voice_mode_index(std::numeric_limits<float>::quiet_NaN()), 0u);
  // Halves round away from zero. Rounding to even would give 2 here.
  EXPECT_EQ(voice_mode_index(2.5f), 3u);
  // Converting an out-of-range float to an integer is undefined in C++, so large values must be
  // limited before the conversion.
  EXPECT_EQ(voice_mode_index(1e30f), std::numeric_limits<std::uint64_t>::max());
}

// Every value of `mode` reads as one of the seven modes: NaN and negatives as
// POLY, anything beyond 6 as MONO.
TEST_F(EngineSettingsTest, ModeOfAnyValue) {
  const struct {
    float value;
    VoiceMode mode;
  } cases[] = {
      {-3, VoiceMode::poly},    {std::numeric_limits<float>::quiet_NaN(), VoiceMode::poly},
      {0.49f, VoiceMode::poly}, {0.5f, VoiceMode::supersaw},
      {2, VoiceMode::octave},   {3.49f, VoiceMode::fifth},
      {4, VoiceMode::ring},     {4.5f, VoiceMode::ring_poly},
      {6, VoiceMode::mono},     {6.5f, VoiceMode::mono},
      {1e30f, VoiceMode::mono}, {std::numeric_limits<float>::infinity(), VoiceMode::mono},
  };
  for (const auto& c : cases) EXPECT_EQ(voice_mode(c.value), c.mode) << c.value;
}

TEST_F(EngineSettingsTest, OctaveAndWaveformCodes) {
  // The last two octave settings share range 5. The highest gets its extra octave from
  // osc1_transpose, 12 semitones, instead of a range of its own.
  const std::uint8_t ranges[] = {1, 2, 3, 4, 5, 5};
  // Code 2 is skipped: no waveform setting leads to it, and settings from 2 upwards are shifted by
  // one.
  const std::uint8_t waves[] = {0, 1, 3, 4, 5, 6};
  for (int i = 0; i <= 5; ++i) {
    set("octave", static_cast<float>(i));
    set("waveform", static_cast<float>(i));
    const EngineSettings s = derive();
    EXPECT_EQ(s.voice.channels[0].range, ranges[i]);
    EXPECT_EQ(s.voice.channels[1].range, ranges[i]);
    EXPECT_EQ(s.voice.channels[0].waveform, waves[i]);
    EXPECT_EQ(s.osc1_transpose, i == 5 ? 12.0 : 0.0) << i;
  }
}

TEST_F(EngineSettingsTest, PotsSwitchesAndFixedFields) {
  // The default 0.2: 5 + 0.2 formed in 32 bits (5.19999981), then widened.
  EXPECT_EQ(derive().voice.cutoff, 0.5199999809265137);
  set("cutoff", -5);
  // Cutoff runs from -5 to 5 and maps to 0 to 1 as (5 + value) / 10.
  EXPECT_EQ(derive().voice.cutoff, 0.0);
  set("cutoff", 5);
  EXPECT_EQ(derive().voice.cutoff, 1.0);
  set("attack", 3);
  set("decay", 4);
  set("sustain", 7);
  set("detune", 30);
  set("lfo_rate", 6);
  const EngineSettings s = derive();
  // One attack parameter feeds both the filter and the loudness envelope. Exact comparison works
  // because 3 / 10 in double gives the same bits as the literal 0.3; a division in float would
  // not.
  EXPECT_EQ(s.voice.filter_attack, 0.3);
  EXPECT_EQ(s.voice.loudness_attack, 0.3);
  EXPECT_EQ(s.voice.loudness_decay, 0.4);
  EXPECT_EQ(s.voice.filter_sustain, 0.7);
  // Detune is centred on 0.5: 30 gives 0.02 + 0.5 = 0.52.
  EXPECT_EQ(s.voice.channels[1].tune, 30.0 / 1500 + 0.5);
  EXPECT_EQ(s.voice.channels[2].tune, 0.6);
  EXPECT_EQ(s.voice.channels[2].level, 0.8);
  EXPECT_FALSE(s.voice.channels[2].on);
  EXPECT_EQ(s.voice.quality, Quality::Economy);
  EXPECT_TRUE(s.voice.filter_keyboard_1);
  EXPECT_FALSE(s.voice.filter_keyboard_2);
  EXPECT_FALSE(s.voice.a440_on);
  EXPECT_EQ(s.level, 1.0);
  EXPECT_EQ(s.bend_range, 2.0);
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.level_enabled);
  EXPECT_FALSE(s.normalize_level);
}

// 0.18 (1 - 0.7 e^2) with e the emphasis / 10, only while overload is on.
TEST_F(EngineSettingsTest, OverloadCompensationShrinksWithEmphasis) {
  set("overload", 0);
  EXPECT_EQ(derive().overload_compensation, 0.0);
  EXPECT_FALSE(derive().voice.overload_on);
  set("overload", 2);
  // At emphasis 5, e is 0.5 and 0.18 x (1 - 0.7 x 0.25) = 0.1485; at 10, 0.18 x 0.3 = 0.054.
  const double expected[][2] = {{0, 0.18}, {5, 0.1485}, {10, 0.054}};
  for (const auto& [emphasis, comp] : expected) {
    set("emphasis", static_cast<float>(emphasis));
    EXPECT_NEAR(derive().overload_compensation, comp, 1e-15) << emphasis;
  }
  EXPECT_TRUE(derive().voice.overload_on);
}

TEST_F(EngineSettingsTest, EqualityFollowsTheFieldsThatFeedIt) {
  EXPECT_EQ(derive(), derive());
  set("arp_gate", 0.9f);  // feeds no field
  const EngineSettings before = derive();
  EXPECT_EQ(before, derive());
  // Each id is changed alone and put back afterwards, so every comparison tests one parameter.
  // Halving a zero would change nothing, so a zero becomes 1 instead.
  for (const char* id : {"cutoff", "mode", "detune", "mseg_amount", "mseg_p3_x", "glide"}) {
    const float old = param_by_id(*params, id)->value();
    set(id, old == 0 ? 1.0f : old * 0.5f);
    EXPECT_FALSE(before == derive()) << id;
    set(id, old);
  }
  EngineSettings nan = derive();
  nan.voice.emphasis = std::numeric_limits<double>::quiet_NaN();
  // NaN differs from itself, so settings holding one are unequal even to their own copy. A
  // comparison by bytes would break this.
  EXPECT_FALSE(nan == nan);
}

}  // namespace
