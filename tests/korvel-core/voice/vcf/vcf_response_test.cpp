// The ladder filter's measured response at 48 kHz, from impulses and sines,
// against the physics of a four-pole transistor ladder with feedback.
//
// Reference model. Each stage of a transistor ladder is a one-pole low-pass
// at w1 = I / (4 C Vt) (tail current I, capacitor C, thermal voltage Vt); the
// output stage closes a loop back to the input pair with loop gain k, so in
// the passband the response is H(jw) = G / ((1 + jw/w1)^4 + k). The loop gain
// follows from the components: the output stage turns the fourth stage's
// voltage into a current with slope A'(0), which drops across the shared
// emitter resistor and drives the feedback chain, whose current the trim
// resistance R_a turns back into input voltage: k = R_a R_e A'(0) / R_chain.
// The loop oscillates when k reaches 4 (at w1 the four stages turn the phase
// by 180 degrees and attenuate by 4).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <vector>

#include "korvel-core/voice/vcf/vcf.hpp"
#include "tests/support/vcf_voice_filter.hpp"

namespace korvel {
namespace {

using test::kMixerConductance;
using test::voice_filter;

constexpr double kRate = 48000;
constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double db(double x) {
  return 20 * std::log10(x);
}

// Textbook corner of one ladder stage, Hz.
double stage_corner_hz(double current) {
  return current / (4 * 6.8e-8 * kThermalVoltage25) / (2 * kPi);
}

// Loop gain of the emphasis feedback for an emphasis pot resistance.
double loop_gain(double emphasis_ohm) {
  const LadderParams p;
  const double r_a = p.trim_resistance * test::kVoiceTrimPosition + p.feedback_resistance;
  const double r_chain = emphasis_ohm + p.output_emitter_resistance +
                         (1 - test::kVoiceTrimPosition) * p.trim_resistance + r_a;
  const double slope =
      table_hermite(OUTPUT_STAGE_CURRENT, kOutputStageOrigin, kOutputStageStep, 0.0).slope;
  return r_a * p.output_emitter_resistance * slope / r_chain;
}

// |(1 + jx)^4 + k|: the inverse of the model's response, relative to G.
double model_denominator(double x, double k) {
  return std::abs(std::pow(std::complex<double>(1, x), 4) + k);
}

// The normalised frequency x at which the model's denominator reaches d
// (it rises monotonically with x for the loop gains used here).
double model_frequency(double d, double k) {
  double lo = 0;
  double hi = 1e4;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    (model_denominator(mid, k) < d ? lo : hi) = mid;
  }
  return lo;
}

// The trapezoidal rule with prewarping at f_warp maps the analogue frequency
// f_w tan(pi f T) / tan(pi f_w T) to the digital frequency f.
double analogue_frequency(double f, double f_warp, std::uint64_t factor) {
  const double t = 1 / (kRate * static_cast<double>(factor));
  return f_warp * std::tan(kPi * f * t) / std::tan(kPi * f_warp * t);
}

std::vector<double> impulse_response(Quality q, double emphasis, double current, double amp,
                                     std::size_t n) {
  Vcf f = voice_filter(kRate, q, emphasis);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = f.tick(i == 0 ? amp : 0.0, kMixerConductance, current);
  return y;
}

// |sum y[n] e^(-j w n)| / amp: the filter's gain in volts per ampere.
double dft_gain(const std::vector<double>& y, double amp, double f) {
  std::complex<double> s = 0;
  const double w = 2 * kPi * f / kRate;
  for (std::size_t n = 0; n < y.size(); ++n)
    s += y[n] * std::polar(1.0, -w * static_cast<double>(n));
  return std::abs(s) / amp;
}

// Steady-state gain (V/A) for a sine whose period is `period` samples.
double sine_gain(Vcf& f, double current, double amp, std::size_t period) {
  const std::size_t settle = 4800;
  const std::size_t measure = period * (4800 / period);
  std::complex<double> s = 0;
  for (std::size_t n = 0; n < settle + measure; ++n) {
    const double phase = 2 * kPi * static_cast<double>(n % period) / static_cast<double>(period);
    const double y = f.tick(amp * std::sin(phase), kMixerConductance, current);
    if (n >= settle) s += y * std::polar(1.0, -phase);
  }
  return 2 * std::abs(s) / static_cast<double>(measure) / amp;
}

struct QualityCase {
  Quality quality;
  std::uint64_t factor;
  const char* name;
};
constexpr QualityCase kQualities[] = {{Quality::Precise, 4, "precise"},
                                      {Quality::Economy, 2, "economy"}};

TEST(VcfResponse, CutoffFollowsTheTailCurrent) {
  // The stage corner is measured on the roll-off: the gain at a probe
  // frequency above the corner, relative to the loop-free gain G, gives x =
  // f / f1 through the model; the probe is mapped back through the
  // trapezoidal rule's frequency warping. The -3 dB frequency of the model
  // with emphasis at 0 lies at x3 f1.
  constexpr double kAmp = 1e-6;  // A for one sample: the pair stays linear
  const double k0 = loop_gain(test::emphasis_resistance(0));
  const double x3 = model_frequency(std::sqrt(2) * (1 + k0), k0);
  // Tail currents with the tolerance on measured / textbook corner. Base
  // currents take up to 0.8 % from the upper stages' currents and high
  // injection adds up to 0.5 % to the effective thermal voltage at 1 mA; the
  // model leaves out the coupling capacitors (below 40 Hz), which weigh on the
  // probe by up to 1.5 % at the lowest currents, and the pairs' degeneration,
  // which at 1 mA lowers the loop-free gain by a further 2 % (read as 1.5 %
  // on a probe at 0.7 f1).
  //
  // The last column bounds how far the two qualities' -3 dB frequencies, as
  // heard, may differ: the trapezoidal rule is exact at the stage corner (up
  // to 16 kHz) and compresses frequencies below it, at factor 2 more than at
  // factor 4 (0.8 % at 0.6 x 6.8 kHz; 2.2 % at 0.6 x 22.8 kHz, where the
  // prewarp stops at 16 kHz).
  struct Row {
    double current;
    double tolerance;
    double quality_tolerance;
  };
  constexpr Row rows[] = {{3e-6, 0.025, 0.002}, {1e-5, 0.025, 0.002}, {3e-5, 0.025, 0.002},
                          {1e-4, 0.025, 0.004}, {3e-4, 0.025, 0.012}, {1e-3, 0.045, 0.03}};
  constexpr std::size_t kRows = std::size(rows);
  double currents[kRows];
  for (std::size_t i = 0; i < kRows; ++i) currents[i] = rows[i].current;
  double corner[2][kRows];
  double heard[2][kRows];  // -3 dB frequency without the warping taken out
  for (std::size_t q = 0; q < 2; ++q) {
    const QualityCase& qc = kQualities[q];
    // G from the passband at a high corner (7.2 kHz), where 300 Hz is far
    // above the coupling capacitors' corners and far below the ladder's.
    const std::vector<double> ref = impulse_response(qc.quality, 0, 3e-4, kAmp, 1 << 14);
    const double g = dft_gain(ref, kAmp, 300) * model_denominator(300 / stage_corner_hz(3e-4), k0);
    std::printf("%s: loop-free gain %.1f V/A, k0 %.4f, x3 %.4f\n", qc.name, g, k0, x3);
    std::printf("  current A   f1 textbook Hz   f1 measured Hz   ratio   -3 dB Hz   fc/f1\n");
    for (std::size_t i = 0; i < kRows; ++i) {
      const double f1 = stage_corner_hz(currents[i]);
      const std::vector<double> y = impulse_response(qc.quality, 0, currents[i], kAmp, 1 << 15);
      const double warp = std::fmin(f1, 16000);
      const double probe = std::fmin(std::fmax(2 * f1, 400), 16000);
      const double x = model_frequency(g / dft_gain(y, kAmp, probe), k0);
      corner[q][i] = analogue_frequency(probe, warp, qc.factor) / x;
      // -3 dB point by bisection between f1 / 10 and the probe; none where
      // the coupling capacitors keep the gain below it even at f1 / 10.
      const double pass = g / (1 + k0);
      double lo = f1 / 10;
      double hi = probe;
      if (dft_gain(y, kAmp, lo) < pass / std::sqrt(2)) lo = kNaN;
      for (int it = 0; it < 30 && lo == lo; ++it) {
        const double mid = std::sqrt(lo * hi);
        (dft_gain(y, kAmp, mid) > pass / std::sqrt(2) ? lo : hi) = mid;
      }
      heard[q][i] = lo;
      const double fc = analogue_frequency(lo, warp, qc.factor);
      std::printf("  %9.3g   %14.2f   %14.2f   %.4f   %8.2f   %.4f\n", currents[i], f1,
                  corner[q][i], corner[q][i] / f1, fc, fc / corner[q][i]);

      EXPECT_NEAR(corner[q][i] / f1, 1.0, rows[i].tolerance) << qc.name << " " << currents[i];
      // Where the passband is flat (corner above 700 Hz) the -3 dB point is
      // where the model puts it, within 1 %.
      if (f1 > 700) {
        EXPECT_NEAR(fc / corner[q][i], x3, 0.01 * x3) << qc.name << " " << currents[i];
      }
      if (i > 0) {
        EXPECT_GT(corner[q][i], corner[q][i - 1]) << qc.name;
        // One octave of corner per octave of tail current: the slope of the
        // log-log table within 0.03.
        const double slope =
            std::log(corner[q][i] / corner[q][i - 1]) / std::log(currents[i] / currents[i - 1]);
        EXPECT_NEAR(slope, 1.0, 0.03) << qc.name << " " << currents[i];
      }
    }
  }
  // Economy (factor 2, tabulated bias point, linearised pairs, two Newton
  // iterations) simulates the same circuit: with each factor's frequency
  // warping taken out it finds the same corner within 0.5 % (the bias table
  // interpolates within 3e-5, small signals leave the pairs linear).
  for (std::size_t i = 0; i < kRows; ++i) {
    std::printf("%9.3g A: -3 dB at %.2f Hz precise, %.2f Hz economy\n", currents[i], heard[0][i],
                heard[1][i]);
    EXPECT_NEAR(corner[1][i] / corner[0][i], 1.0, 0.005) << currents[i];
    if (heard[0][i] == heard[0][i]) {
      EXPECT_NEAR(heard[1][i] / heard[0][i], 1.0, rows[i].quality_tolerance) << currents[i];
    }
  }
}

TEST(VcfResponse, RollsOffAt24dBPerOctave) {
  // Far above the corner each of the four stages takes 6 dB per octave. At
  // x = f / f1 the model's gain falls as (1 + x^2)^2; between 4 f1 and 8 f1
  // that is 23.3 dB, tending to 24 dB per octave further up.
  constexpr double kCurrent = 4.4e-5;  // corner near 1 kHz
  const double f1 = stage_corner_hz(kCurrent);
  const double k0 = loop_gain(test::emphasis_resistance(0));
  for (const QualityCase& qc : kQualities) {
    Vcf f = voice_filter(kRate, qc.quality, 0);
    const std::size_t periods[] = {24, 12, 6};  // 2, 4 and 8 kHz
    double level[3];
    double model[3];
    for (std::size_t i = 0; i < 3; ++i) {
      const double hz = kRate / static_cast<double>(periods[i]);
      level[i] = db(sine_gain(f, kCurrent, 1e-6, periods[i]));
      model[i] = -db(model_denominator(analogue_frequency(hz, f1, qc.factor) / f1, k0));
    }
    for (std::size_t i = 0; i + 1 < 3; ++i) {
      const double drop = level[i] - level[i + 1];
      std::printf("%s: %g -> %g Hz: %.2f dB (model %.2f dB)\n", qc.name,
                  kRate / static_cast<double>(periods[i]),
                  kRate / static_cast<double>(periods[i + 1]), drop, model[i] - model[i + 1]);
      // 0.2 dB: the corner sits within 1 % of the textbook value (0.35 dB
      // per percent at these frequencies, partly cancelling between the two
      // probes) and the feed-through beside the ladder is 40 dB down.
      EXPECT_NEAR(drop, model[i] - model[i + 1], 0.2) << qc.name;
    }
    EXPECT_GT(level[1] - level[2], 23.0) << qc.name;
  }
}

TEST(VcfResponse, PassbandLevelDropsAsEmphasisRises) {
  // In the passband the loop divides the gain by (1 + k): relative to the
  // emphasis at 0 the level changes by (1 + k0) / (1 + k).
  constexpr double kCurrent = 3e-4;     // corner 7.2 kHz
  constexpr std::size_t kPeriod = 160;  // 300 Hz
  const double k0 = loop_gain(test::emphasis_resistance(0));
  for (const QualityCase& qc : kQualities) {
    Vcf flat = voice_filter(kRate, qc.quality, 0);
    const double reference = sine_gain(flat, kCurrent, 1e-6, kPeriod);
    for (const double emphasis : {0.25, 0.5, 0.6, 0.7}) {
      Vcf f = voice_filter(kRate, qc.quality, emphasis);
      const double k = loop_gain(test::emphasis_resistance(emphasis));
      const double drop = db(sine_gain(f, kCurrent, 1e-6, kPeriod) / reference);
      const double expected = db((1 + k0) / (1 + k));
      std::printf("%s: emphasis %.2f: loop gain %.3f, level %.2f dB (model %.2f dB)\n", qc.name,
                  emphasis, k, drop, expected);
      // 0.25 dB: the pairs' degeneration lowers the loop gain by about 1 %
      // at this current, and 300 Hz is 4 % of the corner.
      EXPECT_NEAR(drop, expected, 0.25) << qc.name << " " << emphasis;
    }
  }
}

// True when a small kick grows into an oscillation: the high-passed level of
// the last 50 ms is at least half that of 50 .. 100 ms after the kick (a
// decaying ring falls far below that, a growing or saturated one does not).
bool oscillates(Quality q, double emphasis, double current, double* frequency) {
  Vcf f = voice_filter(kRate, q, emphasis);
  constexpr std::size_t kSamples = 16800;  // 350 ms
  double prev = 0;
  double early = 0;
  double late = 0;
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t crossings = 0;
  for (std::size_t n = 0; n < kSamples; ++n) {
    const double y = f.tick(n == 0 ? 1e-7 : 0.0, kMixerConductance, current);
    const double d = y - prev;
    if (n >= 2400 && n < 4800) early += d * d;
    if (n >= kSamples - 2400) {
      late += d * d;
      if (prev < 0 && y >= 0) {
        if (crossings++ == 0) first = n;
        last = n;
      }
    }
    prev = y;
  }
  if (frequency != nullptr) {
    *frequency = crossings > 1 ? static_cast<double>(crossings - 1) * kRate /
                                     static_cast<double>(last - first)
                               : 0.0;
  }
  return late >= 0.5 * early;
}

TEST(VcfResponse, OscillatesByItselfAtTopEmphasis) {
  // The loop gain reaches 4 where R_chain = R_a R_e A'(0) / 4; the emphasis
  // pot's reverse audio taper puts that resistance at the predicted position.
  LadderParams p;
  const double r_fixed = p.output_emitter_resistance + p.trim_resistance + p.feedback_resistance;
  const double r_onset = loop_gain(0) * r_fixed / 4 - r_fixed;
  const double predicted = 1 - std::log1p(80 * r_onset / 50000) / std::log(81.0);
  for (const QualityCase& qc : kQualities) {
    for (const double current : {3e-5, 1e-4, 3e-4}) {
      const double f1 = stage_corner_hz(current);
      double lo = 0.5;
      double hi = 1.0;
      ASSERT_FALSE(oscillates(qc.quality, lo, current, nullptr));
      double top_hz = 0;
      ASSERT_TRUE(oscillates(qc.quality, hi, current, &top_hz)) << qc.name << " " << current;
      for (int i = 0; i < 7; ++i) {
        const double mid = (lo + hi) / 2;
        (oscillates(qc.quality, mid, current, nullptr) ? hi : lo) = mid;
      }
      double onset_hz = 0;
      ASSERT_TRUE(oscillates(qc.quality, hi, current, &onset_hz));
      std::printf(
          "%s: corner %.1f Hz: oscillation from emphasis %.4f (predicted %.4f) at %.1f Hz "
          "(%.4f f1); at the top %.1f Hz (%.4f f1)\n",
          qc.name, f1, hi, predicted, onset_hz, onset_hz / f1, top_hz, top_hz / f1);
      // 0.03 in pot position (the bisection resolves 0.004): at the lowest
      // corner the output coupling capacitor and the output stage's bypass
      // lead the loop's phase by about 2 degrees, so it oscillates 1 to 3 %
      // above the corner and needs about 5 % more loop gain; the pairs'
      // degeneration takes up to 1 % of the gain.
      EXPECT_NEAR(hi, predicted, 0.03) << qc.name << " " << current;
      // Just above onset the loop rings at the stage corner (within 3 %:
      // the coupling capacitors' phase); fully driven the saturated pairs
      // lower their effective transconductance and the pitch sags, but by
      // less than 10 %.
      EXPECT_NEAR(onset_hz / f1, 1.0, 0.03) << qc.name << " " << current;
      EXPECT_GT(top_hz / f1, 0.9) << qc.name << " " << current;
      EXPECT_LT(top_hz, onset_hz) << qc.name << " " << current;
    }
  }
}

TEST(VcfResponse, LargeInputsSaturateSmoothly) {
  // Input currents from 1 uA to 10 mA: the preamplifier's largest output is
  // 10 V into 33 kOhm (0.3 mA), the whole mixer at full level about 1 mA.
  // The output stage limits its current between -5.53 mA and +3.13 mA, so the
  // output can never leave about +-(1180 + 47) ohm x 5.53 mA = 6.8 V.
  constexpr double kCurrent = 1e-4;
  for (const QualityCase& qc : kQualities) {
    for (const double emphasis : {0.0, 1.0}) {
      double last_peak = 0;
      for (double amp = 1e-6; amp < 1.5e-2; amp *= std::sqrt(10.0)) {
        Vcf f = voice_filter(kRate, qc.quality, emphasis);
        double peak = 0;
        bool finite = true;
        for (std::size_t n = 0; n < 4800; ++n) {
          // 200 Hz sine, then a step of the same size for the last 10 ms.
          const double u =
              n < 4320 ? amp * std::sin(2 * kPi * 200 * static_cast<double>(n) / kRate) : amp;
          const double y = f.tick(u, kMixerConductance, kCurrent);
          finite = finite && std::isfinite(y);
          if (n >= 2400) peak = std::fmax(peak, std::fabs(y));
        }
        EXPECT_TRUE(finite) << qc.name << " " << emphasis << " " << amp;
        EXPECT_LT(peak, 6.8) << qc.name << " " << emphasis << " " << amp;
        // Emphasis 0: the level grows with the input and flattens out; never
        // falls back by more than 2 % as the input rises.
        if (emphasis == 0.0) {
          EXPECT_GT(peak, 0.98 * last_peak) << qc.name << " " << amp;
        }
        last_peak = peak;
      }
      if (emphasis == 0.0) {
        EXPECT_GT(last_peak, 4.0) << qc.name;  // driven into the limit
      }
    }
  }
}

// Economy halves its sub-steps while the emphasis loop's gain is at least 3
// and the first stage's corner lies above a quarter of the sample rate. Where
// either switches, the two forms must give nearly the same filter, so that a
// cutoff or an emphasis moving through it does not step: the gains for sines
// up to a third of the rate within 1 dB below the emphasis where the loop
// oscillates (measured at most 0.71 dB, at a third of the rate; a corner
// switch at 0.3 of the rate measured 1.4 dB there), and at the top emphasis
// the self-oscillation's pitch within 0.5 % and its level within 0.3 dB
// (measured 0.35 % and 0.1 dB).
TEST(VcfResponse, EconomySwitchesToHalfStepsWhereWholeOnesStillAgree) {
  for (const double rate : {44100.0, 48000.0}) {
    SCOPED_TRACE(rate);
    // Whether a filter halves its sub-steps at this current and emphasis.
    const auto halves = [rate](double current, double emphasis) {
      Vcf f = voice_filter(rate, Quality::Economy, emphasis);
      f.tick(0, kMixerConductance, current);
      return f.half_steps;
    };
    // The bisection of a switch between lo (whole sub-steps) and hi.
    const auto bisect = [](double lo, double hi, const auto& halves_at) {
      EXPECT_FALSE(halves_at(lo));
      EXPECT_TRUE(halves_at(hi));
      for (int i = 0; i < 50; ++i) {
        const double mid = (lo + hi) / 2;
        (halves_at(mid) ? hi : lo) = mid;
      }
      return hi;
    };
    // The corner's switch at top emphasis; the corner with the bias point's
    // effective capacitance and thermal voltage lies a little below the
    // textbook one.
    const double corner_current = std::exp(bisect(
        std::log(1e-5), std::log(1e-2), [&](double ln) { return halves(std::exp(ln), 1.0); }));
    EXPECT_NEAR(stage_corner_hz(corner_current) / (rate / 4), 1.0, 0.05);
    // The loop's switch with the corner far above.
    constexpr double kOpen = 3e-3;
    const double loop_emphasis =
        bisect(0.0, 1.0, [&](double emphasis) { return halves(kOpen, emphasis); });
    EXPECT_NEAR(loop_gain(test::emphasis_resistance(loop_emphasis)), 3.0, 0.1);
    // Both forms: half steps always and never.
    const auto pair = [rate](double emphasis) {
      std::array<Vcf, 2> f = {voice_filter(rate, Quality::Economy, emphasis),
                              voice_filter(rate, Quality::Economy, emphasis)};
      f[0].half_step_corner = 0;
      f[0].half_step_loop_gain = 0;
      f[1].half_step_corner = std::numeric_limits<double>::infinity();
      return f;
    };
    struct Point {
      double current;
      double emphasis;
    };
    const Point points[] = {{corner_current, 0.0}, {corner_current, 0.5},  {corner_current, 0.7},
                            {corner_current, 0.8}, {kOpen, loop_emphasis}, {kOpen, 0.0}};
    for (const Point& p : points) {
      for (const std::size_t period : {48, 12, 6, 4, 3}) {
        std::array<Vcf, 2> f = pair(p.emphasis);
        const double half = sine_gain(f[0], p.current, 1e-6, period);
        const double whole = sine_gain(f[1], p.current, 1e-6, period);
        EXPECT_NEAR(db(half / whole), 0, 1.0)
            << p.current << " A, emphasis " << p.emphasis << ", " << rate / period << " Hz";
      }
    }
    std::array<Vcf, 2> f = pair(1.0);
    std::array<double, 2> pitch{}, level{};
    const std::size_t n = static_cast<std::size_t>(rate * 0.4);
    for (std::size_t k = 0; k < 2; ++k) {
      double prev = 0;
      double sum = 0;
      std::size_t crossings = 0, first = 0, last = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double y = f[k].tick(i == 0 ? 1e-7 : 0.0, kMixerConductance, corner_current);
        if (i >= n / 2) {
          sum += y * y;
          if (prev < 0 && y >= 0) {
            if (crossings++ == 0) first = i;
            last = i;
          }
        }
        prev = y;
      }
      ASSERT_GT(crossings, 100u) << k;
      pitch[k] = static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
      level[k] = 10 * std::log10(sum / static_cast<double>(n - n / 2));
    }
    std::printf(
        "%.0f Hz: corner switch at %.4g A (textbook corner %.0f Hz), loop switch at "
        "emphasis %.4f; oscillation %.1f / %.1f Hz, %.2f / %.2f dB in half / whole "
        "steps\n",
        rate, corner_current, stage_corner_hz(corner_current), loop_emphasis, pitch[0], pitch[1],
        level[0], level[1]);
    EXPECT_NEAR(pitch[0] / pitch[1], 1.0, 0.005);
    EXPECT_NEAR(level[0], level[1], 0.3);
  }
}

}  // namespace
}  // namespace korvel
