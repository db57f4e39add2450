// The ladder filter's tables: the Hermite reader, the output-stage
// characteristics, the bias point and its table, the drive stage with the
// cutoff current, and the two process-wide caches.
// test-traits: threads
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

#include "korvel-core/voice/vcf/vcf.hpp"

namespace korvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

HermiteValue output_current(double v) {
  return table_hermite(OUTPUT_STAGE_CURRENT, kOutputStageOrigin, kOutputStageStep, v);
}
HermiteValue output_input_current(double v) {
  return table_hermite(OUTPUT_STAGE_INPUT_CURRENT, kOutputStageOrigin, kOutputStageStep, v);
}

// ---------------------------------------------------------------------------
// table_hermite

TEST(TableHermite, InterpolatesAndExtrapolates) {
  const std::vector<double> line = {0, 1, 2, 3};
  const std::vector<double> square = {0, 1, 4, 9, 16, 25};  // i^2
  constexpr double kStep = 0.25;
  struct Case {
    const std::vector<double>* table;
    double x;
    double value;
    double slope;
  };
  const Case cases[] = {
      {&line, 1 + 1.5 * kStep, 1.5, 1 / kStep},  // mid interval
      {&line, 1 - 2 * kStep, -2, 1 / kStep},     // below the origin: the first interval goes on
      {&line, 1 + 5 * kStep, 5, 1 / kStep},      // above the last point: the last one goes on
      // Central-difference tangents reproduce a parabola exactly on the
      // inner intervals: u^2 and 2u / step.
      {&square, 1 + 2.3 * kStep, 2.3 * 2.3, 2 * 2.3 / kStep},
      {&square, 1 + 3.75 * kStep, 3.75 * 3.75, 2 * 3.75 / kStep},
  };
  for (const Case& c : cases) {
    const HermiteValue h = table_hermite(*c.table, 1.0, kStep, c.x);
    EXPECT_NEAR(h.value, c.value, 1e-13) << c.x;
    EXPECT_NEAR(h.slope, c.slope, 1e-12) << c.x;
  }
  // Grid points give their values exactly.
  for (std::size_t i = 0; i < square.size(); ++i) {
    EXPECT_EQ(table_hermite(square, 1.0, kStep, 1 + static_cast<double>(i) * kStep).value,
              square[i]);
  }
}

TEST(TableHermite, NonFiniteArgumentsStayInsideTheTable) {
  // Run under the address sanitizer: none of these may read outside.
  const std::vector<double> t = {1, 2, 4, 8};
  EXPECT_TRUE(std::isnan(table_hermite(t, 0, 1, kNaN).value));
  EXPECT_EQ(table_hermite(t, 0, 1, kInf).value, kInf);
  EXPECT_EQ(table_hermite(t, 0, 1, -kInf).value, -kInf);
  EXPECT_EQ(table_hermite(t, 0, 1, 1e300).slope, 4);
  EXPECT_EQ(table_hermite(t, 0, 1, -1e300).slope, 1);
}

TEST(TableHermite, ValueAloneHasTheBitsOfTheFullRead) {
  // The value-only read against table_hermite's value on the drive table's
  // grid: every interval (first and last included, whose tangents are
  // one-sided), its points, points a hair off them, beyond both ends and
  // non-finite arguments. A NaN only needs to stay a NaN.
  std::vector<double> p(kDriveTablePoints);
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double v = static_cast<double>(i);
    p[i] = std::sin(v * 0.37) * 1e-3 + v * v * 1e-7;
  }
  std::vector<double> xs = {kNaN, kInf, -kInf, 1e300, -1e300, -0.8, 0.8, -0.9, 0.95};
  for (std::size_t i = 0; i + 1 < p.size(); i += 7) {
    const double x = kDriveTableOrigin + static_cast<double>(i) * kDriveTableStep;
    for (const double f : {0.0, 0.3, 0.5, 0.999}) {
      xs.push_back(x + f * kDriveTableStep);
    }
    xs.push_back(std::nextafter(x, -kInf));
    xs.push_back(std::nextafter(x, kInf));
  }
  xs.push_back(kDriveTableOrigin + 0.5 * kDriveTableStep);
  xs.push_back(-kDriveTableOrigin - 0.5 * kDriveTableStep);
  for (const double x : xs) {
    const double want = table_hermite(p, kDriveTableOrigin, kDriveTableStep, x).value;
    const double got = table_hermite_value(p, kDriveTableOrigin, kDriveTableStep, x);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << x;
    } else {
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << x << " " << got << " " << want;
    }
  }
}

// ---------------------------------------------------------------------------
// Output-stage characteristics

TEST(OutputStageTables, KeepTheMeasuredRows) {
  struct Row {
    std::size_t index;  // v = -1 + 0.002 index
    double current;
    double input_current;
  };
  constexpr Row rows[] = {
      {0, -0.00553150865, -1.100153683e-07},     {250, -0.005530379031, -9.756792995e-08},
      {350, -0.005529586844, -9.258954596e-08},  {400, -0.005513472693, -8.983274936e-08},
      {450, -0.004880092959, -7.784011795e-08},  {480, -0.00243597479, -3.954705802e-08},
      {495, -0.0006013262998, -9.977828513e-09}, {500, 0, 0},
      {505, 0.000566435085, 9.554669549e-09},    {520, 0.001924831361, 3.322759291e-08},
      {540, 0.002832874149, 5.006938023e-08},    {550, 0.003016813138, 8.593351625e-08},
      {560, 0.003099086186, 2.122231427e-06},    {580, 0.003132469368, 2.017165121e-05},
      {600, 0.00313474663, 4.6237117e-05},       {650, 0.003113946859, 0.0001096913547},
      {750, 0.003052697718, 0.0002460653558},    {850, 0.002984710669, 0.0003951246287},
      {1000, 0.002877817536, 0.0006288873276},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(OUTPUT_STAGE_CURRENT[r.index], r.current) << r.index;
    EXPECT_EQ(OUTPUT_STAGE_INPUT_CURRENT[r.index], r.input_current) << r.index;
    // The reader returns them at their voltages.
    const double v = -1 + 0.002 * static_cast<double>(r.index);
    EXPECT_NEAR(output_current(v).value, r.current, 1e-18) << v;
  }
  EXPECT_EQ(output_current(0.0).value, 0.0);  // silence stays silent
  EXPECT_EQ(output_input_current(0.0).value, 0.0);
}

TEST(OutputStageTables, KeepTheStageShapes) {
  const auto& a = OUTPUT_STAGE_CURRENT;
  const auto& b = OUTPUT_STAGE_INPUT_CURRENT;
  std::size_t peak = 0;
  for (std::size_t i = 0; i < kOutputStageRows; ++i) {
    if (a[i] > a[peak]) peak = i;
  }
  const double peak_v = -1 + 0.002 * static_cast<double>(peak);
  EXPECT_NEAR(peak_v, 0.2, 0.02);
  for (std::size_t i = 1; i < kOutputStageRows; ++i) {
    const double v = -1 + 0.002 * static_cast<double>(i);
    // Current: rises up to the peak and falls gently after it, in steps no
    // larger than the steepest slope allows (0.07 A/V x 2 mV).
    if (i <= peak) {
      EXPECT_GE(a[i], a[i - 1]) << v;
    } else {
      EXPECT_LE(a[i], a[i - 1]) << v;
    }
    EXPECT_LT(std::fabs(a[i] - a[i - 1]), 0.07 * 0.002) << v;
    // Input current: rises everywhere, small up to 0.1 V.
    EXPECT_GE(b[i], b[i - 1]) << v;
    if (v <= 0.1) {
      EXPECT_LE(std::fabs(b[i]), 1.1002e-7) << v;
    }
    // Cut-off plateau below -0.3 V.
    if (v <= -0.3) {
      EXPECT_NEAR(a[i], -0.00553, 2e-6) << v;
    }
  }
  EXPECT_NEAR(output_current(0.0).slope, 0.058, 0.002);  // the stage's gain at rest, A/V
  EXPECT_LT(output_current(-0.5).slope, 1e-5);           // cut off
  EXPECT_GT(a[peak] - a[1000], 0);                       // falls slightly above the peak
  EXPECT_LT(a[peak] - a[1000], 0.1 * a[peak]);
  EXPECT_LT(output_input_current(0.11).value, 1e-6);  // still small at 0.11 V
  EXPECT_GT(output_input_current(0.12).slope, 1e-4);  // then a steep rise
  EXPECT_GT(output_input_current(0.16).value, 100 * output_input_current(0.1).value);
}

// ---------------------------------------------------------------------------
// Bias point

// c + Ib(c) = h solved by bisection: the collector current of one side of a
// pair whose emitter carries h.
double collector_current(const ScaledBjt& s, const BjtParams& p, double vbc, double h) {
  double lo = 0;
  double hi = h;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    (mid + bjt_base_current(s, mid, vbc, p.VAF) < h ? lo : hi) = mid;
  }
  return lo;
}

TEST(LadderBias, StageCurrentsLoseTheBaseCurrentsOfThePairsBelow) {
  const LadderParams p;
  const ScaledBjt s = p.ladder_transistor.at_temperature(25);
  for (const double current : {1e-9, 1e-7, 1e-5, 1e-3, 1e-2}) {
    const LadderBiasPoint e = vcf_small_signal_entry(p, current, 25);
    double below = current;
    for (std::size_t k = 0; k < 4; ++k) {
      const double expected =
          2 * collector_current(s, p.ladder_transistor, p.ladder_vbc, below / 2);
      // Three fixed-point passes each contract the error by dIb/dIc: 1/400
      // at high currents, but at 1 nA the leakage current (2 % of the
      // collector current there) dominates and the factor is near 0.015,
      // leaving about 1e-6 of the current.
      EXPECT_NEAR(e.stage_current[k], expected, 1e-5 * expected) << current << " stage " << k;
      EXPECT_LT(e.stage_current[k], below);
      below = e.stage_current[k];
    }
    // The stage's own thermal voltage grows with injection, never shrinks.
    EXPECT_GE(e.stage_thermal_voltage[0], kThermalVoltage25);
    EXPECT_GT(e.stage_capacitance[0], p.capacitance);
  }
}

TEST(LadderBias, NoCurrentGivesTheRestPoint) {
  const LadderParams p;
  const LadderBiasPoint rest = vcf_small_signal_entry(p, 0, 25);
  for (const double current : {0.0, -1e-3, kNaN, -kInf}) {
    const LadderBiasPoint e = vcf_small_signal_entry(p, current, 25);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(e.stage_current[k], 0) << current;
      EXPECT_EQ(e.stage_degeneration[k], 0) << current;
      EXPECT_EQ(e.stage_thermal_voltage[k], kThermalVoltage25) << current;
      EXPECT_EQ(e.stage_capacitance[k], rest.stage_capacitance[k]) << current;
    }
    EXPECT_EQ(e.input_base_current, 0) << current;
    EXPECT_EQ(e.input_thermal_voltage, kThermalVoltage25) << current;
  }
  // A current too large to represent leaves no stage current either, never
  // a NaN.
  const LadderBiasPoint huge = vcf_small_signal_entry(p, kInf, 25);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(huge.stage_current[k], 0);
}

void expect_points_near(const LadderBiasPoint& a, const LadderBiasPoint& b, double rel) {
  const auto near = [rel](double x, double y) { EXPECT_NEAR(x, y, rel * std::fabs(y)); };
  for (std::size_t k = 0; k < 4; ++k) {
    near(a.stage_current[k], b.stage_current[k]);
    near(a.stage_degeneration[k], b.stage_degeneration[k]);
    near(a.stage_thermal_voltage[k], b.stage_thermal_voltage[k]);
    near(a.stage_capacitance[k], b.stage_capacitance[k]);
  }
  near(a.input_base_current, b.input_base_current);
  near(a.input_degeneration, b.input_degeneration);
  near(a.input_thermal_voltage, b.input_thermal_voltage);
}

TEST(LadderBias, TableSpansOneNanoampereToTenMilliamperes) {
  const LadderParams p;
  const LadderBiasTable table = vcf_bias_table_build(p, 25);
  ASSERT_EQ(table.size(), kBiasTablePoints);
  // Entry i at 1e-9 A x (1e7)^(i / 1023), to within rounding.
  for (const std::size_t i : {0, 1, 511, 1022, 1023}) {
    const double current = 1e-9 * std::pow(1e7, static_cast<double>(i) / 1023);
    expect_points_near(table[i], vcf_small_signal_entry(p, current, 25), 1e-12);
  }
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_GT(table[i].stage_current[3], table[i - 1].stage_current[3]);
  }
  // A shared table must not depend on which thread built it.
  FastMathScope fast(true);
  const LadderBiasTable again = vcf_bias_table_build(p, 25);
  EXPECT_EQ(std::memcmp(table.data(), again.data(), table.size() * sizeof(LadderBiasPoint)), 0);
}

// ---------------------------------------------------------------------------
// Drive stage and cutoff current

const DriveTable& default_drive_table() {
  static const std::shared_ptr<const DriveTable> table = vcf_drive_table(DriveParams{}, 25);
  return *table;
}

double table_tail_current(double x) {
  const DriveTable& t = default_drive_table();
  return std::exp(table_hermite(t.ln_tail_current, kDriveTableOrigin, kDriveTableStep, x).value);
}

TEST(DriveStage, TailCurrentIsExponentialInTheNodeVoltage) {
  // The expo transistor's collector current rises e-fold per thermal voltage
  // of its base; the buffer follows the summing node within the small change
  // of its own base-emitter voltage, so the slope is 1/Vt within 3 %.
  const double slope = std::log(table_tail_current(-0.05) / table_tail_current(-0.25)) / 0.2;
  std::printf("tail current: %.2f per volt, %.2f octaves per volt at the summing node\n", slope,
              slope / std::log(2.0));
  EXPECT_NEAR(slope * kThermalVoltage25, 1.0, 0.03);
  // The same from the stage solved point by point.
  const DriveParams d;
  const double direct = std::log(vcf_drive_point(d, -0.05, 25).tail_current /
                                 vcf_drive_point(d, -0.25, 25).tail_current) /
                        0.2;
  EXPECT_NEAR(direct, slope, 1e-6 * slope);
}

TEST(DriveStage, TailCurrentSaturatesWhenTheExpoCollectorBottomsOut) {
  // At the top the expo collector sits near ground: the tail current is the
  // bias string's lowest tap (10 V x 200 / 1020 = 1.96 V) less a ladder
  // base-emitter drop (0.65 .. 0.68 V) and a saturation voltage (0.05 ..
  // 0.25 V), over the 680 ohm tail resistor: 1.5 mA .. 1.85 mA.
  const double top = table_tail_current(0.5);
  EXPECT_GT(top, 1.5e-3);
  EXPECT_LT(top, 1.85e-3);
  EXPECT_NEAR(table_tail_current(0.3) / top, 1.0, 0.01);
  const DrivePoint p = vcf_drive_point(DriveParams{}, 0.5, 25);
  EXPECT_LT(p.expo_collector_voltage, 0.3);
  EXPECT_GT(p.expo_collector_voltage, -0.1);
  // Whatever the node voltage, the buffer's base draws its emitter current
  // (the trim's 3.7 V through 70 kOhm, 50 uA) over its gain (200) or less.
  const DriveTable& t = default_drive_table();
  for (std::size_t i = 0; i < kDriveTablePoints; ++i) {
    EXPECT_LT(std::fabs(t.input_current[i]), 4e-7) << i;
  }
}

TEST(CutoffCurrent, SolvesTheSummingNode) {
  // The voice's cutoff network: the node's own resistors (327 + 1800 ohm)
  // with the pot, contour and keyboard resistors.
  const DriveTable& t = default_drive_table();
  const double b = 1 / (327.0304 + 1800) + 1 / 200000.0 + 1 / 47000.0 + 1 / 33000.0 + 1e-5;
  double last_x = -kInf;
  double last_i = 0;
  for (double a = -6e-5; a <= 1.6e-4; a += 1e-5) {
    const CutoffCurrent c = vcf_cutoff_current(t, a, b);
    const double input =
        table_hermite(t.input_current, kDriveTableOrigin, kDriveTableStep, c.node_voltage).value;
    // Two fixed-point passes contract by d(input)/dx / b < 0.01 each: the
    // node's current balance holds to (0.01)^2 of the input current (3e-7 A).
    EXPECT_NEAR(b * c.node_voltage, a + input, 3e-11) << a;
    EXPECT_GT(c.node_voltage, last_x) << a;
    EXPECT_GT(c.tail_current, last_i) << a;
    EXPECT_NEAR(c.tail_current, table_tail_current(c.node_voltage), 1e-14 * c.tail_current) << a;
    last_x = c.node_voltage;
    last_i = c.tail_current;
  }
  // Beyond +-0.8 V the tables go on linearly; nothing reads outside them.
  const double end = t.ln_tail_current.back();
  const double end_slope = (end - t.ln_tail_current[kDriveTablePoints - 2]) / kDriveTableStep;
  EXPECT_NEAR(std::log(vcf_cutoff_current(t, 1.0 * b, b).tail_current), end + 0.2 * end_slope,
              1e-6);
  // Non-finite controls give a current that is not negative (possibly NaN
  // or infinite, which the ladder reads as no current) and, under the address
  // sanitizer, no read outside the tables.
  for (const double a : {kNaN, kInf, -kInf, 1e300, -1e300}) {
    for (const double g : {b, kNaN, 0.0, -b}) {
      EXPECT_FALSE(vcf_cutoff_current(t, a, g).tail_current < 0) << a << " " << g;
    }
  }
}

// ---------------------------------------------------------------------------
// Cache keys and the process-wide caches

template <class Params, std::size_t Count>
void expect_every_field_in_the_key() {
  static_assert(sizeof(Params) == Count * sizeof(double));
  const Params base;
  for (std::size_t i = 0; i < Count; ++i) {
    double fields[Count];
    std::memcpy(fields, &base, sizeof base);
    fields[i] = fields[i] * 1.5 + 1;
    Params changed;
    std::memcpy(&changed, fields, sizeof changed);
    EXPECT_FALSE(Params::eq(base, changed)) << "field " << i;
    fields[i] = kNaN;
    std::memcpy(&changed, fields, sizeof changed);
    EXPECT_FALSE(Params::eq(changed, changed)) << "field " << i;
  }
  EXPECT_TRUE(Params::eq(base, base));
}

TEST(TableCaches, KeysCompareEveryComponent) {
  expect_every_field_in_the_key<LadderParams, 39>();
  expect_every_field_in_the_key<DriveParams, 79>();
  // 0 and -0 are equal components.
  LadderParams a;
  LadderParams b;
  a.ladder_vbc = 0.0;
  b.ladder_vbc = -0.0;
  EXPECT_TRUE(LadderParams::eq(a, b));
}

TEST(TableCaches, OneTablePerKey) {
  LadderParams p;
  p.trim_position = 0.25;  // a key no other test uses
  const auto first = vcf_bias_table(p, 25);
  EXPECT_EQ(vcf_bias_table(p, 25), first);
  EXPECT_EQ(first->size(), kBiasTablePoints);
  LadderParams other = p;
  other.capacitance = 3.3e-8;
  EXPECT_NE(vcf_bias_table(other, 25), first);
  // Temperatures compare bit for bit.
  EXPECT_NE(vcf_bias_table(p, 0.0), vcf_bias_table(p, -0.0));
  // A NaN component never finds its table.
  p.bias_capacitance = kNaN;
  EXPECT_NE(vcf_bias_table(p, 25), vcf_bias_table(p, 25));

  EXPECT_EQ(vcf_drive_table(DriveParams{}, 25).get(), &default_drive_table());
}

TEST(TableCaches, ThreadsAskingTogetherShareOneBuild) {
  // Each thread asks for a key nobody has built yet at the same moment; a
  // build outside the lock, or a second build, hands out different tables.
  constexpr std::size_t kThreads = 8;
  LadderParams ladder;
  ladder.trim_position = 0.125;
  DriveParams drive;
  drive.aux_resistance = 47001;  // part of the key only: a fresh key, the same table
  std::vector<std::shared_ptr<const LadderBiasTable>> bias(kThreads);
  std::vector<std::shared_ptr<const DriveTable>> drives(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      bias[i] = vcf_bias_table(ladder, 25);
      drives[i] = vcf_drive_table(drive, 25);
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 1; i < kThreads; ++i) {
    EXPECT_EQ(bias[i], bias[0]);
    EXPECT_EQ(drives[i], drives[0]);
  }
  EXPECT_EQ(drives[0]->ln_tail_current, default_drive_table().ln_tail_current);
}

}  // namespace
}  // namespace korvel
