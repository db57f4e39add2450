// The ladder filter's solver and bookkeeping: factor checks and swaps, the
// caches that keep the tick cheap, the economy table law, prewarping, the
// Newton step and its Jacobian, the fast-math flag and the audio-path rules.
#include "korvel-core/voice/vcf/vcf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "korvel-core/voice/common/log_economy.hpp"
#include "korvel-core/voice/common/tan_economy.hpp"
#include "korvel-core/voice/vcf/vcf_terms.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/vcf_voice_filter.hpp"

namespace korvel {
namespace {

using test::kMixerConductance;
using test::voice_filter;

constexpr double kRate = 48000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;

double sine(std::size_t n, double amp) {
  return amp * std::sin(2 * kPi * 220 * static_cast<double>(n) / kRate);
}

bool same_bits(const LadderBiasPoint& a, const LadderBiasPoint& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(VcfDeathTest, FactorsOtherThanPowersOfTwoUpToEightStop) {
  for (const std::uint64_t bad : {0, 3, 5, 16}) {
    EXPECT_DEATH(Vcf(kRate, bad), "oversampling factor " + std::to_string(bad) + ": 1, 2, 4 or 8");
  }
  Vcf f(kRate, 4);
  EXPECT_DEATH(f.set_oversampling(3), "oversampling factor 3: 1, 2, 4 or 8");
}

TEST(Vcf, EveryFactorFilters) {
  // One factor against another: the same circuit, so the same passband
  // level for a 220 Hz tone below a 2.3 kHz corner (within 1 %).
  double reference = 0;
  for (const std::uint64_t factor : {1, 2, 4, 8}) {
    Vcf f(kRate, factor);
    EXPECT_EQ(f.oversampling, factor);
    EXPECT_EQ(f.step, 1 / (kRate * static_cast<double>(factor)));
    double peak = 0;
    for (std::size_t n = 0; n < 9600; ++n) {
      const double y = f.tick(sine(n, 1e-6), kMixerConductance, 1e-4);
      if (n > 4800) peak = std::fmax(peak, std::fabs(y));
    }
    if (factor == 1) reference = peak;
    EXPECT_NEAR(peak / reference, 1.0, 0.01) << factor;
  }
}

TEST(Vcf, SwapsOnlyToThePreparedFactor) {
  Vcf f(kRate, 4);
  f.set_oversampling(2);
  const double step4 = f.step;
  struct Swap {
    std::uint64_t factor;
    std::uint64_t active;
    double step;
  };
  const Swap swaps[] = {
      {4, 4, step4},      // already active
      {8, 4, step4},      // not prepared
      {2, 2, 2 * step4},  // the prepared one
      {2, 2, 2 * step4},  // already active
      {4, 4, step4},      // back to the first
  };
  for (const Swap& s : swaps) {
    f.tick(sine(0, 1e-6), kMixerConductance, 1e-4);
    f.swap_oversampling(s.factor);
    EXPECT_EQ(f.oversampling, s.active) << s.factor;
    EXPECT_EQ(f.step, s.step) << s.factor;
    EXPECT_EQ(f.active.output_decimator.factor(), s.active) << s.factor;
  }
  // A swap clears the caches that belong to the old rate, not the state.
  f.tick(1e-5, kMixerConductance, 1e-4);
  const LadderState state = f.state;
  f.swap_oversampling(2);
  EXPECT_FALSE(f.rates_valid);
  EXPECT_FALSE(f.prewarp_valid);
  EXPECT_TRUE(std::isnan(f.last_conductance));
  EXPECT_EQ(f.state, state);
}

TEST(Vcf, SilenceStaysSilent) {
  for (const Quality q : {Quality::Precise, Quality::Standard, Quality::Economy}) {
    Vcf f = voice_filter(kRate, q, 1.0);  // even at top emphasis
    for (std::size_t n = 0; n < 1000; ++n) {
      ASSERT_EQ(f.tick(0, kMixerConductance, 1e-4), 0.0);
    }
    EXPECT_EQ(f.state, LadderState{});
  }
}

TEST(Vcf, RecomputesTheBiasPointOnlyWhenTheCurrentChanges) {
  Vcf f = voice_filter(kRate, Quality::Precise, 0);
  constexpr double kCurrent = 1e-4;
  f.tick(1e-6, kMixerConductance, kCurrent);
  f.bias_point.stage_current[0] = 1234;  // markers: survive only without recomputation
  f.prewarp = 7;
  f.tick(1e-6, kMixerConductance, kCurrent);
  EXPECT_EQ(f.bias_point.stage_current[0], 1234);
  EXPECT_EQ(f.prewarp, 7);
  // -0 and +0 are the same current.
  f.tick(1e-6, kMixerConductance, 0.0);
  f.prewarp = 7;
  f.tick(1e-6, kMixerConductance, -0.0);
  EXPECT_EQ(f.prewarp, 7);
  // One bit away is another current.
  f.tick(1e-6, kMixerConductance, kCurrent);
  f.tick(1e-6, kMixerConductance, std::nextafter(kCurrent, 1.0));
  EXPECT_TRUE(
      same_bits(f.bias_point, vcf_small_signal_entry(f.params, std::nextafter(kCurrent, 1.0), 25)));
  EXPECT_NE(f.prewarp, 7);
}

TEST(Vcf, HoldsARepeatedConductanceAfterEightyRepeats) {
  Vcf f = voice_filter(kRate, Quality::Precise, 0);
  const auto runs = [&](double conductance, int samples) {
    int count = 0;
    for (int n = 0; n < samples; ++n) {
      const std::size_t before = f.active.conductance_interpolator.stages[0].write_index;
      f.tick(1e-6, conductance, 1e-4);
      count += f.active.conductance_interpolator.stages[0].write_index != before;
    }
    return count;
  };
  EXPECT_EQ(runs(1.8e-4, 100), 81);  // the changing sample and 80 repeats
  EXPECT_EQ(runs(2.0e-4, 1), 1);     // a new value at once
  EXPECT_EQ(runs(2.0e-4, 100), 80);
}

TEST(Vcf, EconomyInterpolatesTheSharedBiasTable) {
  Vcf f = voice_filter(kRate, Quality::Economy, 0);
  ASSERT_TRUE(f.bias_table);
  const LadderBiasTable& table = *f.bias_table;
  const auto bias_at = [&](double current) {
    f.tick(1e-6, kMixerConductance, current);
    return f.bias_point;
  };
  // 2e-5 A lies at 1023 ln(2e4) / ln(1e7) = 628.56 entries.
  {
    const LadderBiasPoint e = bias_at(2e-5);
    const double o = 1023 * std::log(2e4) / std::log(1e7);
    const LadderBiasPoint& a = table[628];
    const LadderBiasPoint& b = table[629];
    const double frac =
        (e.stage_current[0] - a.stage_current[0]) / (b.stage_current[0] - a.stage_current[0]);
    EXPECT_NEAR(frac, o - 628, 1e-9);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_NEAR(e.stage_thermal_voltage[k],
                  a.stage_thermal_voltage[k] +
                      (b.stage_thermal_voltage[k] - a.stage_thermal_voltage[k]) * frac,
                  1e-18);
    }
    // Neighbouring entries are ln(1e7) / 1023 = 0.0158 apart in ln I: a
    // field proportional to I is interpolated within 0.0158^2 / 8 = 3.1e-5.
    const LadderBiasPoint exact = vcf_small_signal_entry(f.params, 2e-5, 25);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_NEAR(e.stage_current[k], exact.stage_current[k], 3.2e-5 * exact.stage_current[k]);
      EXPECT_NEAR(e.stage_degeneration[k], exact.stage_degeneration[k],
                  3.2e-5 * exact.stage_degeneration[k]);
    }
  }
  EXPECT_TRUE(same_bits(bias_at(1e-9), table[0]));
  // At the table's top end, the last entry (economy's logarithm may put 10 mA
  // an ulp inside the table).
  {
    const LadderBiasPoint top = bias_at(0.01);
    const LadderBiasPoint exact = vcf_small_signal_entry(f.params, 0.01, 25);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_NEAR(top.stage_current[k], exact.stage_current[k], 1e-12 * exact.stage_current[k]);
    }
  }
  // Outside the table, and for currents that are not positive, the exact point.
  for (const double current : {5e-10, 0.0101, 0.02, 0.0, -1e-4, kNaN, kInf}) {
    EXPECT_TRUE(same_bits(bias_at(current), vcf_small_signal_entry(f.params, current, 25)))
        << current;
  }
  // A different capacitance than the table was built for: exact points.
  f.params.capacitance = 3.3e-8;
  EXPECT_TRUE(same_bits(bias_at(2e-5), vcf_small_signal_entry(f.params, 2e-5, 25)));
}

TEST(Vcf, EconomyRefreshesItsComponentTermsWhenAComponentChanges) {
  // Economy keeps the terms that follow the components between samples; a
  // changed component must give what a filter computing them afresh gives,
  // and must change the output.
  double LadderParams::*const fields[] = {
      &LadderParams::input_coupling_capacitance,
      &LadderParams::input_resistance,
      &LadderParams::bias_resistance_a,
      &LadderParams::bias_resistance_b,
      &LadderParams::bias_capacitance,
      &LadderParams::output_coupling_capacitance,
      &LadderParams::output_load_resistance,
      &LadderParams::output_resistance,
      &LadderParams::output_emitter_resistance,
      &LadderParams::output_shunt_resistance,
      &LadderParams::output_shunt_capacitance,
      &LadderParams::feedback_coupling_capacitance,
      &LadderParams::emphasis_resistance,
      &LadderParams::trim_resistance,
      &LadderParams::trim_position,
      &LadderParams::feedback_resistance,
  };
  // With whole sub-steps (1e-4 A) and in half steps (3e-3 A at emphasis
  // 0.8), whose terms for half a sub-step follow the components too.
  for (const auto& [cutoff, emphasis] : {std::pair{1e-4, 0.6}, std::pair{3e-3, 0.8}}) {
    for (std::size_t q = 0; q < std::size(fields); ++q) {
      SCOPED_TRACE(q);
      SCOPED_TRACE(cutoff);
      Vcf f = voice_filter(kRate, Quality::Economy, emphasis);
      for (std::size_t n = 0; n < 200; ++n) f.tick(sine(n, 1e-4), kMixerConductance, cutoff);
      ASSERT_EQ(f.half_steps, cutoff > 1e-3);
      Vcf unchanged = f;
      Vcf fresh = f;
      f.params.*fields[q] *= 1.25;
      fresh.params.*fields[q] *= 1.25;
      fresh.eco_settings_valid = false;
      fresh.half_settings_valid = false;
      bool differs = false;
      for (std::size_t n = 200; n < 300; ++n) {
        const double y = f.tick(sine(n, 1e-4), kMixerConductance, cutoff);
        const double want = fresh.tick(sine(n, 1e-4), kMixerConductance, cutoff);
        ASSERT_EQ(bits_of(y), bits_of(want)) << n;
        differs = differs || y != unchanged.tick(sine(n, 1e-4), kMixerConductance, cutoff);
      }
      EXPECT_TRUE(differs);
    }
  }
}

TEST(Vcf, KeptSampleTermsAndPrewarpGiveTheBitsOfFreshOnes) {
  // The terms that follow the bias point and the prewarp are kept while
  // neither is recomputed, and tan(x) / x while x keeps its bits: a filter
  // made to recompute both every sample ticks the same bits. Held, swept
  // and above-the-limit cutoffs (x clamped there), a held and a moving
  // conductance, in economy and precise; in economy also a cutoff that
  // crosses the corner of its half steps every other sample (their terms and
  // prewarp are kept the same way).
  struct Case {
    Quality quality;
    double cutoff;  // A
    bool sweep;     // the cutoff moves on every other sample
    bool moving_conductance;
    double emphasis = 0.5;
  };
  const Case cases[] = {
      {Quality::Economy, 1e-4, false, false},       {Quality::Economy, 1e-4, false, true},
      {Quality::Economy, 1e-4, true, true},         {Quality::Economy, 0.01, true, false},
      {Quality::Precise, 0.01, true, true},         {Quality::Precise, 1e-4, false, false},
      {Quality::Economy, 5.28e-4, true, true, 0.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cutoff);
    SCOPED_TRACE(static_cast<int>(c.quality) * 100 + c.sweep * 10 + c.moving_conductance);
    Vcf kept = voice_filter(kRate, c.quality, c.emphasis);
    Vcf fresh = kept;
    bool halved = false;
    std::size_t switches = 0;
    for (std::size_t n = 0; n < 600; ++n) {
      const double cutoff = c.sweep && n % 2 == 1 ? c.cutoff * 1.01 : c.cutoff;
      const double g =
          c.moving_conductance ? kMixerConductance * (1 + 0.1 * sine(n, 1)) : kMixerConductance;
      fresh.eco_sample_valid = false;
      fresh.prewarp_x = kNaN;
      fresh.half_sample_valid = false;
      fresh.half_prewarp_x = kNaN;
      const double y = kept.tick(sine(n, 1e-4), g, cutoff);
      ASSERT_EQ(bits_of(y), bits_of(fresh.tick(sine(n, 1e-4), g, cutoff))) << n;
      switches += n > 0 && kept.half_steps != halved;
      halved = kept.half_steps;
    }
    if (c.cutoff == 5.28e-4) {
      EXPECT_EQ(switches, 599u);
    }
  }
}

TEST(VcfEconomy, ItsLogarithmAndPrewarpTangentStayWithinAFewUlp) {
  // Economy's ln (the bias table's position) and tan(x) / x (the prewarp)
  // against long-double references over their ranges: the logarithm over
  // cutoff currents from 1 pA to 10 mA, the tangent over the prewarp's x
  // up to its clamp and past it, where the cosine's own series would
  // cancel. Outside their ranges both are the library's bits.
  const auto ulps = [](double r, long double ref) {
    const double d = static_cast<double>(ref);
    return std::fabs(static_cast<double>((r - ref) / (std::nextafter(d, 1e300) - d)));
  };
  double worst_log = 0;
  for (double x = 1e-12; x < 1e-2; x *= 1.0001) {
    worst_log = std::max(worst_log, ulps(log_economy(x), std::log(static_cast<long double>(x))));
  }
  EXPECT_LE(worst_log, 1.5);
  double worst_tan = 0;
  for (int i = 1; i <= 300000; ++i) {
    const double x = 1.5 * i / 300000;
    const long double lx = x;
    worst_tan = std::max(worst_tan, ulps(tan_over_x_economy(x), std::tan(lx) / lx));
  }
  EXPECT_LE(worst_tan, 4);
  for (const double x : {1e-9, 0.785, 0.7850000000000001, 1.4}) {
    const long double lx = x;
    EXPECT_LE(ulps(tan_over_x_economy(x), std::tan(lx) / lx), 4) << x;
  }
  for (const double x : {-0.5, 1.6, 3.0, kNaN, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(bits_of(tan_over_x_economy(x)), bits_of(std::tan(x) / x)) << x;
  }
  for (const double x : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(bits_of(log_economy(x)), bits_of(std::log(x))) << x;
  }
}

TEST(Vcf, PrewarpStopsAtTheCutoffLimit) {
  // The trapezoidal rule's tan(x)/x at x = w T / 2, with w the first stage's
  // corner but at most 2 pi 16 kHz: at 48 kHz x <= 0.2618 with factor 4
  // (1.0235) and 0.5236 with factor 2 (1.1027).
  struct Case {
    Quality quality;
    double current;
    double low, high;
  };
  const Case cases[] = {
      {Quality::Precise, 0.01, 1.0234, 1.0236},
      {Quality::Precise, 1.0, 1.0234, 1.0236},
      {Quality::Economy, 0.01, 1.1026, 1.1028},
      // A 2.27 kHz corner: 1 + x^2 / 3 with x = 0.0371 and 0.0742.
      {Quality::Precise, 1e-4, 1.00045, 1.00047},
      {Quality::Economy, 1e-4, 1.00183, 1.00185},
      {Quality::Precise, 0.0, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    Vcf f = voice_filter(kRate, c.quality, 0);
    f.tick(1e-6, kMixerConductance, c.current);
    EXPECT_GE(f.prewarp, c.low) << c.current;
    EXPECT_LE(f.prewarp, c.high) << c.current;
  }
}

// The filter after a short tone and a stretch of silence, so that the last
// sub-step's input is exactly 0 and its conductance the held value.
struct SettledDrive {
  Vcf filter;
  LadderDrive drive;
};
SettledDrive settle(Quality q, double tolerance) {
  Vcf f = voice_filter(kRate, q, 0.7);
  f.newton_tolerance = tolerance;
  for (std::size_t n = 0; n < 300; ++n)
    f.tick(n < 100 ? sine(n, 1e-4) : 0.0, kMixerConductance, 1e-4);
  const double e = std::fmax(f.held_conductance[f.oversampling - 1], 0.0);
  return {f, LadderDrive{0.0, e, f.bias_point, f.prewarp, f.economy}};
}

TEST(Vcf, NewtonStepLeavesConsistentRates) {
  // The carried rates are those of the state the step ended in: corrected to
  // first order after convergence, evaluated afresh when 20 iterations did
  // not converge (a tolerance of 0 never does).
  for (const double tolerance : {1e-10, 0.0}) {
    SettledDrive s = settle(Quality::Precise, tolerance);
    LadderTanhStates tanh_states = s.filter.tanh_states;
    const LadderEval fresh =
        vcf_stage_solve(s.filter.params, s.filter.state, s.drive, nullptr, nullptr, tanh_states);
    for (std::size_t i = 0; i < kLadderStates; ++i) {
      EXPECT_NEAR(s.filter.rates[i], fresh.rates[i], 1e-7 * std::fabs(fresh.rates[i]) + 1e-9)
          << tolerance << " rate " << i;
    }
  }
  // Both end in the same place.
  const SettledDrive a = settle(Quality::Precise, 1e-10);
  const SettledDrive b = settle(Quality::Precise, 0.0);
  for (std::size_t i = 0; i < kLadderStates; ++i) {
    EXPECT_NEAR(a.filter.state[i], b.filter.state[i], 1e-9) << i;
  }
}

TEST(VcfStageSolve, JacobianMatchesFiniteDifferences) {
  LadderParams p;
  p.trim_position = test::kVoiceTrimPosition;
  p.emphasis_resistance = 3000;
  const LadderState y = {0.013, -0.02, 0.031, -0.007, 0.05, 0.2, -0.01, 0.003, -0.4};
  const bool pattern[kLadderStates][kLadderStates] = {
      {1, 0, 0, 0, 1, 1, 1, 1, 1}, {1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 1, 0, 0, 0, 0, 0, 0},
      {0, 0, 1, 1, 1, 0, 0, 0, 0}, {0, 0, 1, 1, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 1, 1, 1, 1},
      {0, 0, 0, 0, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 1, 1, 1, 1, 1},
  };
  for (const bool economy : {false, true}) {
    const LadderDrive d{2e-5, 1.8e-4, vcf_small_signal_entry(p, 1e-4, 25), 1.01, economy};
    LadderTanhStates tanh_states{};
    LadderJacobian jac;
    jac.fill(kNaN);  // marks entries the solver must leave alone
    LadderState grad;
    grad.fill(kNaN);
    const LadderEval base = vcf_stage_solve(p, y, d, &jac, &grad, tanh_states);
    for (std::size_t j = 0; j < kLadderStates; ++j) {
      constexpr double h = 1e-6;
      LadderState up = y;
      LadderState down = y;
      up[j] += h;
      down[j] -= h;
      LadderTanhStates t1 = tanh_states;
      LadderTanhStates t2 = tanh_states;
      const LadderEval eu = vcf_stage_solve(p, up, d, nullptr, nullptr, t1);
      const LadderEval ed = vcf_stage_solve(p, down, d, nullptr, nullptr, t2);
      for (std::size_t i = 0; i < kLadderStates; ++i) {
        const double fd = (eu.rates[i] - ed.rates[i]) / (2 * h);
        const double an = jac[i * kLadderStates + j];
        if (pattern[i][j]) {
          // Central differences: error near h^2 times the third derivative
          // plus rounding of the rates (up to 1e5 V/s) over 2h.
          EXPECT_NEAR(an, fd, 1e-5 * std::fabs(fd) + 1e-4) << economy << " " << i << "," << j;
        } else {
          EXPECT_TRUE(std::isnan(an)) << economy << " " << i << "," << j;
          EXPECT_EQ(fd, 0) << economy << " " << i << "," << j;
        }
      }
      const double fd_out = (eu.output - ed.output) / (2 * h);
      if (j >= 4) {
        EXPECT_NEAR(grad[j], fd_out, 1e-6 * std::fabs(fd_out) + 1e-8) << economy << " " << j;
      } else {
        EXPECT_TRUE(std::isnan(grad[j]));
        EXPECT_EQ(fd_out, 0);
      }
    }
    EXPECT_TRUE(std::isfinite(base.output));
  }
}

// (I - h J) delta = r by Gaussian elimination with partial pivoting in long
// double over all nine rows.
LadderState dense_solve(const LadderJacobian& jac, double h, const LadderState& r) {
  constexpr std::size_t n = kLadderStates;
  long double a[n][n + 1];
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      a[i][j] = (i == j ? 1.0L : 0.0L) - static_cast<long double>(h) * jac[i * n + j];
    }
    a[i][n] = r[i];
  }
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t best = c;
    for (std::size_t q = c + 1; q < n; ++q) {
      if (std::fabs(a[q][c]) > std::fabs(a[best][c])) best = q;
    }
    for (std::size_t j = 0; j <= n; ++j) std::swap(a[c][j], a[best][j]);
    for (std::size_t q = c + 1; q < n; ++q) {
      const long double f = a[q][c] / a[c][c];
      for (std::size_t j = c; j <= n; ++j) a[q][j] -= f * a[c][j];
    }
  }
  LadderState x{};
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t c = n - 1 - k;
    long double v = a[c][n];
    for (std::size_t j = c + 1; j < n; ++j) v -= a[c][j] * x[j];
    x[c] = static_cast<double>(v / a[c][c]);
  }
  return x;
}

TEST(VcfEconomy, StructuredNewtonStepSolvesTheFullJacobiansSystem) {
  // Economy's stage equations give stage_solve's economy rates and output
  // bit for bit and its Jacobian entries by their structure; the structured
  // correction solves the full 9x9 system and corrects the rates and output
  // to first order (against a long-double dense solve). Cases span the
  // emphasis, the tail current (c0 h g0 r_a up to thousands), the input
  // conductance, the output stage inside and outside its table, and large
  // corrections.
  struct Case {
    double emphasis;     // pot resistance, ohm
    double current;      // tail current, A
    double conductance;  // S
    LadderState y;
    double r_scale;  // V
  };
  const LadderState calm = {0.013, -0.02, 0.031, -0.007, 0.05, 0.2, -0.01, 0.003, -0.4};
  const LadderState driven = {0.21, -0.35, 0.18, -0.52, -0.7, 1.1, -0.05, 0.02, 1.9};
  const LadderState outside = {0.002, 0.001, -0.003, 0.004, 1.4, -0.3, 0.08, -0.01, 0.5};
  const Case cases[] = {
      {50000, 1e-4, 1.8e-4, calm, 1e-4},  {3000, 1e-4, 1.8e-4, calm, 1e-3},
      {300, 5e-3, 1.8e-4, driven, 1e-2},  {3000, 1e-6, 0.0, calm, 1e-5},
      {1000, 2e-3, 1e-3, driven, 0.3},    {20000, 3e-5, 5e-5, outside, 1e-3},
      {300, 1e-2, 1.8e-4, outside, 1e-1},
  };
  const double h = 1 / (2 * 2 * 48000.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.emphasis);
    SCOPED_TRACE(c.current);
    LadderParams p;
    p.trim_position = test::kVoiceTrimPosition;
    p.emphasis_resistance = c.emphasis;
    const LadderBiasPoint bias = vcf_small_signal_entry(p, c.current, 25);
    const double u = 3e-5;
    const LadderDrive d{u, c.conductance, bias, 1.05, true};
    LadderTanhStates tanh_states{};
    LadderJacobian jac{};
    LadderState grad{};
    const LadderEval full = vcf_stage_solve(p, c.y, d, &jac, &grad, tanh_states);

    EcoTerms<double> t{};
    eco_terms(t, p, bias, 1.05, c.conductance, h);
    t.u = u;
    EcoEval<double> ev{};
    eco_eval<double, ScalarEcoOps>(t, c.y, ev);
    for (std::size_t i = 0; i < kLadderStates; ++i) EXPECT_EQ(ev.rates[i], full.rates[i]) << i;
    EXPECT_EQ(ev.output, full.output);
    const EcoJacobian<double>& J = ev.jacobian;
    const auto at = [&](std::size_t i, std::size_t j) { return jac[i * kLadderStates + j]; };
    EXPECT_EQ(J.j00, at(0, 0));
    EXPECT_EQ(J.j10, at(1, 0));
    EXPECT_EQ(J.j11, at(1, 1));
    EXPECT_EQ(J.j21, at(2, 1));
    EXPECT_EQ(J.j22, at(2, 2));
    EXPECT_EQ(J.j32, at(3, 2));
    EXPECT_EQ(J.j32, at(4, 2));
    EXPECT_EQ(J.j33, at(3, 3));
    EXPECT_EQ(J.j33, at(4, 3));
    EXPECT_EQ(J.j34, at(3, 4));
    EXPECT_EQ(J.j44, at(4, 4));

    LadderState r;
    for (std::size_t i = 0; i < kLadderStates; ++i) {
      r[i] = c.r_scale * std::sin(1.7 * static_cast<double>(i) + 0.3);
    }
    EcoCorrection<double> got{};
    eco_correct(t, ev, r, got);
    const LadderState want = dense_solve(jac, h, r);
    double scale = 0;
    for (const double v : want) scale = std::fmax(scale, std::fabs(v));
    for (std::size_t i = 0; i < kLadderStates; ++i) {
      EXPECT_NEAR(got.delta[i], want[i], 1e-11 * scale) << "delta " << i;
    }
    // rates - J delta and output - grad . delta with the dense delta.
    for (std::size_t i = 0; i < kLadderStates; ++i) {
      double jd = 0;
      double row = 0;  // the magnitudes the correction sums
      for (std::size_t j = 0; j < kLadderStates; ++j) {
        jd += at(i, j) * want[j];
        row += std::fabs(at(i, j)) * scale;
      }
      EXPECT_NEAR(got.rates[i], full.rates[i] - jd, 1e-10 * (row + std::fabs(full.rates[i])))
          << "rate " << i;
    }
    double gd = 0;
    double gscale = 0;
    for (std::size_t j = 0; j < kLadderStates; ++j) {
      gd += grad[j] * want[j];
      gscale += std::fabs(grad[j]) * scale;
    }
    EXPECT_NEAR(got.output, full.output - gd, 1e-10 * (gscale + std::fabs(full.output)));
  }
}

TEST(TanhSeries, IsTheLinearisedPairWithTheFastExponential) {
  struct Case {
    double a, b, c;
  };
  const Case cases[] = {{1, 0, 2}, {-1, 0, 2}, {0.01, 0.3, 0.7}, {3, 0.5, 0.05}, {50, 0, 1}};
  for (const Case& c : cases) {
    const double x = c.a / (c.b + c.c);
    const double t = std::tanh(x);
    for (const bool flag : {false, true}) {
      FastMathScope scope(flag);
      const TanhPairSolution s = tanh_series(c.a, c.b, c.c);
      EXPECT_NEAR(s.t, t, 4e-16) << c.a;
      EXPECT_NEAR(s.dt_da, (1 - t * t) / (c.b + c.c), 4e-15) << c.a;
      // The same numbers whatever the thread's flag.
      FastMathScope other(!flag);
      const TanhPairSolution again = tanh_series(c.a, c.b, c.c);
      EXPECT_EQ(again.t, s.t);
    }
  }
  const double t = tanh_series(1, 0, 2).t;
  EXPECT_EQ(t, 1 - 2 / (fast_exp(1.0) + 1));
}

TEST(Vcf, TickRunsWithItsOwnFastMathFlagAndRestoresTheCallers) {
  for (const Quality q : {Quality::Precise, Quality::Standard, Quality::Economy}) {
    double outputs[2][200];
    for (const bool caller : {false, true}) {
      Vcf f = voice_filter(kRate, q, 0.5);
      FastMathScope scope(caller);
      for (std::size_t n = 0; n < 200; ++n) {
        outputs[caller][n] = f.tick(sine(n, 1e-4), kMixerConductance, 1e-4 + 1e-8 * n);
        ASSERT_EQ(*fast_math_flag(), caller);
      }
    }
    EXPECT_EQ(std::memcmp(outputs[0], outputs[1], sizeof outputs[0]), 0) << static_cast<int>(q);
  }
}

TEST(Vcf, AudioPathAllocatesNothing) {
  Vcf f = voice_filter(kRate, Quality::Precise, 0.8);
  const test::AllocationCounter counter;
  for (std::size_t n = 0; n < 2000; ++n) {
    f.apply_quality(n / 500 % 2 ? Quality::Economy : Quality::Standard);
    f.tick(sine(n, 1e-4), kMixerConductance, 1e-5 * (1 + n % 7));
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(Vcf, CopiesShareTheBiasTableAndNothingElse) {
  Vcf a = voice_filter(kRate, Quality::Economy, 0);
  a.tick(1e-5, kMixerConductance, 1e-4);
  Vcf b = a;
  EXPECT_EQ(b.bias_table, a.bias_table);
  const LadderState before = a.state;
  for (std::size_t n = 0; n < 100; ++n) b.tick(sine(n, 1e-4), kMixerConductance, 1e-4);
  EXPECT_EQ(a.state, before);
  EXPECT_NE(b.state, before);
}

TEST(Vcf, OutOfRangeControlsGiveFiniteOutput) {
  // Run under the address sanitizer: no control value may reach a table
  // index outside its table.
  for (const Quality q : {Quality::Precise, Quality::Economy}) {
    for (const double current : {kNaN, -1.0, 0.0, 1e-12, 0.05, 1e300, kInf}) {
      for (const double conductance : {kMixerConductance, kNaN, -1.0, 0.0}) {
        Vcf f = voice_filter(kRate, q, 0.5);
        bool finite = true;
        for (std::size_t n = 0; n < 200; ++n) {
          finite = finite && std::isfinite(f.tick(sine(n, 1e-4), conductance, current));
        }
        EXPECT_TRUE(finite) << static_cast<int>(q) << " " << current << " " << conductance;
      }
    }
  }
}

}  // namespace
}  // namespace korvel
