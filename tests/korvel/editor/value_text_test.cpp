/*
 * Checks the text shown beside a control for given parameter values. Each test writes plain values
 * into a default parameter set and compares the string from control_value_text, or from
 * fx_value_text for effect ids, character for character. The parameters are shared by the whole
 * test body, so the text of one control can depend on what was set earlier for another: the mode
 * changes the waveform text, and the delay's link and sync switches change its times and right
 * division.
 */
#include "korvel/editor/value_text.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace korvel {
namespace {

class ValueText : public ::testing::Test {
 protected:
  std::shared_ptr<SynthParams> params = SynthParams::make_default();
  // A failed ASSERT leaves only this helper, not the test that called it. The null check must come
  // first, because p is used right after it.
  void set(std::string_view id, float plain) {
    Parameter* p = param_by_id(*params, id);
    ASSERT_NE(p, nullptr) << id;
    p->set_plain(plain);
  }
  struct Case {
    std::string_view id;
    float plain;
    const char* text;
  };
  // Rows run in order and their values stay set, so a row sees what earlier rows left behind. Put
  // a row that changes another control's text where that does no harm, or undo it.
  void check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      set(c.id, c.plain);
      EXPECT_EQ(control_value_text(*params, c.id), c.text) << c.id << " at " << c.plain;
    }
  }
};

// The last mode row leaves MONO set, so the waveform rows show their own names; a final SUPERSAW
// row would replace them. The escaped bytes after the octave numbers are the UTF-8 prime sign, as
// in 8′.
TEST_F(ValueText, SynthControls) {
  set("mode", 0);
  check({
      {"mode", 0, "POLY"},
      {"mode", 5, "RING POLY"},
      {"mode", 6, "MONO"},
      {"octave", 0, "32\xE2\x80\xB2"},
      {"octave", 2, "8\xE2\x80\xB2"},
      {"octave", 5, "1\xE2\x80\xB2"},
      {"waveform", 0, "TRIANGLE"},
      {"waveform", 5, "PULSE 10"},
      {"arp_mode", 2, "UP / DOWN"},
      {"arp_rate", 2, "1/8T"},
      {"arp_rate", 5, "1/32"},
      {"noise_color", 0, "WHITE"},
      {"noise_color", 1, "PINK"},
      {"arp_on", 1, "ON"},
      {"release", 0, "OFF"},
      {"filter_mod", 1, "ON"},
      {"arp_octaves", 3, "3 OCT"},
      {"arp_gate", 0.55f, "55%"},
      {"arp_gate", 0.1f, "10%"},
      {"arp_gate", 0.9f, "90%"},
      {"detune", 12, "12.0%"},
      {"tempo", 120, "120.0"},
      {"tempo", 87.3f, "87.3"},
      {"cutoff", 0.2f, "0.20"},
      {"cutoff", -5, "-5.00"},
      {"cutoff", -0.004f, "0.00"},  // snaps to a negative zero: shown without the sign
      {"volume", 7, "7.00"},
      {"mseg_duration", 1, "1.00"},
  });
}

TEST_F(ValueText, SuperSawOverridesTheWaveform) {
  set("waveform", 3);
  set("mode", 1);
  // The stored waveform, 3, is not changed by the mode: SQUARE comes back as soon as the mode
  // returns to POLY.
  EXPECT_EQ(control_value_text(*params, "waveform"), "SAW \xC3\x97 7");
  set("mode", 0);
  EXPECT_EQ(control_value_text(*params, "waveform"), "SQUARE");
  // The mode's current value decides: host modulation into SUPERSAW counts.
  param_by_id(*params, "mode")->set_modulation_offset(1.0f / 6.0f);
  // The offset is a fraction of the parameter's range. Mode runs from 0 to 6, so 1/6 moves POLY at
  // 0 to SUPERSAW at 1.
  EXPECT_EQ(control_value_text(*params, "waveform"), "SAW \xC3\x97 7");
}

// The fx_ prefix alone picks the formatter. An unknown id gets that formatter's fallback with a
// value of 0: two decimals for synth controls, a percentage for effects.
TEST_F(ValueText, UnknownIdsReadAsZero) {
  EXPECT_EQ(control_value_text(*params, "no_such"), "0.00");
  EXPECT_EQ(control_value_text(*params, "fx_no_such"), "0%");
}

TEST_F(ValueText, EffectControls) {
  set("fx_delay_link", 0);
  set("fx_delay_sync", 0);
  // Link and sync are switched off beforehand, since either one would replace delay times with a
  // word. Frequencies change unit at 1000: 900 gives Hz, 1000 gives kHz with one decimal.
  check({
      {"fx_eq_on", 1, "ON"},
      {"fx_delay_ping", 0, "OFF"},
      {"fx_delay_div_l", 0, "1/2"},
      {"fx_delay_div_l", 10, "2 BARS"},
      {"fx_delay_div_r", 4, "1/16 D"},
      {"fx_chorus_mode", 2, "I + II"},
      {"fx_delay_time_l", 0.375f, "375 ms"},
      {"fx_delay_time_r", 0.5f, "500 ms"},
      {"fx_eq_low_slope", 0, "12 dB/OCT"},
      {"fx_eq_high_slope", 4, "96 dB/OCT"},
      {"fx_phaser_stages", 4, "4"},
      {"fx_eq_tilt", -3.5f, "-3.5 dB"},
      {"fx_eq_tilt", -0.04f, "0.0 dB"},  // rounds to zero from below
      {"fx_eq_bass", 12, "12.0 dB"},
      {"fx_infl_input", -18, "-18.0 dB"},
      {"fx_eq_output", -24, "-24.0 dB"},
      {"fx_reverb_predelay", 0.02f, "20 ms"},
      {"fx_eq_pivot", 900, "900 Hz"},
      {"fx_eq_pivot", 1000, "1.0 kHz"},
      {"fx_eq_high", 22000, "22.0 kHz"},
      {"fx_eq_low", 20, "20 Hz"},
      {"fx_phaser_freq", 8000, "8.0 kHz"},
      {"fx_delay_low", 80, "80 Hz"},
      {"fx_reverb_high", 8000, "8.0 kHz"},
      {"fx_phaser_rate", 0.25f, "0.25 Hz"},
      {"fx_delay_mod_rate", 8, "8.00 Hz"},
      {"fx_eq_q", 0.707f, "0.71"},
      {"fx_eq_bass_q", 1.125f, "1.12"},  // an exact tie rounds to even
      {"fx_reverb_decay", 2.5f, "2.50 s"},
      {"fx_delay_mod_depth", 10, "10.00 ms"},
      {"fx_delay_feedback", 0.35f, "35%"},
      {"fx_phaser_feedback", -0.85f, "-85%"},
      {"fx_eq_saturation", 0.5f, "50%"},
      {"fx_eq_mix", 1, "100%"},
      {"fx_delay_wow", 0.333f, "33%"},
  });
}

TEST_F(ValueText, DelayTimesFollowLinkAndSync) {
  const struct {
    float link, sync;
    const char *time_l, *time_r, *div_r;
  } cases[] = {
      {0, 0, "375 ms", "500 ms", "1/4"},
      {0, 1, "SYNC", "SYNC", "1/4"},  // the right division shows while unlinked
      {1, 0, "375 ms", "LINK", "LINK"},
      {1, 1, "SYNC", "LINK", "LINK"},
  };
  set("fx_delay_time_l", 0.375f);
  set("fx_delay_time_r", 0.5f);
  set("fx_delay_div_r", 1);
  // Link wins over sync for the right time: with both on it reads LINK, while the left time reads
  // SYNC. Sync has no effect on the right division.
  for (const auto& c : cases) {
    set("fx_delay_link", c.link);
    set("fx_delay_sync", c.sync);
    EXPECT_EQ(fx_value_text(*params, "fx_delay_time_l"), c.time_l);
    EXPECT_EQ(fx_value_text(*params, "fx_delay_time_r"), c.time_r);
    EXPECT_EQ(fx_value_text(*params, "fx_delay_div_r"), c.div_r);
  }
}

TEST_F(ValueText, EffectsShowTheModulatedValueSynthControlsTheUserValue) {
  set("fx_delay_feedback", 0.46f);
  set("cutoff", 0);
  param_by_id(*params, "fx_delay_feedback")->set_modulation_offset(0.25f);  // + 0.23
  param_by_id(*params, "cutoff")->set_modulation_offset(0.25f);
  // 0.46 plus a quarter of the 0.92-wide range is 0.69. The cutoff has the same offset and still
  // shows its user value, 0.00.
  EXPECT_EQ(fx_value_text(*params, "fx_delay_feedback"), "69%");
  EXPECT_EQ(control_value_text(*params, "fx_delay_feedback"), "69%");
  EXPECT_EQ(control_value_text(*params, "cutoff"), "0.00");
}

}  // namespace
}  // namespace korvel
