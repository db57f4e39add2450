// End-to-end sound of a voice from the prototype cache, rendered by the
// voice-render code at 44.1 and 48 kHz in economy (what the engine sends) and
// precise: pitch and level of a held key, release, the filter contour, glide,
// noise, the super saw and ring modulation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel-core/voice.hpp"
#include "tests/support/signal.hpp"
#include "tools/support/voice_render.hpp"

namespace korvel {
namespace {

using render::RenderJob;
using test::db;

double note_hz(std::uint32_t note) {
  return 440 * std::pow(2.0, (static_cast<double>(note) - 69) / 12);
}

double cents(double f, double reference) {
  return 1200 * std::log2(f / reference);
}

struct Config {
  double rate;
  Quality quality;
};

std::string config_name(const testing::TestParamInfo<Config>& info) {
  return std::to_string(static_cast<int>(info.param.rate)) +
         (info.param.quality == Quality::Economy ? "Economy" : "Precise");
}

class VoiceSound : public testing::TestWithParam<Config> {
 protected:
  double fs() const { return GetParam().rate; }
  std::size_t at(double seconds) const { return static_cast<std::size_t>(seconds * fs()); }

  // Oscillator 1's saw at the default range, a bright filter without
  // contour, full sustain: one held note of `seconds`.
  RenderJob held(std::uint32_t note, double seconds) const {
    RenderJob s;
    s.sample_rate = fs();
    s.seconds = seconds;
    s.settings.quality = GetParam().quality;
    s.settings.cutoff = 0.9;
    s.settings.contour_amount = 0;
    s.settings.loudness_sustain = 1;
    s.keys = {{note, 0, 1e9}};
    return s;
  }

  std::vector<double> play(const RenderJob& job, std::optional<double> super_saw = {},
                           bool ring = false) const {
    Voice v = voice_prototype(fs());
    v.super_saw = super_saw;
    v.ring = ring;
    return render::render(v, job);
  }

  double level_db(const std::vector<double>& x, double from, double to) const {
    return db(test::rms(x, at(from), at(to)));
  }
  double tone_db(const std::vector<double>& x, double from, double to, double hz) const {
    return db(test::tone_amplitude(x, at(from), at(to), hz, fs()));
  }
};

// Held notes: the expected pitch against equal temperament (A4 = 440 Hz) in
// cents and its tolerance. The tuning puts keys 4 and 40 at 440 and 3520 Hz
// and key 16 at 880 Hz in the top range, and key 16 at 220 Hz in the default
// range two octaves lower, so the MIDI pitches follow. Notes 41 to 79 lie
// within 2 cents (measured +0.13 at 45, 0 at 57, -0.84 at 69, -1.96 at 79).
// Higher notes fall flat by the oscillator's own tracking: its law is not
// exactly exponential (against 220-880 Hz, the converter widens the two
// octaves 880-3520 Hz by about 9.9 cents, its tail-current feedback
// outweighing its emitter and base resistances, and the comparator delay,
// hold and recharge narrow them by about 7.5), so the range switch's fixed
// 39.664 uA, tuned to two octaves at 220-880 Hz, is 0.036 uA more than two
// octaves take at 880-3520 Hz (1.84 mV at the keyboard input): A5 plays 2.33
// cents below the top range's interval from key 16. Notes 81 and 84 expect
// that residue as the tuned oscillator alone gives it at the keyboard's key
// voltages (-2.18, -2.55 cents; every rate and quality renders within 0.005
// cents of it); 0.3 cents leaves room for the pitch estimate and catches a
// key voltage off by 0.26 mV.
struct HeldNote {
  std::uint32_t note;
  double cents;
  double tolerance;
};
constexpr HeldNote kHeldNotes[] = {
    {45, 0, 2}, {57, 0, 2}, {60, 0, 2}, {69, 0, 2}, {81, -2.18, 0.3}, {84, -2.55, 0.3},
};

TEST_P(VoiceSound, HeldKeysPlayInTune) {
  for (const HeldNote& n : kHeldNotes) {
    const std::vector<double> x = play(held(n.note, 1.0));
    const double f = test::fundamental_hz(x, at(0.3), x.size(), fs(), note_hz(n.note));
    EXPECT_NEAR(cents(f, note_hz(n.note)), n.cents, n.tolerance) << n.note;
  }
}

TEST_P(VoiceSound, TheLoudnessContourSetsTheLevel) {
  // Attack 0 (1 ms), decay 0.4 (60 kOhm x 10 uF = 0.6 s) toward the sustain.
  RenderJob job = held(60, 1.5);
  job.settings.loudness_sustain = 1;
  const std::vector<double> full = play(job);
  job.settings.loudness_sustain = 0.5;
  const std::vector<double> half = play(job);
  job.settings.loudness_sustain = 0;
  const std::vector<double> none = play(job);

  const double peak = level_db(full, 0.02, 0.06);
  EXPECT_GT(peak, -25.0);  // a saw of about 0.3 V peak at the VCA output / 5
  EXPECT_NEAR(level_db(full, 1.3, 1.5), peak, 1.0);    // full sustain holds the peak
  EXPECT_NEAR(level_db(half, 0.02, 0.06), peak, 0.5);  // the same attack
  const double half_held = level_db(half, 1.3, 1.5);
  EXPECT_LT(half_held, peak - 3.0);
  EXPECT_GT(half_held, peak - 15.0);
  EXPECT_LT(level_db(none, 1.3, 1.5), peak - 40.0);  // decays toward a closed VCA
}

TEST_P(VoiceSound, AReleasedKeyDecaysToSilence) {
  // Release on: the release follows the decay pot (0.6 s); off: the fast
  // release path.
  RenderJob job = held(60, 2.4);
  job.keys = {{60, 0, 0.5}};
  const std::vector<double> slow = play(job);
  job.settings.release_on = false;
  const std::vector<double> fast = play(job);
  const double held_level = level_db(slow, 0.3, 0.5);
  EXPECT_GT(level_db(slow, 0.58, 0.6), held_level - 6.0);
  EXPECT_LT(level_db(fast, 0.58, 0.6), held_level - 15.0);
  for (const auto* x : {&slow, &fast}) EXPECT_LT(level_db(*x, 2.3, 2.4), held_level - 50.0);
}

TEST_P(VoiceSound, TheFilterContourOpensAndClosesTheFilter) {
  // Cutoff low, full contour amount, attack and decay 0.5 (100 kOhm x 10 uF
  // = 1 s each), sustain 0: the spectrum brightens and darkens again.
  RenderJob job = held(48, 2.6);
  job.settings.cutoff = 0.3;
  job.settings.contour_amount = 1;
  job.settings.filter_attack = 0.5;
  job.settings.filter_decay = 0.5;
  job.settings.filter_sustain = 0;
  const std::vector<double> x = play(job);
  const std::size_t frame = fs() > 46000 ? 4096 : 4096;
  const auto centroid = [&](double t) { return test::spectral_centroid_hz(x, at(t), frame, fs()); };
  const double start = centroid(0.01);
  double brightest = 0;
  for (double t = 0.2; t < 1.2; t += 0.1) brightest = std::fmax(brightest, centroid(t));
  EXPECT_GT(brightest, 2 * start);
  EXPECT_LT(centroid(2.5), 0.6 * brightest);
}

// Instantaneous frequency (Hz) at the upward zero crossings of x from
// `begin`: pairs of (time s, frequency).
std::vector<std::pair<double, double>> crossing_frequencies(const std::vector<double>& x,
                                                            std::size_t begin, double fs) {
  std::vector<std::pair<double, double>> out;
  double last = -1;
  for (std::size_t n = begin + 1; n < x.size(); ++n) {
    if (x[n - 1] < 0 && x[n] >= 0) {
      const double t = (static_cast<double>(n - 1) + x[n - 1] / (x[n - 1] - x[n])) / fs;
      if (last >= 0) out.emplace_back(t, 1 / (t - last));
      last = t;
    }
  }
  return out;
}

TEST_P(VoiceSound, GlideTimeFollowsTheGlideResistance) {
  // While the glide loop is out of balance its driver sits at a rail and the
  // 1 uF glide capacitor approaches that rail through the glide resistance
  // until it meets the new key, so the time between two points of a glide is
  // proportional to tau = (330 ohm + glide pot) x 1 uF: 500 kOhm at glide
  // 0.5, 1.29 MOhm at 0.7. Without glide the pitch jumps. Two octaves up,
  // legato; a triangle through the open filter crosses zero once a period,
  // and the times are interpolated between periods.
  struct Glide {
    double quarter, three_quarters;  // s after the key change
  };
  const auto glide = [&](bool on, double pot) {
    Voice v = voice_prototype(fs());
    RenderJob job = held(48, 0.15);  // the first key, reached without glide
    job.settings.channels[0].waveform = 0;
    render::render(v, job);
    v.key_event(48, false);
    v.key_event(72, true);
    job.settings.glide_on = on;
    job.settings.glide = pot;
    job.seconds = 0.6;
    job.keys.clear();
    const std::vector<double> x = render::render(v, job);
    Glide g{-1, -1};
    double t_prev = 0, c_prev = 0;
    for (const auto& [t, f] : crossing_frequencies(x, 0, fs())) {
      const double c = cents(f, note_hz(48));
      for (const auto& [mark, out] : {std::pair{600.0, &g.quarter}, {1800.0, &g.three_quarters}}) {
        if (*out < 0 && c >= mark) *out = t_prev + (t - t_prev) * (mark - c_prev) / (c - c_prev);
      }
      t_prev = t;
      c_prev = c;
    }
    return g;
  };
  const double tau_5 = 330 + pot_taper(0.5) * 5e6;
  const double tau_7 = 330 + pot_taper(0.7) * 5e6;
  const Glide fast = glide(true, 0.5);
  const Glide slow = glide(true, 0.7);
  const double ratio = (slow.three_quarters - slow.quarter) / (fast.three_quarters - fast.quarter);
  // A period of the moving pitch (3 to 8 ms) against 50 to 150 ms: 5 %.
  EXPECT_NEAR(ratio, tau_7 / tau_5, 0.05 * tau_7 / tau_5);
  EXPECT_GT(fast.quarter, 0.01);
  EXPECT_LT(glide(false, 0.5).three_quarters, 0.006);
}

TEST_P(VoiceSound, NoiseIsCalibratedAgainstTheTriangleAndPinkIsDarker) {
  // The noise level is calibrated so that full noise sounds 6 dB below
  // oscillator 1's full triangle at the mixer; the open filter trims the
  // noise's top octave a little, so 1.5 dB is allowed.
  RenderJob job = held(57, 1.0);
  job.settings.cutoff = 1;
  job.settings.channels[0].waveform = 0;
  job.settings.channels[0].level = 1;
  const std::vector<double> triangle = play(job);
  job.settings.channels[0].on = false;
  job.settings.noise_on = true;
  job.settings.noise_level = 1;
  const std::vector<double> white = play(job);
  job.settings.noise_color = true;
  const std::vector<double> pink = play(job);
  job.settings.noise_on = false;
  const std::vector<double> silent = play(job);

  EXPECT_NEAR(level_db(white, 0.3, 1.0) - level_db(triangle, 0.3, 1.0), -6.0, 1.5);
  // Without noise only the VCA's slow bias settling remains.
  EXPECT_LT(level_db(silent, 0.3, 1.0), level_db(white, 0.3, 1.0) - 30);
  // White noise spreads over the audio band; the pink network's roll-off
  // moves its centroid at least an octave down.
  const double white_centroid = test::spectral_centroid_hz(white, at(0.3), 16384, fs());
  const double pink_centroid = test::spectral_centroid_hz(pink, at(0.3), 16384, fs());
  EXPECT_GT(white_centroid, 4000);
  EXPECT_LT(pink_centroid, white_centroid / 2);
}

TEST_P(VoiceSound, TheSuperSawSpreadsEachHarmonicOverItsDetunedCores) {
  // Detune 0.5: the six cores play at f (1 + r_k L(0.5)), within 1.1 % of
  // oscillator 1. At the 8th harmonic of A3 (1760 Hz) the cores lie 7 to 19
  // Hz from the plain saw's line, several bins of a 1 s Hann window away:
  // the plain saw has next to nothing there, the super saw a component at
  // each core, and little beyond the spread.
  const double h8 = 8 * note_hz(57);
  const RenderJob job = held(57, 1.3);
  const std::vector<double> plain = play(job);
  const std::vector<double> super = play(job, 0.5);
  const std::size_t size = at(1.0);
  const auto tone = [&](const std::vector<double>& x, double hz) {
    return db(test::hann_tone_amplitude(x, at(0.3), size, hz, fs()));
  };
  const double line = tone(plain, h8);
  const double amount = supersaw_detune_amount(0.5);
  for (const double r : kSuperSawDetuneRatios) {
    const double core = h8 * (1 + r * amount);
    EXPECT_GT(tone(super, core), line - 20) << core;
    EXPECT_LT(tone(plain, core), tone(super, core) - 20) << core;
  }
  for (const double away : {0.97, 1.03}) {
    EXPECT_LT(tone(super, h8 * away), line - 30) << away;
  }
}

TEST_P(VoiceSound, RingModulationMixesTheProductOfOscillators1And2) {
  // Two triangles (odd harmonics, no DC) at f1 and f2: with the ring switch
  // the mixer gets their product, with components at f2 - f1 and f1 + f2,
  // while f1 and f2 themselves fade; oscillator 1 stays out of the mixer.
  RenderJob job = held(57, 1.0);
  for (OscillatorChannel& c : job.settings.channels) c.waveform = 0;
  job.settings.channels[1].tune = 0.7;  // about 3 semitones up
  job.settings.channels[0].on = true;
  const std::vector<double> one = play(job);
  job.settings.channels[0].on = false;
  job.settings.channels[1].on = true;
  const std::vector<double> two = play(job);
  job.settings.channels[0].on = true;
  const std::vector<double> plain = play(job);
  const std::vector<double> ring = play(job, {}, true);

  const double f1 = test::fundamental_hz(one, at(0.3), at(1.0), fs(), note_hz(57));
  const double f2 = test::fundamental_hz(two, at(0.3), at(1.0), fs(), f1 * 1.2);
  ASSERT_GT(f2 - f1, 30);
  // The triangles' small asymmetry (a DC part) lets some of each carrier
  // through the product.
  const double sum = f1 + f2;
  EXPECT_GT(tone_db(ring, 0.3, 1.0, sum), tone_db(plain, 0.3, 1.0, sum) + 15);
  for (const double f : {f1, f2}) {
    EXPECT_LT(tone_db(ring, 0.3, 1.0, f), tone_db(plain, 0.3, 1.0, f) - 10) << f;
    EXPECT_LT(tone_db(ring, 0.3, 1.0, f), tone_db(ring, 0.3, 1.0, sum) - 6) << f;
  }
}

INSTANTIATE_TEST_SUITE_P(RatesAndQualities, VoiceSound,
                         testing::Values(Config{44100, Quality::Economy},
                                         Config{48000, Quality::Economy},
                                         Config{44100, Quality::Precise},
                                         Config{48000, Quality::Precise}),
                         config_name);

}  // namespace
}  // namespace korvel
