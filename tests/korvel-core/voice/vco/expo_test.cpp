// test-traits: threads
#include "korvel-core/voice/vco/expo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <iostream>
#include <latch>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "korvel-core/voice/vco/vco.hpp"

namespace korvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The input current (A) that puts the converter at coordinate x.
double input_at(const ExpoParams& p, double x) {
  return (expo_table_coordinate(p, 25, 0) - x) / p.r_tempco;
}

double exact_main(const ExpoParams& p, double input_current) {
  return expo_solve(p, input_current, kExpoMainCollector, 25, std::nullopt).ic_out;
}

TEST(ExpoConverter, OperatingValuesOfTheOscillatorCircuit) {
  const ExpoParams p;
  // The summing node follows the non-inverting input, which sits where the
  // currents from v_ref through r_ref_in and from the extra source balance
  // the op-amp's bias current, plus the input offset.
  for (const auto& [v_ext, g_ext] : {std::pair{0.0, 0.0}, {3.0, 1e-5}, {-2.0, 4e-4}}) {
    ExpoParams q = p;
    q.v_ext = v_ext;
    q.g_ext = g_ext;
    const double v_plus = expo_summing_voltage(q) - q.v_offset;
    EXPECT_NEAR((q.v_ref - v_plus) / q.r_ref_in + g_ext * (v_ext - v_plus) - q.i_bias, 0, 1e-18);
  }
  EXPECT_NEAR(expo_summing_voltage(p), -5.0000432833, 1e-10);

  const ExpoSolution s = expo_solve(p, 0, 0, 25, std::nullopt);
  // Ground through 39 kOhm into the collector held at -3.86706 V, less the
  // op-amp's bias current.
  EXPECT_NEAR(s.ic_ref, 3.86706 / 39000 - 8.085333333333333e-8, 1e-19);
  EXPECT_NEAR(s.ic_ref, 9.9074531e-5, 1e-12);
  EXPECT_EQ(s.v_sum, expo_summing_voltage(p));
  // The feedback resistor is 1000 ohm at 25 C: a milliampere more input moves
  // the coordinate down by 1 V.
  EXPECT_NEAR(expo_table_coordinate(p, 25, 1e-3) - expo_table_coordinate(p, 25, 0), -1.0, 1e-12);
  // ... and warmer by 10 K its resistance is 3.5 % higher.
  EXPECT_NEAR(expo_table_coordinate(p, 35, 1e-3) - expo_table_coordinate(p, 35, 0), -1.035, 1e-12);
}

TEST(ExpoConverter, FollowsTheTransistorPairsExponentialLaw) {
  // The output current is the reference current times exp(-dVbe / Vt), and
  // the scale divider passes 1050/1133 of the coordinate to the reference
  // base: d ln(ic) / dx = -(1050/1133) / Vt = -36.07 per volt at 25 C. Base
  // and emitter resistances and base currents bend this by well under 0.1 %
  // up to 10 uA (the tracking resistor steepens it above, by design).
  const ExpoParams p;
  const double ideal = -(1050.0 / 1133.0) / kThermalVoltage25;
  // The collector sees 5 V (main) or 1 V (offset) across it, so the Early
  // voltage of 64 V makes their ratio (64 + 5) / (64 + 1).
  const double early = 69.0 / 65.0;
  for (const double target : {1e-10, 1e-8, 1e-6, 1e-5}) {
    const double x = expo_invert(p, 25, target);
    EXPECT_NEAR(exact_main(p, input_at(p, x)) / target, 1, 1e-9) << target;
    constexpr double h = 1e-4;  // V
    const double slope = (std::log(exact_main(p, input_at(p, x + h))) -
                          std::log(exact_main(p, input_at(p, x - h)))) /
                         (2 * h);
    EXPECT_NEAR(slope / ideal, 1, 1e-3) << target;
    const double i = input_at(p, x);
    const double offset = expo_solve(p, i, kExpoOffsetCollector, 25, std::nullopt).ic_out;
    EXPECT_NEAR(exact_main(p, i) / offset / early, 1, 1e-4) << target;
  }
}

TEST(ExpoTable, AgreesWithTheExactSolveAcrossItsRange) {
  const ExpoParams p;
  const std::shared_ptr<const ExpoTable> t = expo_table_cache_get(p, 25);
  // The ends hold 2 mA and 10 pA.
  EXPECT_NEAR(std::exp(t->main[0]) / 0.002, 1, 1e-9);
  EXPECT_NEAR(std::exp(t->main[kExpoTablePoints - 1]) / 1e-11, 1, 1e-9);

  // Economy reads the table where precise solves: the two pitches must agree
  // far inside the tuning's own target of 2e-6 octaves (1.4e-6 of the
  // current). Bound: a tenth of that. Points off the grid, over the whole
  // readable span.
  double worst = 0;
  constexpr int kPoints = 3000;
  for (int n = 0; n < kPoints; ++n) {
    const double b = 1 + (kExpoTablePoints - 4.0) * (n + 0.37) / kPoints;
    const double x = t->x_start + b * t->x_step;
    const std::optional<ExpoCurrents> c = t->lookup(p, 25, x);
    ASSERT_TRUE(c) << b;
    const double i = input_at(p, x);
    const double offset = expo_solve(p, i, kExpoOffsetCollector, 25, std::nullopt).ic_out;
    worst = std::fmax(worst, std::fabs(c->main / exact_main(p, i) - 1));
    worst = std::fmax(worst, std::fabs(c->offset / offset - 1));
  }
  EXPECT_LT(worst, 1.4e-7) << "worst relative error " << worst;
  std::cout << "table against the exact solve: worst relative error " << worst << "\n";
}

TEST(ExpoTable, ReadsOnlyInsideItsGridAndForItsOwnTrimsAndTemperature) {
  const ExpoParams p;
  const std::shared_ptr<const ExpoTable> t = expo_table_cache_get(p, 25);
  const auto position = [&](double x) { return (x - t->x_start) / t->x_step; };
  const auto at = [&](double b) { return t->x_start + b * t->x_step; };
  // The lowest coordinate whose grid position is b or more (stepping by ulps;
  // not every position is some coordinate's), and the coordinate below it.
  const auto from = [&](double b) {
    double x = at(b);
    while (position(x) >= b) x = std::nextafter(x, -1e9);
    while (position(x) < b) x = std::nextafter(x, 1e9);
    return x;
  };
  const auto below = [&](double b) { return std::nextafter(from(b), -1e9); };
  ExpoParams other_trim = p;
  other_trim.r_offset_trim = std::nextafter(p.r_offset_trim, 1000.0);
  ExpoParams other_wiper = p;
  other_wiper.scale_wiper = 0.25;
  ExpoParams other_network = p;  // moves the coordinate only
  other_network.v_ext = 2;
  other_network.g_ext = 1e-5;
  other_network.offset_on = false;
  struct Case {
    const char* what;
    const ExpoParams* params;
    double temperature;
    double x;
    bool read;
  };
  const Case cases[] = {
      {"grid position 1", &p, 25, from(1), true},
      {"just below it", &p, 25, below(1), false},
      {"point 0", &p, 25, at(0), false},
      {"just below position 4093", &p, 25, below(4093), true},
      {"grid position 4093", &p, 25, from(4093), false},
      {"NaN coordinate", &p, 25, kNaN, false},
      {"another offset trim", &other_trim, 25, at(100), false},
      {"another scale trim", &other_wiper, 25, at(100), false},
      {"another temperature", &p, 25.5, at(100), false},
      {"another extra network", &other_network, 25, at(100), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t->lookup(*c.params, c.temperature, c.x).has_value(), c.read) << c.what;
  }
  // On a grid point the cubic gives the stored point.
  const std::optional<ExpoCurrents> c = t->lookup(p, 25, at(2000));
  ASSERT_TRUE(c);
  EXPECT_NEAR(std::log(c->main), t->main[2000], 1e-12);
  EXPECT_NEAR(std::log(c->offset), t->offset[2000], 1e-12);
}

// Each field of the record, to change one at a time.
template <class F>
void for_each_field(ExpoParams& p, F&& f) {
  for (double* d :
       {&p.r_tempco,      &p.tempco,         &p.r_offset_trim,  &p.r_offset,        &p.r_track,
        &p.r_scale_top,   &p.r_scale_pot,    &p.scale_wiper,    &p.r_scale_bottom,  &p.r_base_out,
        &p.r_ref,         &p.r_tail,         &p.v_ref,          &p.v_ref_collector, &p.v_neg,
        &p.r_ref_in,      &p.v_ext,          &p.g_ext,          &p.v_offset,        &p.i_bias,
        &p.transistor.IS, &p.transistor.VAF, &p.transistor.TNOM}) {
    f(*d);
  }
}

TEST(ExpoTable, KeysCompareEveryFieldAsNumbers) {
  const ExpoParams base;
  int field = 0;
  ExpoParams probe;
  for_each_field(probe, [&](double& d) {
    const double kept = d;
    d = kept * 1.5 + 1e-3;
    EXPECT_FALSE(expo_key_eq(probe, base)) << "field " << field;
    d = kNaN;
    EXPECT_FALSE(expo_key_eq(probe, probe)) << "NaN field " << field;
    d = kept;
    ++field;
  });
  probe.offset_on = false;
  EXPECT_FALSE(expo_key_eq(probe, base));
  probe.offset_on = true;
  EXPECT_TRUE(expo_key_eq(probe, base));
  probe.v_ext = -0.0;  // equal as numbers to the default +0
  EXPECT_TRUE(expo_key_eq(probe, base));
}

TEST(ExpoTable, ProcessCacheBuildsOneTablePerKeyForConcurrentBuilders) {
  // Records no other test uses, so every key starts absent.
  ExpoParams a;
  a.r_offset_trim = 321.5;
  ExpoParams b = a;
  b.scale_wiper = 0.625;
  constexpr int kThreads = 6;
  std::vector<std::shared_ptr<const ExpoTable>> got(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      Vco v(48000, 4);
      v.params = n % 2 ? b : a;
      start.arrive_and_wait();
      v.set_oversampling(1);
      got[n] = v.expo_table;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int n = 0; n < kThreads; ++n) {
    ASSERT_TRUE(got[n]);
    EXPECT_EQ(got[n], got[n % 2]) << "thread " << n;
  }
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(got[1]->scale_wiper, 0.625);
  ExpoParams a_again = a;
  a_again.g_ext = -0.0;
  EXPECT_EQ(expo_table_cache_get(a_again, 25), got[0]);
  EXPECT_NE(expo_table_cache_get(a, 26), got[0]);
}

// ---------------------------------------------------------------------------
// The oscillator's converter step

TEST(ConverterCurrents, TableInEconomyElseTheExactSolveThroughTheCache) {
  Vco v(48000, 4);
  v.set_oversampling(1);
  const double input = 4e-4;  // A: about 28 uA out, a few hundred Hz
  const double exact_main_current = exact_main(v.params, input);

  ExpoCurrents c = converter_currents(v, input);
  EXPECT_EQ(c.main, exact_main_current);  // no guess yet: the very same solve
  EXPECT_EQ(v.guess, c.main);
  EXPECT_EQ(v.expo_slots[0].input_current, input);
  EXPECT_EQ(v.expo_slots[1].state, kExpoSlotEmpty);

  // Economy: the table, within its tolerance of the solve.
  v.use_table = true;
  const ExpoCurrents table = converter_currents(v, input);
  EXPECT_NEAR(table.main / exact_main_current, 1, 1.4e-7);
  // Without a table to match the temperature, the exact solve.
  v.temperature = 30;
  const ExpoCurrents warm = converter_currents(v, input);
  EXPECT_NEAR(warm.main / expo_solve(v.params, input, 0, 30, std::nullopt).ic_out, 1, 1e-10);
  v.temperature = 25;
  v.use_table = false;

  // A cached result is never served for another record: a changed extra
  // network at the same input current must be solved afresh.
  const ExpoCurrents before = converter_currents(v, input);
  v.params.v_ext = 1;
  v.params.g_ext = 2e-5;
  const ExpoCurrents after = converter_currents(v, input);
  EXPECT_NE(after.main, before.main);
  EXPECT_NEAR(after.main / exact_main(v.params, input), 1, 1e-10);
  v.params.v_ext = 0;
  v.params.g_ext = 0;
  EXPECT_NEAR(converter_currents(v, input).main / before.main, 1, 1e-10);
}

TEST(ConverterCurrents, ImplausibleResultsBecomeTheSubstitutePair) {
  // 10 mA in drives the converter far above 5 mA; NaN gives a NaN solve.
  for (const double input : {0.01, kNaN, std::numeric_limits<double>::infinity()}) {
    Vco v(48000, 4);
    const ExpoCurrents c = converter_currents(v, input);
    EXPECT_EQ(c.main, 0.005) << input;
    EXPECT_EQ(c.offset, 0.004405) << input;
    EXPECT_EQ(v.guess, 0.005) << input;
  }
}

}  // namespace
}  // namespace korvel
