#include "korvel-core/voice/vco/vco.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <iostream>
#include <limits>
#include <numbers>
#include <vector>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/base/text.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/signal.hpp"
#include "tests/support/vco_harness.hpp"

namespace korvel {
namespace {

constexpr double kFs = 48000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kC = Vco::c_timing + Vco::c_stray;  // F

// The saw output for a capacitor voltage.
double saw_of(double v_cap) {
  return Vco::saw_out_gain * (Vco::saw_gain * v_cap + Vco::saw_offset);
}

// ---------------------------------------------------------------------------
// Triangle curve

TEST(TriangleShape, KeepsTheGivenRowsSlopesAndMinimum) {
  const std::pair<int, double> rows[] = {
      {0, 2.090265},    {100, 1.192257},  {200, 0.293771},  {300, -0.604954},
      {400, -1.503742}, {430, -1.773367}, {450, -1.952614}, {456, -1.985863},
      {460, -1.976304}, {470, -1.913131}, {480, -1.835299}, {500, -1.668029},
      {600, -0.785408}, {700, 0.113679},  {800, 1.017417},  {890, 1.832766}};
  for (const auto& [k, w] : rows) EXPECT_EQ(triangle_shape[k], w) << "row " << k;

  const auto& w = triangle_shape;
  for (std::size_t k = 1; k < w.size(); ++k) {
    if (k <= 456) {
      EXPECT_LT(w[k], w[k - 1]) << k;
    } else {
      EXPECT_GT(w[k], w[k - 1]) << k;
    }
  }
  // Slopes per volt (rows are 0.01 V apart): -0.8976 at the low end, 0.9066
  // approached at the high end, about 0.83 at S = 0.3 V (row 490). The rows
  // are printed to 1e-9 V, so a one-row slope is good to 2e-7.
  EXPECT_NEAR((w[1] - w[0]) / 0.01, -0.8976, 2e-3);
  EXPECT_NEAR((w[890] - w[889]) / 0.01, 0.9066, 2e-3);
  EXPECT_NEAR((w[491] - w[489]) / 0.02, 0.83, 0.02);
  // From S = -0.3 V on the curve bends one way only (a vertex, no ripple):
  // second differences are not negative beyond the rows' rounding.
  for (std::size_t k = 431; k < w.size() - 1; ++k) {
    EXPECT_GE(w[k + 1] - 2 * w[k] + w[k - 1], -2e-9) << k;
  }
}

TEST(CubicTerms, TablesOfTermsReadAsCatmullRomBitForBit) {
  // Every interval of the triangle shape and of both columns of an economy
  // oscillator's converter table, at fractions from the ends to inside.
  Vco v(kFs, 1);
  v.set_oversampling(1);
  ASSERT_TRUE(v.expo_terms);
  ASSERT_EQ(v.expo_terms->table, v.expo_table.get());
  EXPECT_EQ(expo_table_terms(v.expo_table), v.expo_terms);  // built once per table
  const double fractions[] = {0,   4.9e-324,           1e-12,     0.125, 1.0 / 3,
                              0.5, 0.7071067811865476, 1 - 1e-16, 1};
  const auto expect_column = [&](const char* what, const auto& w,
                                 const std::vector<CubicTerms>& terms, std::size_t last) {
    for (std::size_t k = 1; k <= last; ++k) {
      for (const double f : fractions) {
        const double expected = catmull_rom(w[k - 1], w[k], w[k + 1], w[k + 2], f);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(cubic_at(terms[k], f)),
                  std::bit_cast<std::uint64_t>(expected))
            << what << ", row " << k << ", f " << f;
      }
    }
  };
  const std::vector<CubicTerms> triangle(triangle_shape_terms.begin(), triangle_shape_terms.end());
  expect_column("triangle", triangle_shape, triangle, 888);
  expect_column("main", v.expo_table->main, v.expo_terms->main, kExpoTablePoints - 3);
  expect_column("offset", v.expo_table->offset, v.expo_terms->offset, kExpoTablePoints - 3);
}

TEST(TriangleShape, ReadsRowsExactlyAndHoldsBeyondTheInnerRows) {
  const auto& w = triangle_shape;
  for (const int k : {1, 100, 456, 700, 888}) {
    EXPECT_NEAR(triangle_shape_at(-4.6 + 0.01 * k), w[k], 1e-12) << k;
  }
  EXPECT_EQ(triangle_shape_at(-4.6), w[1]);
  EXPECT_EQ(triangle_shape_at(-9), w[1]);
  EXPECT_EQ(triangle_shape_at(kNaN), w[1]);
  EXPECT_NEAR(triangle_shape_at(4.3), w[889], 1e-15);
  EXPECT_NEAR(triangle_shape_at(20), w[889], 1e-15);
  // Halfway between two rows on a straight stretch, their mean.
  EXPECT_NEAR(triangle_shape_at(2.405), (w[700] + w[701]) / 2, 1e-6);
}

// ---------------------------------------------------------------------------
// Construction and oversampling states

TEST(Vco, BuildsTheRequestedFactorAtRest) {
  const std::pair<std::uint64_t, std::uint64_t> factors[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2},
                                                             {4, 4}, {7, 4}, {8, 8}, {1000, 8}};
  for (const auto& [requested, factor] : factors) {
    const Vco v(kFs, requested);
    EXPECT_EQ(v.factor, factor) << requested;
    EXPECT_EQ(v.alt_factor, factor) << requested;
    EXPECT_EQ(v.decimators[0].factor(), factor) << requested;
    EXPECT_EQ(v.dt, 1 / (kFs * static_cast<double>(factor))) << requested;
  }
  const Vco v(kFs, 4);
  EXPECT_EQ(v.v_cap, Vco::v_top);
  EXPECT_FALSE(v.pulse_is_low);
  EXPECT_FALSE(v.reset_timer || v.pulse_high_timer || v.pulse_low_timer || v.guess);
  EXPECT_EQ(v.expo_slots[0].state, kExpoSlotEmpty);
  EXPECT_EQ(v.expo_slots[1].state, kExpoSlotEmpty);
  EXPECT_FALSE(v.expo_table);
  EXPECT_FALSE(v.use_table);
  EXPECT_EQ(v.saw_now + v.saw_next + v.triangle_now + v.triangle_next + v.pulse_now + v.pulse_next,
            0);
}

TEST(Vco, SwapsOnlyToThePreparedFactor) {
  Vco v(kFs, 4);
  v.set_oversampling(1);
  ASSERT_TRUE(v.expo_table);
  EXPECT_EQ(v.factor, 4u);
  EXPECT_EQ(v.alt_factor, 1u);
  for (int n = 0; n < 100; ++n) v.tick(4e-4, 0);
  const double v_cap = v.v_cap;
  const double dt = v.dt;
  v.swap_oversampling(4);  // the active factor
  v.swap_oversampling(2);  // not prepared
  EXPECT_EQ(v.factor, 4u);
  EXPECT_EQ(v.dt, dt);
  EXPECT_NE(v.saw_now, 0);

  v.swap_oversampling(1);
  EXPECT_EQ(v.factor, 1u);
  EXPECT_EQ(v.alt_factor, 4u);
  EXPECT_EQ(v.dt, dt * 4);
  EXPECT_EQ(v.decimators[0].factor(), 1u);
  EXPECT_EQ(v.alt_decimators[0].factor(), 4u);
  EXPECT_EQ(v.saw_now + v.saw_next + v.triangle_now + v.triangle_next + v.pulse_now + v.pulse_next,
            0);
  EXPECT_EQ(v.v_cap, v_cap);  // the capacitor carries on
  v.swap_oversampling(4);
  EXPECT_EQ(v.factor, 4u);
  EXPECT_EQ(v.dt, dt);
  for (const HalfbandStage& s : v.decimators[1].stages) {
    for (const double x : s.delay) EXPECT_EQ(x, 0);
  }
}

TEST(VcoDeathTest, RejectsOversamplingFactorsOtherThanOneTwoFourOrEight) {
  for (const std::uint64_t n : {3, 16}) {
    Vco v(kFs, 4);
    EXPECT_DEATH(v.set_oversampling(n), format("oversampling factor {}: 1, 2, 4 or 8", n));
  }
}

TEST(Vco, RenderingAllocatesNothing) {
  Vco v(kFs, 4);
  v.set_oversampling(1);
  test::AllocationCounter counter;
  for (int n = 0; n < 2000; ++n) v.tick(4e-4 + 1e-7 * n, n % 3 ? 0 : -1.5);
  v.swap_oversampling(1);
  v.use_table = true;
  for (int n = 0; n < 2000; ++n) v.tick(4e-4 + 1e-7 * n, 0);
  EXPECT_EQ(counter.count(), 0u);
}

// ---------------------------------------------------------------------------
// The core's period: ramp, comparator delay, recharge and hold

// A capacitor C discharged by I0 and a conductance g falls from V0 to V1 in
// (C/g) ln((V0 + I0/g) / (V1 + I0/g)) seconds; its speed at V is (I0 + g V)/C.
struct Ramp {
  double i0;  // A
  double g;   // S
  double a() const { return i0 / g; }
  double time(double from, double to) const { return kC / g * std::log((from + a()) / (to + a())); }
  double speed(double v) const { return (i0 + g * v) / kC; }
  double after(double from, double t) const { return (from + a()) * std::exp(-g * t / kC) - a(); }
};

TEST(VcoCore, PeriodIsRampDelayAndHold) {
  // The comparator delay follows the log ramp speed at the low threshold:
  // 8.581449 us up to ln 4.4359, 1.532251 us from ln 9.70195, linear in
  // between. Each case sets the speed at the threshold through the current,
  // with an output conductance that makes the ramp head for 68 V below 0
  // (as the converter's collector does).
  struct Case {
    double lambda;  // ln(V/s)
    double delay;   // s
  };
  const Case cases[] = {
      {4.0, 8.581449e-6},
      {4.4359, 8.581449e-6},
      {(5.18819 + 5.94048) / 2, (6.858305e-6 + 5.389057e-6) / 2},
      {8.0, 3.246414e-6 + (2.51342e-6 - 3.246414e-6) * (8.0 - 7.44507) / (8.19736 - 7.44507)},
      {9.70195, 1.532251e-6},
      {11.0, 1.532251e-6},
  };
  for (const Case& c : cases) {
    constexpr double kHeadroom = 68;  // V
    const double speed = std::exp(c.lambda);
    const double i0 = speed * kC / (1 + Vco::v_low / kHeadroom);
    const Ramp ramp{i0, i0 / kHeadroom};
    ASSERT_NEAR(std::log(ramp.speed(Vco::v_low)), c.lambda, 1e-12);

    // First reset: down from the top to the threshold, then the delay.
    const double first = ramp.time(Vco::v_top, Vco::v_low) + c.delay;
    // Every period after: the delay's overshoot below the threshold, a
    // recharge to the top less the ramp lost meanwhile, the hold, the ramp.
    const double bottom = ramp.after(Vco::v_low, c.delay);
    const double restart = Vco::v_top - ramp.speed(bottom) * Vco::t_reset_ramp;
    const double period = Vco::t_hold + ramp.time(restart, Vco::v_low) + c.delay;

    for (const std::uint64_t factor : {1, 4}) {
      Vco v(kFs, factor);
      std::vector<double> resets;
      std::uint64_t count = 0;
      const std::size_t samples = static_cast<std::size_t>((first + 2.5 * period) * kFs) + 2;
      for (std::size_t n = 0; n < samples; ++n) {
        v.core_step(i0 + Vco::i_leak, ramp.g, 0);
        if (v.reset_count != count) {
          count = v.reset_count;
          resets.push_back(v.last_reset_time);
        }
      }
      ASSERT_GE(resets.size(), 3u) << c.lambda;
      // Reset times count from the start one sub-step late, with the emitted
      // samples.
      const double lag = 1.0 / static_cast<double>(factor);
      EXPECT_NEAR((resets[0] + lag) / kFs, first, 1e-10) << "lambda " << c.lambda;
      EXPECT_NEAR((resets[1] - resets[0]) / kFs, period, 1e-10) << "lambda " << c.lambda;
      EXPECT_NEAR((resets[2] - resets[1]) / kFs, period, 1e-10) << "lambda " << c.lambda;
    }
  }
}

// The emitted samples of two consecutive sub-steps at factor 1 with the
// capacitor set up by hand: a jump of height J at a fraction 1 - d of the
// first sub-step adds J d^2/2 to the first sample (taken before the jump)
// and takes J (1 - d)^2 / 2 from the second; a reset glitch of area A adds
// (A/dt) d and (A/dt)(1 - d).
struct Jump {
  double height;
  double d;
  double first() const { return height * d * d / 2; }
  double second() const { return -height * (1 - d) * (1 - d) / 2; }
};

TEST(VcoCore, CorrectsEachJumpAtItsTimeWithinTheSubstep) {
  const double dt = 1 / kFs;
  const auto s_of = [](double v_cap) { return Vco::saw_gain * v_cap + Vco::saw_offset; };
  {
    // A reset due halfway through the sub-step, the pulse low: the capacitor
    // (no current, so it stands still) jumps to v_top, and the pulse goes
    // high 2.74 us after the reset.
    Vco v(kFs, 1);
    const double v0 = -3.98;
    v.v_cap = v0;
    v.reset_timer = dt / 2;
    v.pulse_is_low = true;
    v.saw_now = saw_of(v0);
    v.triangle_now = triangle_shape_at(s_of(v0));
    v.pulse_now = Vco::pulse_low;
    const VcoOutput a = v.core_step(Vco::i_leak, 1e-12, 0);
    const VcoOutput b = v.core_step(Vco::i_leak, 1e-12, 0);

    const Jump saw{saw_of(Vco::v_top) - saw_of(v0), 0.5};
    const double saw_area = Vco::saw_impulse * Vco::saw_out_gain / dt;
    EXPECT_NEAR(a.saw, saw_of(v0) + saw.first() + saw_area * 0.5, 1e-9);
    EXPECT_NEAR(b.saw, saw_of(Vco::v_top) + saw.second() + saw_area * 0.5, 1e-9);

    const Jump tri{triangle_shape_at(s_of(Vco::v_top)) - triangle_shape_at(s_of(v0)), 0.5};
    const double tri_area = Vco::triangle_impulse / dt;
    EXPECT_NEAR(a.triangle, triangle_shape_at(s_of(v0)) + tri.first() + tri_area * 0.5, 1e-9);
    EXPECT_NEAR(b.triangle, triangle_shape_at(s_of(Vco::v_top)) + tri.second() + tri_area * 0.5,
                1e-9);

    const Jump pulse{Vco::pulse_high - Vco::pulse_low, 1 - (dt / 2 + 2.74e-6) / dt};
    EXPECT_NEAR(a.pulse, Vco::pulse_low + pulse.first(), 1e-9);
    EXPECT_NEAR(b.pulse, Vco::pulse_high + pulse.second(), 1e-9);
    EXPECT_EQ(v.reset_count, 1u);
    EXPECT_NEAR(v.last_reset_time, -0.5, 1e-12);  // one sub-step late: at 0.5 - 1
  }
  {
    // The ramp (100 V/s, heading for -68 V) reaches the square's comparator
    // level a quarter into the sub-step; the pulse goes low 3.75 us later.
    Vco v(kFs, 1);
    const double v_pw =
        (Vco::pw_offset - Vco::saw_offset) / Vco::saw_gain - Vco::pw_comparator_offset;
    ASSERT_NEAR(v_pw, -1.94483, 1e-5);
    const double i0 = 100 * kC;
    const Ramp ramp{i0, i0 / 68};
    v.v_cap = (v_pw + ramp.a()) * std::exp(ramp.g * (dt / 4) / kC) - ramp.a();
    const VcoOutput a = v.core_step(i0 + Vco::i_leak, ramp.g, 0);
    const VcoOutput b = v.core_step(i0 + Vco::i_leak, ramp.g, 0);
    const Jump pulse{Vco::pulse_low - Vco::pulse_high, 1 - (dt / 4 + 3.75e-6) / dt};
    EXPECT_NEAR(a.pulse, Vco::pulse_high + pulse.first(), 1e-9);
    EXPECT_NEAR(b.pulse, Vco::pulse_low + pulse.second(), 1e-9);
  }
}

TEST(VcoCore, ConductanceAtOrBelowZeroStillRamps) {
  // The core never takes the log of a non-positive number: a conductance of
  // 0, below 0 or NaN is raised to a tiny positive one and the capacitor
  // ramps at I0/C, straight. At 2.2 uA that is 220 V/s: from the top to the
  // threshold and the (longest) delay, 18.2 ms per period.
  const double i0 = 2.2e-6;
  const double period = Vco::t_hold + (Vco::v_top - Vco::v_low) * kC / i0 - Vco::t_reset_ramp +
                        6.5e-6;  // about: the delay at ln 220
  for (const double g : {0.0, -1e-9, -1.0, kNaN}) {
    for (const std::uint64_t factor : {1, 4}) {
      Vco v(kFs, factor);
      bool finite = true;
      for (int n = 0; n < 24000; ++n) {
        const VcoOutput y = v.core_step(i0 + Vco::i_leak, g, 0);
        finite =
            finite && std::isfinite(y.saw) && std::isfinite(y.triangle) && std::isfinite(y.pulse);
      }
      EXPECT_TRUE(finite) << "g " << g;
      EXPECT_NEAR(static_cast<double>(v.reset_count), 0.5 / period, 1) << "g " << g;
      // A real conductance afterwards finds the core running.
      for (int n = 0; n < 24000; ++n) v.core_step(i0 + Vco::i_leak, i0 / 68, 0);
      EXPECT_GE(v.reset_count, 2 * static_cast<std::uint64_t>(0.5 / period)) << "g " << g;
    }
  }
}

// ---------------------------------------------------------------------------
// Waveforms at a low pitch

// Times (in samples, interpolated) where x crosses `level` going down or up.
std::vector<double> crossings(const std::vector<double>& x, double level, bool downward) {
  std::vector<double> t;
  for (std::size_t n = 1; n < x.size(); ++n) {
    const double a = x[n - 1] - level;
    const double b = x[n] - level;
    if (downward ? (a > 0 && b <= 0) : (a < 0 && b >= 0)) {
      t.push_back(static_cast<double>(n - 1) + a / (a - b));
    }
  }
  return t;
}

double at(const std::vector<double>& x, double t) {
  const auto n = static_cast<std::size_t>(t);
  return x[n] + (x[n + 1] - x[n]) * (t - static_cast<double>(n));
}

struct LowPitch : ::testing::TestWithParam<std::uint64_t> {
  // A 55 Hz oscillator at the parameter's factor: about 2.2 uA out of the
  // converter (ramp speed 220 V/s, 872 samples per period at 48 kHz).
  LowPitch() : v(kFs, 4) {
    v.set_oversampling(1);
    const std::uint64_t factor = GetParam();
    v.swap_oversampling(factor);
    v.use_table = factor == 1;
    const ExpoParams& p = v.params;
    const double x = expo_invert(p, 25, 2.2e-6);
    input = (expo_table_coordinate(p, 25, 0) - x) / p.r_tempco;
    const double main = expo_solve(p, input, kExpoMainCollector, 25, std::nullopt).ic_out;
    const double offset = expo_solve(p, input, kExpoOffsetCollector, 25, main).ic_out;
    ramp = Ramp{main - Vco::i_leak, (main - offset) / 4};
  }

  std::vector<VcoOutput> run(double pulse_width) {
    const Quality q = GetParam() == 1 ? Quality::Economy : Quality::Precise;
    test::render(v, input, 4800, q, pulse_width);  // a few periods to settle
    return test::render(v, input, 48000, q, pulse_width);
  }

  Vco v;
  double input;  // A
  Ramp ramp;
};

TEST_P(LowPitch, SawRampsAtTheCapacitorsSpeedBetweenItsLevels) {
  const std::vector<double> saw = test::saws(run(0));
  // Mid-ramp the saw falls at the capacitor's speed times the buffer's
  // gains. Checked where it passes 0 V, by a central difference over 4
  // samples against the speed at the capacitor voltage of their centre (the
  // ramp curves by 7e-5 per sample); the decimators pass a slope within 3e-5.
  const auto speed_at = [&](double saw_volts) {
    const double v_cap = (saw_volts / Vco::saw_out_gain - Vco::saw_offset) / Vco::saw_gain;
    return ramp.speed(v_cap) * Vco::saw_gain * Vco::saw_out_gain;  // V/s
  };
  const std::vector<double> zeros = crossings(saw, 0, true);
  ASSERT_GE(zeros.size(), 50u);
  for (const double t : zeros) {
    const auto n = static_cast<std::size_t>(t);
    const double centre = (saw[n - 1] + saw[n + 3]) / 2;
    EXPECT_NEAR((saw[n - 1] - saw[n + 3]) / 4 * kFs / speed_at(centre), 1, 1e-4) << t;
  }
  if (GetParam() == 1) {
    // Factor 1 leaves the levels unfiltered: the top is the reset level
    // (v_top, less 0.07 mV lost in the recharge) and the bottom the low
    // threshold (v_low, overshot by 1.5 mV in the comparator delay). Samples
    // every 1/48000 s meet each within two samples' fall (4.8 mV each).
    const double per_sample = speed_at(0) / kFs;
    double top = -1e9;
    double bottom = 1e9;
    for (const double y : saw) {
      top = std::fmax(top, y);
      bottom = std::fmin(bottom, y);
    }
    EXPECT_LE(top, saw_of(Vco::v_top));
    EXPECT_NEAR(top, saw_of(Vco::v_top), 2 * per_sample);
    EXPECT_NEAR(bottom, saw_of(Vco::v_low), 2 * per_sample);
  }
}

TEST_P(LowPitch, TriangleIsTheSawThroughTheShapingCurve) {
  const std::vector<VcoOutput> out = run(0);
  const std::vector<double> saw = test::saws(out);
  std::vector<double> tri(out.size());
  for (std::size_t n = 0; n < out.size(); ++n) tri[n] = out[n].triangle;
  // Where the buffered saw passes a given row's voltage, the triangle has
  // that row's value: falling with the saw down to the vertex at S = -0.04 V,
  // rising after it. Interpolating two nearly straight signals between
  // samples: within 2e-4 V.
  const std::pair<double, double> rows[] = {{3.4, 1.017417},  {2.4, 0.113679},   {1.4, -0.785408},
                                            {0.4, -1.668029}, {-0.6, -1.503742}, {-1.6, -0.604954},
                                            {-2.6, 0.293771}, {-3.6, 1.192257}};
  for (const auto& [s, w] : rows) {
    const std::vector<double> t = crossings(saw, Vco::saw_out_gain * s, true);
    ASSERT_GE(t.size(), 50u) << s;
    for (const double when : t) EXPECT_NEAR(at(tri, when), w, 2e-4) << "S = " << s;
  }
  double lowest = 1e9;
  for (const double y : tri) lowest = std::fmin(lowest, y);
  EXPECT_NEAR(lowest, -1.985863, 2e-4);
}

TEST_P(LowPitch, PulseWidthsFollowTheComparatorLevelsAndDelays) {
  // The pulse is high from 2.74 us after a reset until 3.75 us after the
  // buffered saw falls through the comparator level, whose capacitor-side
  // values are -1.94483, -1.20884 and -0.71818 V for widths 0, -1.5 and
  // -2.5. Its mean over whole periods is pulse_low times the low share.
  struct Case {
    double width;  // V
    double v_pw;   // V
  };
  for (const Case c : {Case{0, -1.94483}, Case{-1.5, -1.20884}, Case{-2.5, -0.71818}}) {
    const std::vector<VcoOutput> out = run(c.width);
    const std::vector<double> saw = test::saws(out);
    // Resets: the saw's upward jumps through the middle of its range.
    const std::vector<double> resets =
        crossings(saw, (saw_of(Vco::v_top) + saw_of(Vco::v_low)) / 2, false);
    const std::vector<double> falls = crossings(saw, saw_of(c.v_pw), true);
    ASSERT_GE(resets.size(), 40u);
    double high = 0;
    std::size_t f = 0;
    for (std::size_t r = 0; r + 1 < resets.size(); ++r) {
      while (f < falls.size() && falls[f] < resets[r]) ++f;
      ASSERT_LT(f, falls.size());
      high += falls[f] - resets[r] + (Vco::t_pulse_low_delay - Vco::t_pulse_high_delay) * kFs;
    }
    const double span = resets.back() - resets.front();
    double sum = 0;
    for (auto n = static_cast<std::size_t>(std::ceil(resets.front()));
         n < static_cast<std::size_t>(resets.back()); ++n) {
      sum += out[n].pulse;
    }
    // Edge times are good to a tenth of a sample, the mean to a sample's
    // share: 2e-4 of the period.
    EXPECT_NEAR(1 - sum / (Vco::pulse_low * span), high / span, 2e-4) << "width " << c.width;
    // Levels: 0 V high, -4.2954 V low (the decimators ripple by 1.5e-5).
    double lowest = 0;
    double highest = -9;
    for (const VcoOutput& y : out) {
      lowest = std::fmin(lowest, y.pulse);
      highest = std::fmax(highest, y.pulse);
    }
    if (GetParam() == 1) {
      EXPECT_EQ(lowest, Vco::pulse_low);
      EXPECT_EQ(highest, Vco::pulse_high);
    }
    // 30 samples from an edge the decimators have settled.
    EXPECT_NEAR(out[static_cast<std::size_t>(resets[5] + 30)].pulse, 0, 1e-4);
    EXPECT_NEAR(out[static_cast<std::size_t>(resets[6] - 30)].pulse, Vco::pulse_low, 1e-4);
  }
}

INSTANTIATE_TEST_SUITE_P(Factors, LowPitch, ::testing::Values(1, 4),
                         [](const auto& info) { return format("factor{}", info.param); });

// ---------------------------------------------------------------------------
// Band-limiting

// x under a Blackman-Harris window (sidelobes -92 dB).
std::vector<double> windowed(const std::vector<double>& x) {
  const double pi = std::numbers::pi;
  const double n1 = static_cast<double>(x.size() - 1);
  std::vector<double> y(x.size());
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double u = 2 * pi * static_cast<double>(n) / n1;
    y[n] = x[n] * (0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(2 * u) -
                   0.01168 * std::cos(3 * u));
  }
  return y;
}

// Magnitude of the component at f (Hz) of a windowed signal.
double level_at(const std::vector<double>& y, double f) {
  const std::complex<double> turn = std::polar(1.0, -2 * std::numbers::pi * f / kFs);
  std::complex<double> phase = 1;
  std::complex<double> sum = 0;
  for (std::size_t n = 0; n < y.size(); ++n) {
    sum += y[n] * phase;
    phase *= turn;
    if (n % 1024 == 0) phase /= std::abs(phase);
  }
  return std::abs(sum);
}

TEST(VcoBandLimit, AliasesOfAFiveKilohertzSaw) {
  // A 5 kHz saw sampled plainly at 48 kHz folds its 5th harmonic (1/5, -14
  // dB) to 23 kHz and its 6th (-15.6 dB) to 18 kHz. The step correction at
  // factor 1 must take the strongest alias below 0.4 fs (19.2 kHz) at least
  // 10 dB further down; at factor 4 the sub-steps at 192 kHz carry the
  // correction and the decimators remove what lies above 0.6 fs, leaving
  // aliases below -60 dB. Aliases in 0.4 .. 0.5 fs lie in the decimators'
  // transition band and are reported only.
  for (const std::uint64_t factor : {1, 4}) {
    Vco v(kFs, 4);
    v.set_oversampling(1);
    v.swap_oversampling(factor);
    v.use_table = factor == 1;
    const Quality q = factor == 1 ? Quality::Economy : Quality::Precise;
    const ExpoParams& p = v.params;
    // About 0.21 mA: 5 kHz, the reset taking a twentieth of the period.
    const double input =
        (expo_table_coordinate(p, 25, 0) - expo_invert(p, 25, 2.09e-4)) / p.r_tempco;
    test::render(v, input, 480, q);
    const std::uint64_t count = v.reset_count;
    const double since = v.last_reset_time;
    const std::vector<double> saw = windowed(test::saws(test::render(v, input, 16384, q)));
    const double f0 =
        kFs * static_cast<double>(v.reset_count - count) / (v.last_reset_time - since);
    ASSERT_NEAR(f0, 5000, 100);
    const double fundamental = level_at(saw, f0);
    double in_band = -300;
    double anywhere = -300;
    for (int k = 5; k <= 60; ++k) {
      double alias = std::fmod(k * f0, kFs);
      if (alias > kFs / 2) alias = kFs - alias;
      const double off_harmonic = std::fmod(alias, f0);
      if (std::fmin(off_harmonic, f0 - off_harmonic) < 100) continue;  // hidden by a harmonic
      const double db = test::db(level_at(saw, alias) / fundamental);
      anywhere = std::fmax(anywhere, db);
      if (alias < 0.4 * kFs) in_band = std::fmax(in_band, db);
    }
    const std::string report =
        format("factor {}: {} Hz saw, strongest alias below 0.4 fs {} dB, anywhere {} dB", factor,
               std::round(f0), std::round(in_band * 10) / 10, std::round(anywhere * 10) / 10);
    EXPECT_LT(in_band, factor == 1 ? -25.6 : -60) << report;
    std::cout << report << "\n";
  }
}

}  // namespace
}  // namespace korvel
