// End-to-end sound of a voice from the prototype cache, rendered by the
// voice-render code at 44.1 and 48 kHz in economy (what the engine sends) and
// precise: pitch and level of a held key, release, the filter contour, glide,
// noise, the super saw and ring modulation.
// test-traits: threads
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "korvel-core/base/text.hpp"
#include "korvel-core/voice/voice.hpp"
#include "tests/support/sanitized.hpp"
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

TEST_P(VoiceSound, WithEverySourceOffOnlyTheVcasControlFeedthroughRemains) {
  // Key 60 from 0.2 to 0.7 s with every source off: what is left is the
  // VCA's own control feedthrough. The trims leave two parts of it (the VCA
  // test checks them against ngspice): the quasi-static level the contour's
  // 1 ms attack sweeps through, which stage 1's input offset bends with the
  // square of its current (the click, measured -43.7 dBFS; -40 with the
  // stage-2 null at 5 V), and the output stage's tail current rising as the
  // bias string's top sinks under the first stage's current (the thump 75 ms
  // after the key, -35.3 dBFS; -32.6 before), which no static trim can
  // follow, so the quiet of -61 dBFS is out of the trims' reach. Release off
  // with full sustain is the hardest release (-38.0 dBFS; -35.0 before); the
  // prototype's slow release swings to -49.0 dBFS. 0.7 to 1.3 dB above the
  // measured peaks; silence before the key.
  RenderJob job = held(60, 1.5);
  for (OscillatorChannel& c : job.settings.channels) c.on = false;
  job.settings.noise_on = false;
  job.keys = {{60, 0.2, 0.7}};
  job.settings.release_on = false;
  const std::vector<double> hard = play(job);
  job.settings.release_on = true;
  job.settings.loudness_sustain = 0.8;
  const std::vector<double> soft = play(job);
  struct Phase {
    const char* name;
    const std::vector<double>* x;
    double from, to;  // s
    double limit;     // dBFS
  };
  const Phase phases[] = {
      {"before the key", &hard, 0.0, 0.2, -120},
      {"click", &hard, 0.2075, 0.2095, -42.5},  // the sound starts 8 ms after the key
      {"note-on and held", &hard, 0.2095, 0.7, -34.5},
      {"after a fast release", &hard, 0.7, 1.5, -37},
      {"after the prototype's release", &soft, 0.7, 1.5, -48},
  };
  for (const Phase& ph : phases) {
    double peak = 0;
    for (std::size_t i = at(ph.from); i < at(ph.to); ++i)
      peak = std::fmax(peak, std::fabs((*ph.x)[i]));
    RecordProperty(ph.name, shortest_text(db(peak)));
    EXPECT_LT(db(peak), ph.limit) << ph.name;
  }
}

// Instantaneous frequency (Hz) from the upward zero crossings of x: pairs of
// (time s at the middle of each period, frequency).
std::vector<std::pair<double, double>> crossing_frequencies(const std::vector<double>& x,
                                                            double fs) {
  std::vector<std::pair<double, double>> out;
  double last = -1;
  for (std::size_t n = 1; n < x.size(); ++n) {
    if (x[n - 1] < 0 && x[n] >= 0) {
      const double t = (static_cast<double>(n - 1) + x[n - 1] / (x[n - 1] - x[n])) / fs;
      if (last >= 0) out.emplace_back((t + last) / 2, 1 / (t - last));
      last = t;
    }
  }
  return out;
}

// The glide capacitor's voltage (V) at rest on a note with the gate on: the
// voice's keyboard circuit with the voice's output load, settled on its own.
double glide_cap_at_rest(double fs, std::uint32_t note) {
  Keyboard kb(KeyboardParams{}, fs);
  const KeyboardLoad load = keyboard_load(true, false);
  kb.set_scaling(load.ohms, load.volts);
  const std::uint64_t key = note - 41;
  kb.set_keys(KeyPair{key, key}, true);
  const SolveResult r = kb.settle();
  EXPECT_TRUE(r) << r.error().debug_text();
  return kb.circuit.voltage(kKeyboardGlideCapNode);
}

TEST_P(VoiceSound, GlideSlewsTowardTheDriversRailThenSettlesOnTheKey) {
  // The glide loop compares the key bus with the output, and its gain of
  // about 300 saturates the driver once the two differ by more than ~30 mV, a
  // third of a semitone. So a key step starts with the driver at a rail and
  // the 1 uF capacitor charging toward that rail through the glide
  // resistance, tau = (330 ohm + glide pot) x 1 uF: upward the driver
  // saturates at 10 V less its 0.12 V collector-emitter drop; downward it is
  // off and its 3.9k/1.5k divider gives -4.444 V through a further
  // 1.083 kOhm. The pitch follows the capacitor linearly, so the time between
  // two points of the glide is tau ln((rail - v1) / (rail - v2)), v1 and v2
  // the capacitor voltages there, interpolated between its settled voltages
  // on the two keys: upward glides are faster than downward ones, and
  // neither is 1 - e^(-t/tau) toward the new key, which would take tau ln 3
  // (0.55 s at glide 0.5) from a quarter to three quarters of the move. 1 %:
  // the buffer's gain varies by 0.6 % over two octaves, the switch JFET adds
  // ~0.3 kOhm, the pitch is averaged over 2 to 8 ms periods (measured within
  // 0.25 %). Within the last third of a semitone the loop is linear and
  // settles with tau / 300 (1.4 ms up and 1.7 ms down at glide 0.5), which
  // brings the pitch within 5 cents of the key about tau / 270 later than the
  // rail alone would; tau / 100 bounds that, where an approach toward the
  // key would take 4.8 tau. Without glide the pitch jumps. Two octaves,
  // legato; a triangle through the open filter crosses zero once a period.
  struct Case {
    std::uint32_t from, to;
    double pot;
  };
  const Case cases[] = {{48, 72, 0.5}, {72, 48, 0.5}, {48, 72, 0.7}};
  const auto render_glide = [&](const Case& c, bool on, double seconds) {
    Voice v = voice_prototype(fs());
    RenderJob job = held(c.from, 0.15);  // the first key, reached without glide
    job.settings.channels[0].waveform = 0;
    render::render(v, job);
    v.key_event(c.from, false);
    v.key_event(c.to, true);
    job.settings.glide_on = on;
    job.settings.glide = c.pot;
    job.seconds = seconds;
    job.keys.clear();
    return render::render(v, job);
  };
  // Times (s after the key change) when the pitch has made a quarter and
  // three quarters of the move, and when it first lies within 5 cents of the
  // new key.
  struct Track {
    double quarter = -1, three_quarters = -1, arrived = -1;
  };
  const auto track = [&](const Case& c, const std::vector<double>& x) {
    const double move = 100.0 * (static_cast<double>(c.to) - static_cast<double>(c.from));
    Track g;
    double t_prev = 0, p_prev = 0;
    for (const auto& [t, f] : crossing_frequencies(x, fs())) {
      const double p = cents(f, note_hz(c.from)) / move;  // fraction of the move
      for (const auto& [mark, out] : {std::pair{0.25, &g.quarter}, {0.75, &g.three_quarters}}) {
        if (*out < 0 && p >= mark) *out = t_prev + (t - t_prev) * (mark - p_prev) / (p - p_prev);
      }
      if (g.arrived < 0 && std::fabs(p - 1) * std::fabs(move) < 5) g.arrived = t;
      t_prev = t;
      p_prev = p;
    }
    return g;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " at glide " << c.pot);
    const bool up = c.to > c.from;
    const double tau = (330 + pot_taper(c.pot) * 5e6 + (up ? 0 : 1083)) * 1e-6;
    const double rail = up ? 10 - 0.12 : -10 + 20 * 1.5 / 5.4;
    const double v_from = glide_cap_at_rest(fs(), c.from), v_to = glide_cap_at_rest(fs(), c.to);
    const auto cap = [&](double fraction) { return v_from + fraction * (v_to - v_from); };
    const auto slew = [&](double a, double b) {  // s from fraction a to b of the move
      return tau * std::log((rail - cap(a)) / (rail - cap(b)));
    };
    const Track g = track(c, render_glide(c, true, slew(0, 1) + 0.05));
    EXPECT_NEAR(g.three_quarters - g.quarter, slew(0.25, 0.75), 0.01 * slew(0.25, 0.75));
    ASSERT_GT(g.arrived, g.three_quarters);
    const double late = g.arrived - g.three_quarters - slew(0.75, 1);
    EXPECT_GT(late, 0.0);
    EXPECT_LT(late, tau / 100);
  }
  const Track jump = track(cases[0], render_glide(cases[0], false, 0.05));
  EXPECT_LT(jump.three_quarters, 0.006);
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

// Under the sanitizers each rate plays one quality, under the thread
// sanitizer one rate (OpenFilterRing below builds the precise voice there
// too; tests/support/sanitized.hpp).
const std::vector<Config> kConfigs =
    test::kThreadSanitized ? std::vector<Config>{{48000, Quality::Economy}}
    : test::kSanitized ? std::vector<Config>{{48000, Quality::Economy}, {44100, Quality::Precise}}
                       : std::vector<Config>{{44100, Quality::Economy},
                                             {48000, Quality::Economy},
                                             {44100, Quality::Precise},
                                             {48000, Quality::Precise}};
INSTANTIATE_TEST_SUITE_P(RatesAndQualities, VoiceSound, testing::ValuesIn(kConfigs), config_name);

// Economy with the emphasis high and the filter far open, against precise.
// The ladder then rings above the base band, where precise's decimator
// removes the ringing; economy at factor 2 without help locked instead onto a
// tone at exactly half the sample rate (99 % of its energy, -20 dBFS at full
// emphasis and cutoff). Economy may put at most 5 % of its energy within 1 %
// of half the rate (precise puts under 1 % there), and its energy above
// 20 kHz stays within 6 dB of precise's: up to half the sample rate that band
// is the decimators' transition band, where the two qualities' decimators
// differ. Where both put less than -60 dB of their energy above 20 kHz there
// is nothing to compare and the case passes.
class OpenFilterRing : public testing::TestWithParam<double> {};

struct OpenFilter {
  const char* name;
  double emphasis;
  double cutoff;
  bool sweep;  // the contour sweeps the cutoff up from this
};
constexpr OpenFilter kOpenFilters[] = {
    {"emphasis 0.8 cutoff 0.8", 0.8, 0.8, false}, {"emphasis 0.8 cutoff 0.9", 0.8, 0.9, false},
    {"emphasis 0.8 cutoff 1", 0.8, 1.0, false},   {"emphasis 0.9 cutoff 0.8", 0.9, 0.8, false},
    {"emphasis 0.9 cutoff 0.9", 0.9, 0.9, false}, {"emphasis 0.9 cutoff 1", 0.9, 1.0, false},
    {"emphasis 1 cutoff 0.8", 1.0, 0.8, false},   {"emphasis 1 cutoff 0.9", 1.0, 0.9, false},
    {"emphasis 1 cutoff 1", 1.0, 1.0, false},     {"emphasis 1 swept from 0.4", 1.0, 0.4, true},
};

TEST_P(OpenFilterRing, EconomyRingsLikePreciseWithoutAToneAtHalfTheRate) {
  const double fs = GetParam();
  for (const OpenFilter& c : kOpenFilters) {
    SCOPED_TRACE(c.name);
    RenderJob job;
    job.sample_rate = fs;
    job.settings.emphasis = c.emphasis;
    job.settings.cutoff = c.cutoff;
    job.settings.loudness_sustain = 1;
    if (c.sweep) {
      job.seconds = 1.2;
      job.settings.contour_amount = 1;
      job.settings.filter_attack = 0.6;
      job.settings.filter_sustain = 1;
      job.keys = {{48, 0.05, 1.1}};
    } else {
      job.seconds = 0.6;
      job.settings.contour_amount = 0;
      job.keys = {{60, 0.05, 0.55}};
    }
    // Shares of the render's energy within 1 % of half the rate and above
    // 20 kHz.
    struct Shares {
      double nyquist;
      double high;
    };
    const auto shares = [&](Quality q) {
      job.settings.quality = q;
      Voice v = voice_prototype(fs);
      const std::vector<double> x = render::render(v, job);
      constexpr std::size_t kFrame = 4096;
      const std::vector<double> p = test::power_spectrum(x, 0, x.size(), kFrame);
      double total = 0, nyquist = 0, high = 0;
      for (std::size_t k = 0; k < p.size(); ++k) {
        const double f = static_cast<double>(k) * fs / kFrame;
        total += p[k];
        if (f >= 0.99 * fs / 2) nyquist += p[k];
        if (f >= 20000) high += p[k];
      }
      return Shares{nyquist / total, high / total};
    };
    const Shares eco = shares(Quality::Economy);
    const Shares precise = shares(Quality::Precise);
    std::printf(
        "%6.0f Hz %-26s half the rate: economy %5.2f %% precise %5.2f %%; above 20 kHz: "
        "economy %6.1f dB precise %6.1f dB\n",
        fs, c.name, 100 * eco.nyquist, 100 * precise.nyquist, 10 * std::log10(eco.high),
        10 * std::log10(precise.high));
    EXPECT_LE(eco.nyquist, 0.05);
    if (eco.high < 1e-6 && precise.high < 1e-6) continue;
    EXPECT_NEAR(10 * std::log10(eco.high / precise.high), 0, 6);
  }
}

// Under the sanitizers, the rate where the tone sat exactly at half the rate.
const std::vector<double> kRingRates =
    test::kSanitized ? std::vector<double>{48000.0} : std::vector<double>{44100.0, 48000.0};
INSTANTIATE_TEST_SUITE_P(Rates, OpenFilterRing, testing::ValuesIn(kRingRates),
                         [](const testing::TestParamInfo<double>& info) {
                           return std::to_string(static_cast<int>(info.param));
                         });

}  // namespace
}  // namespace korvel
