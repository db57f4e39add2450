// The VCA: operating point and gain against ngspice, silence at rest, the
// trim and the control feedthrough (a control step against ngspice's
// transient), the operating-point table against exact solves and its
// process-wide cache under concurrent builds, the control side's ramps, the
// qualities, and non-finite and out-of-range inputs.
// test-traits: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <locale>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvel-core/voice/vca/vca.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/ngspice.hpp"

namespace korvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const VcaParams& trimmed() {
  static const VcaParams p = Vca::trim(default_vca_params);
  return p;
}

// The trimmed VCA with the shared table attached, as a voice builds it.
const Vca& built() {
  static const Vca v = [] {
    Vca vca(trimmed(), 48000, 0);
    vca_table(vca);
    return vca;
  }();
  return v;
}

std::array<double, 20> flat(const VcaOperatingPoint& o) {
  std::array<double, 20> a{o.ia, o.ib, o.ic, o.vs2, o.bias_node};
  for (std::size_t k = 0; k < 3; ++k) {
    a[5 + 5 * k] = o.stage[k].alpha;
    a[6 + 5 * k] = o.stage[k].base_current;
    a[7 + 5 * k] = o.stage[k].s;
    a[8 + 5 * k] = o.stage[k].nvt;
    a[9 + 5 * k] = o.stage[k].vt;
  }
  return a;
}

// Gain at 1 kHz from the input to the output, by correlating 0.1 s of the
// output with the input sine after 0.5 s of settling (the output coupling
// capacitor's time constant is 0.11 s). Control and audio
// copies as in a voice; `quality` sets their flags the way the voice does.
double gain_at(double x, double amplitude, int quality) {
  Vca control = built();
  Vca audio = built();
  control.fast = audio.fast = quality != 0;
  control.economy = quality == 2;
  const double fs = 48000;
  double in_phase = 0;
  double quadrature = 0;
  for (int i = 0; i < 28800; ++i) {
    const double w = 2 * std::numbers::pi * 1000 * i / fs;
    const double y = audio.process(amplitude * std::sin(w), control.control(x));
    if (i >= 24000) {
      in_phase += y * std::sin(w);
      quadrature += y * std::cos(w);
    }
  }
  return 2 * std::hypot(in_phase, quadrature) / 4800 / amplitude;
}

TEST(VcaConstruction, SolvesEveryRateOfSubstepsFromTheSampleRate) {
  const std::pair<double, std::uint64_t> cases[] = {
      {48000, 16}, {44100, 15}, {96000, 32}, {1500, 1}, {1000, 1}};
  for (const auto& [fs, n] : cases) EXPECT_EQ(Vca(default_vca_params, fs, 0).substeps, n) << fs;
}

TEST(VcaTrim, BalancesTheSecondTailCurrentThenMinimisesTheControlFeedthrough) {
  // trim2 is bisected at control 0 V (with trim1 still at its centre): it
  // ends within 2^-41 of a sign change of the error.
  const VcaParams& t = trimmed();
  const double step = std::ldexp(1.0, -40);
  VcaParams p = default_vca_params;
  p.trim2 = t.trim2 - step;
  const double below2 = vca_trim_error(p, 0);
  p.trim2 = t.trim2 + step;
  const double above2 = vca_trim_error(p, 0);
  EXPECT_LT(below2 * above2, 0) << below2 << " " << above2;

  // trim1 sits at the feedthrough's minimum. Stage 1's input offset (Q1a's
  // base current through the 820 ohm shunt, Q1b's base straight on the bias
  // node) moves the output with the square of the stage-1 current, which the
  // trim's load imbalance can only tilt: the least that remains is about
  // 29 mV at node A, half of the 57 mV that nulling the stage-2 error at 5 V
  // leaves (its trim1 at 0.558) and far below the untrimmed 0.2 V.
  p = t;
  const double least = vca_control_feedthrough(p);
  for (const double d : {-1e-3, 1e-3}) {
    p.trim1 = t.trim1 + d;
    EXPECT_GT(vca_control_feedthrough(p), least) << d;
  }
  EXPECT_LT(least, 0.031);
  p.trim1 = 0.558378395661293;
  EXPECT_GT(vca_control_feedthrough(p), 0.055);
  EXPECT_GT(vca_control_feedthrough(default_vca_params), 0.1);
}

// tests/data/vca_ngspice.cir: the VCA's netlist at the trimmed pot
// positions, solved by ngspice 39 at 25 degrees C.
struct SpiceCase {
  double x;           // control, V
  double ia, ib, ic;  // tail currents, A
  double node_a;      // output node A, V
  double gain;        // 1 kHz, input to output load
};
const SpiceCase kSpice[] = {
    {1, 9.311255e-05, 1.382044e-03, 9.03966e-03, 2.515499, 0.2103351},
    {2, 2.357494e-04, 1.382024e-03, 9.19708e-03, 2.569985, 0.5335283},
    {3, 3.801054e-04, 1.381971e-03, 9.35645e-03, 2.600998, 0.8606247},
    {4.45, 5.496948e-04, 1.381670e-03, 9.54347e-03, 2.607084, 1.242772},
    {5.28, 5.442737e-04, 1.381690e-03, 9.53751e-03, 2.607399, 1.230605},
};

TEST(VcaOperatingPoint, MatchesTheCircuitSolvedByNgspice) {
  // The netlist's trims are the ones the bisection finds.
  EXPECT_NEAR(trimmed().trim1, 0.540195209716382, 1e-12);
  EXPECT_NEAR(trimmed().trim2, 0.670011004557182, 1e-12);
  for (const SpiceCase& k : kSpice) {
    Vca v(trimmed(), 48000, k.x);
    // The stage solves hold each pair at its balanced point with a fixed
    // base-collector voltage and model the Early effect of the output pair
    // only: tail currents within 0.5 %, node A within 10 mV.
    EXPECT_NEAR(v.ia, k.ia, 5e-3 * k.ia) << k.x;
    EXPECT_NEAR(v.ib, k.ib, 5e-3 * k.ib) << k.x;
    EXPECT_NEAR(v.ic, k.ic, 5e-3 * k.ic) << k.x;
    EXPECT_NEAR(v.dc_solve(v.live_operating_point(), 0, v.v_in, v.v_comp, v.v_out).va, k.node_a,
                0.01)
        << k.x;
  }
}

TEST(VcaGain, FollowsTheContourAsNgspiceGives) {
  // Small-signal gain (10 mV input) up to the full loudness contour: 4.45 V
  // at full sustain, 5.28 V at the attack's peak. The simplified stages run
  // 1 % above ngspice's small-signal gain over the whole range: 2 %.
  for (const SpiceCase& k : kSpice)
    EXPECT_NEAR(gain_at(k.x, 0.01, 0), k.gain, 0.02 * k.gain) << k.x;
}

TEST(VcaGain, IsSilentWithTheContourAtZero) {
  // At 0 V the stage-1 tail's emitter sits at -10 V x 6.8k/276.8k = -0.246 V
  // and it carries IS e^(0.246/Vt) = 7.4e-11 A against 5.5e-4 A at full
  // contour: the gain drops by that ratio, from 1.26 to 1.7e-7 (-135 dB).
  // A full 1 V input must stay below 2e-7 V at the output.
  EXPECT_LT(gain_at(0, 1.0, 0), 2e-7);
  EXPECT_LT(gain_at(0, 1.0, 2), 2e-7);
}

// The VCA's netlist with the record's values, its control voltage a
// piecewise-linear source (`pwl`: time and volts pairs); input at 0 V. The
// string capacitors go to ground (the same node equations as across the top
// resistor).
std::string vca_netlist(const VcaParams& p, const std::string& pwl) {
  std::ostringstream n;
  n.imbue(std::locale::classic());  // ngspice reads a decimal point
  n.precision(17);
  n << "* VCA\n"
    << test::spice_bjt_model("QN", p.pair_model, "NPN")
    << test::spice_bjt_model("QP", p.output_model, "PNP") << "Vpos vpos 0 " << p.v_pos
    << "\nVneg vneg 0 " << p.v_neg << "\nVin in 0 0\n"
    << "Cin in cinn " << p.c_in << "\nRin cinn b1a " << p.r_in << "\nRsh b1a B " << p.r_in_shunt
    << "\nQ1a c1a b1a e1 QN\nQ1b c1b B e1 QN\n"
    << "R1a c1a N2 " << p.r_load1 + p.r_trim1 * p.trim1 << "\nR1b c1b N2 "
    << p.r_load1 + p.r_trim1 * (1 - p.trim1) << "\n"
    << "Vx x 0 PWL(" << pwl << ")\nRb1 x b1t " << p.r_b1 << "\nQ1t c1t b1t e1t QN\n"
    << "Re1 e1t 0 " << p.r_e1 << "\nRe1n e1t vneg " << p.r_e1_neg << "\nRc1 c1t e1 " << p.r_c1
    << "\nQ2a c2a c1a e2 QN\nQ2b c2b c1b e2 QN\n"
    << "R2a c2a N1 " << p.r_load2 + p.r_trim2 * p.trim2 << "\nR2b c2b N1 "
    << p.r_load2 + p.r_trim2 * (1 - p.trim2) << "\n"
    << "Rcomp c2a cc " << p.r_comp << "\nCcomp cc 0 " << p.c_comp << "\n"
    << "Vsrc vs 0 " << p.v_src << "\nRsrc vs b2t " << p.r_src << "\nRb2 b2t 0 " << p.r_b2
    << "\nQ2t c2t b2t e2t QN\nRe2 e2t 0 " << p.r_e2 << "\nRe2n e2t vneg " << p.r_e2_neg
    << "\nRc2 c2t e2 " << p.r_c2 << "\n"
    << "Q3a c3a c2a e3a QP\nQ3b A c2b e3b QP\nRe3a e3a E3 " << p.r_e3_pair << "\nRe3b e3b E3 "
    << p.r_e3_pair << "\nRl3 c3a 0 " << p.r_load3 << "\nQ3t E3 T e3t QP\nRe3 e3t vpos " << p.r_e3
    << "\n"
    << "Rout A 0 " << p.r_out_node << "\nCout A o1 " << p.c_out << "\nRser o1 out "
    << p.r_out_series << "\nRload out 0 " << p.r_out_load << "\n"
    << "Rtop vpos T " << p.r_top << "\nRs1 T N1 " << p.r_s1 << "\nRs2 N1 N2 " << p.r_s2
    << "\nRs3 N2 B " << p.r_s3 << "\nRbot B 0 " << p.r_bottom << "\nCtop T 0 " << p.c_top
    << "\nCbot B 0 " << p.c_bottom
    << "\n"
    // reltol 1e-6 resolves the 1 ms spike (ngspice's default does not); the
    // tight options of the operating-point tests would take minutes here.
    << ".options temp=25 tnom=25 reltol=1e-6\n";
  return n.str();
}

TEST(VcaFeedthrough, IsTheCircuitsOwnAsNgspiceSimulatesIt) {
  // Silent input, the control stepped from 0 to 5 V in 1 ms and back after
  // 0.3 s, as a fast contour does: the output first follows the quasi-static
  // level that the step sweeps through (the spike, within 1 ms), then moves
  // as the bias string's capacitors let the top of the string sink under
  // the first stage's collector current, which raises the output stage's
  // tail current (the thump, tens of ms, through the output's 0.11 s
  // coupling), and swings back after the release. ngspice's transient of the
  // same netlist gives the same course: the spike's and the thump's peaks
  // within 10 % (the pair stages are solved at a fixed base-collector
  // voltage, about 1 % in the gain), their times within 3 ms.
  const VcaParams& p = trimmed();
  const std::string pwl = "0 0 0.005 0 0.006 5 0.305 5 0.306 0";
  KORVEL_RUN_NGSPICE(spice,
                     vca_netlist(p, pwl) + test::spice_control("tran 20u 0.6 0 20u", "v(out)"));
  const auto control = [](double t) {
    if (t < 0.005) return 0.0;
    if (t < 0.006) return (t - 0.005) * 5000;
    if (t < 0.305) return 5.0;
    if (t < 0.306) return 5 - (t - 0.305) * 5000;
    return 0.0;
  };
  Vca c = built();
  Vca a = built();
  const double fs = 48000;
  std::vector<std::pair<double, double>> ours;
  for (int i = 0; i < 0.6 * fs; ++i) {
    const double t = (i + 1) / fs;
    ours.emplace_back(t, a.process(0, c.control(control(t))));
  }
  struct Peak {
    double at = 0, value = 0;
  };
  // The largest |output| between two times.
  const auto peak = [](const auto& rows, double from, double to, auto time, auto value) {
    Peak k;
    for (const auto& r : rows) {
      if (time(r) >= from && time(r) < to && std::fabs(value(r)) > std::fabs(k.value))
        k = {time(r), value(r)};
    }
    return k;
  };
  const auto spice_peak = [&](double from, double to) {
    return peak(
        spice.rows, from, to, [](const auto& r) { return r[0]; },
        [](const auto& r) { return r[1]; });
  };
  const auto our_peak = [&](double from, double to) {
    return peak(
        ours, from, to, [](const auto& r) { return r.first; },
        [](const auto& r) { return r.second; });
  };
  const std::pair<double, double> spans[] = {{0.005, 0.008}, {0.008, 0.305}, {0.305, 0.6}};
  for (const auto& [from, to] : spans) {
    const Peak s = spice_peak(from, to);
    const Peak o = our_peak(from, to);
    std::printf("%.3f..%.3f s: ngspice %.5f V at %.4f s, ours %.5f V at %.4f s\n", from, to,
                s.value, s.at, o.value, o.at);
    EXPECT_NEAR(o.value, s.value, 0.1 * std::fabs(s.value)) << from;
    EXPECT_NEAR(o.at, s.at, 0.003) << from;
  }
}

TEST(VcaTable, HoldsExactSolvesAtItsNodesAndInterpolatesBetweenThem) {
  // Every grid point is an exact operating point at the settled bias; in
  // between the table interpolates linearly and corrects for the present
  // bias voltages to first order. Compared with fresh exact solves, field by
  // field, relative to each field's largest value over the range.
  const std::shared_ptr<const VcaTable> table = built().table;
  ASSERT_TRUE(table);
  ASSERT_EQ(table->grid1.size(), kVcaGrid1);
  ASSERT_EQ(table->grid2.size(), kVcaGrid2Sources * kVcaGrid2Controls);
  auto from_table = [&](const Vca& at) {
    Vca t = at;
    t.table = table;
    t.economy = 1;
    return flat(t.control(at.last_x));
  };
  struct Point {
    double v_src;  // NaN: the default 33 kOhm source
    double x;
  };
  std::vector<Point> nodes;
  for (int a = 0; a < 200; a += 5) nodes.push_back({kNaN, a * 10.0 / 200 - 1});
  for (int d = 0; d < 120; d += 17) {
    for (int i = 0; i < 100; i += 13) nodes.push_back({d * 12.0 / 120 - 1, i * 10.0 / 100 - 1});
  }
  std::array<double, 20> scale{};
  struct Check {
    std::array<double, 20> table, exact;
  };
  std::vector<Check> at_nodes, between, shifted;
  for (const Point& n : nodes) {
    VcaParams p = trimmed();
    double step = 0.05;
    if (!std::isnan(n.v_src)) {
      p.r_src = 0;
      p.v_src = n.v_src;
      step = 0.1;
    }
    const Vca node(p, 48000, n.x);
    const Vca next(p, 48000, n.x + step);
    const Vca mid(p, 48000, n.x + step / 2);
    const std::array<double, 20> e0 = flat(node.live_operating_point());
    const std::array<double, 20> e1 = flat(next.live_operating_point());
    for (int k = 0; k < 20; ++k) scale[k] = std::fmax(scale[k], std::fabs(e0[k]));
    at_nodes.push_back({from_table(node), e0});
    std::array<double, 20> mean;
    for (int k = 0; k < 20; ++k) mean[k] = (e0[k] + e1[k]) / 2;
    const std::array<double, 20> tm = from_table(mid);
    mean[4] = tm[4];  // the result's bias node is the record's own
    between.push_back({tm, mean});
    // Bias voltages 5 mV away from the settled ones (the string capacitors
    // lag a moving control): the first-order correction against a solve at
    // those voltages.
    Vca moved = node;
    moved.top_drop += 0.005;
    moved.bias_node -= 0.005;
    const std::array<double, 20> tv = from_table(moved);
    moved.solve_operating_point(n.x);
    shifted.push_back({tv, flat(moved.live_operating_point())});
  }
  // Nodes: the chained table build and a fresh solve agree to their
  // convergence (3e-13 seen). Between nodes the interpolated entry's bias
  // differs from the midpoint's settled bias, which the correction absorbs;
  // the largest rest (1.4e-4) sits at the stage-1 tail's saturation knee
  // near 4.3 V, where the sensitivities turn within one 0.1 V cell. The
  // 5 mV shift leaves a second-order error (1.5e-5 seen).
  struct Group {
    const char* name;
    const std::vector<Check>* checks;
    double tolerance;
  };
  const Group groups[] = {
      {"nodes", &at_nodes, 1e-10}, {"between", &between, 3e-4}, {"shifted", &shifted, 1e-4}};
  for (const Group& g : groups) {
    for (std::size_t i = 0; i < g.checks->size(); ++i) {
      const Check& c = (*g.checks)[i];
      for (int k = 0; k < 20; ++k) {
        EXPECT_NEAR(c.table[k], c.exact[k], g.tolerance * scale[k])
            << g.name << " v_src " << nodes[i].v_src << " x " << nodes[i].x << " field " << k;
      }
    }
  }
}

TEST(VcaTable, DefaultSourceReadIsTheCorrectedInterpolationBitForBit) {
  // The economy read on the default grid against the interpolation of the
  // two neighbouring entries written out here, with the first-order bias
  // correction: at nodes, inside cells, in the last cell, beyond the ends,
  // and with the bias voltages away from the settled ones.
  const Vca& b = built();
  const VcaTable& t = *b.table;
  struct Case {
    double x, top_shift, bias_shift;
  };
  const Case cases[] = {{-1, 0, 0},        {-0.97, 0, 0},  {0.3, 0.002, -0.001},
                        {4.31, -0.003, 0}, {5, 0, 0.004},  {8.99, 0.001, 0.001},
                        {9, 0, 0},         {12, 0.002, 0}, {-3, 0, -0.002}};
  for (const Case& c : cases) {
    Vca v = b;
    v.economy = 1;
    v.fast = 1;
    v.top_drop += c.top_shift;
    v.bias_node += c.bias_shift;
    const double top = v.top_drop;
    const double bias = v.bias_node;
    const std::array<double, 20> got = flat(v.control(c.x));

    const double cell = std::clamp((c.x + 1) / 10 * 200, 0.0, 200.0);
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(cell), kVcaGrid1 - 2);
    const double f = cell - static_cast<double>(i);
    const VcaTableEntry& lo = t.grid1[i];
    const VcaTableEntry& hi = t.grid1[i + 1];
    auto lerp = [f](double p, double q) { return p + (q - p) * f; };
    const double d_top = top - lerp(lo.top_drop, hi.top_drop);
    const double d_bias = bias - lerp(lo.bias_node, hi.bias_node);
    std::array<double, 20> want;
    for (std::size_t k = 0; k < 20; ++k) {
      want[k] = lerp(lo.values[k], hi.values[k]) +
                lerp(lo.d_bias_node[k], hi.d_bias_node[k]) * d_bias +
                lerp(lo.d_top_drop[k], hi.d_top_drop[k]) * d_top;
    }
    want[4] = bias;  // the bias node is the record's own
    for (std::size_t k = 0; k < 20; ++k) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k]), std::bit_cast<std::uint64_t>(want[k]))
          << "x " << c.x << " field " << k << " " << got[k] << " " << want[k];
    }
  }
}

TEST(VcaTable, InterpolationErrorStaysSmallAcrossTheControlRange) {
  // Against exact solves at the midpoints of all 200 control intervals: the
  // largest error of the stage-1 tail current sits at the tail's turn-on
  // (0.2..0.4 V), where linear interpolation of an exponential over 50 mV
  // errs by h^2/8 f'' (5.7e-4 of the full current seen); it stays below
  // 1e-3 of the full current (-60 dB of the full gain).
  const Vca& b = built();
  double worst = 0;
  for (int a = 0; a < 200; ++a) {
    const double x = -1 + (a + 0.5) * 0.05;
    Vca exact(trimmed(), 48000, x);
    const VcaOperatingPoint e = exact.live_operating_point();
    Vca t = exact;
    t.table = b.table;
    t.economy = 1;
    worst = std::fmax(worst, std::fabs(t.control(x).ia - e.ia));
  }
  EXPECT_LT(worst, 1e-3 * 5.5e-4);
}

TEST(VcaTable, IsBuiltOncePerKeyWhileThreadsRaceForIt) {
  // Four voice builders ask for the table of the untrimmed VCA (a key no
  // other test uses) at once: one builds under the cache's lock, the others
  // wait and share its table.
  constexpr int kThreads = 4;
  std::vector<Vca> vcas(kThreads, Vca(default_vca_params, 48000, 0));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      vca_table(vcas[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Vca& v : vcas) {
    ASSERT_TRUE(v.table);
    EXPECT_EQ(v.table.get(), vcas[0].table.get());
  }
  Vca later(default_vca_params, 44100, 0);  // the rate is not part of the key
  vca_table(later);
  EXPECT_EQ(later.table.get(), vcas[0].table.get());
  EXPECT_NE(built().table.get(), vcas[0].table.get());
}

TEST(VcaTable, ControlVoltagesBeyondTheGridReadItsEnds) {
  // Not a number reads as the lowest entry; beyond either end the nearest
  // end. Also for the second source on the r_src = 0 grid.
  Vca base = built();
  base.economy = 1;
  auto op = [&](double x, double r_src, double v_src) {
    Vca v = base;
    v.params.r_src = r_src;
    v.params.v_src = v_src;
    return flat(v.control(x));
  };
  struct Case {
    double x, r_src, v_src;
    double want_x, want_v_src;
  };
  const Case cases[] = {
      {kNaN, 33000, 10, -1, 10}, {-1e300, 33000, 10, -1, 10}, {-5, 33000, 10, -1, 10},
      {1e300, 33000, 10, 9, 10}, {kInf, 33000, 10, 9, 10},    {3, kNaN, 10, 3, 10},
      {kNaN, 0, 4, -1, 4},       {kInf, 0, 4, 9, 4},          {3, 0, kNaN, 3, -1},
      {3, 0, -1e300, 3, -1},     {3, 0, 1e300, 3, 11},        {3, 0, 50, 3, 11},
  };
  for (const Case& c : cases) {
    // r_src NaN counts as not 0: the default grid.
    const double r = std::isnan(c.r_src) ? 33000 : c.r_src;
    EXPECT_EQ(op(c.x, c.r_src, c.v_src), op(c.want_x, r, c.want_v_src))
        << c.x << " " << c.r_src << " " << c.v_src;
  }
}

TEST(VcaControl, RampsBetweenPeriodicSolvesAndSolvesAtOnceOnASteps) {
  // 48 kHz: a full solve every 16 samples; in between stage 3's current
  // ramps from the previous solution to the new one with weights 1/16 ..
  // 16/16, so the 16th sample after a periodic solve lands on it. A control
  // step beyond 2 mV solves at once.
  Vca v = built();
  for (int i = 0; i < 64; ++i) v.control(3.0);
  std::vector<double> ic, solved;
  for (int i = 0; i < 64; ++i) {
    ic.push_back(v.control(3.001).ic);  // 1 mV: no immediate solve
    solved.push_back(v.new_solution.ic);
  }
  int ramps = 0;
  for (std::size_t i = 1; i + 15 < ic.size(); ++i) {
    if (solved[i] == solved[i - 1]) continue;  // a periodic solve in sample i
    ++ramps;
    const double from = ic[i - 1];
    for (std::size_t j = 0; j < 16; ++j) {
      const double w = (j + 1) / 16.0;
      EXPECT_NEAR(ic[i + j], from + (solved[i] - from) * w, 1e-12 * solved[i]) << i << " " << j;
    }
  }
  EXPECT_GE(ramps, 2);
  // A 5 mV step: this sample's operating point is a full solve at the new
  // control voltage.
  Vca reference = v;
  const VcaOperatingPoint stepped = v.control(3.006);
  reference.solve_operating_point(3.006);
  EXPECT_EQ(stepped.ic, reference.ic);
  EXPECT_EQ(stepped.ia, reference.ia);
}

TEST(VcaModes, StandardAndEconomyFollowThePreciseOutput) {
  // A 1 V input through a contour that rises to full and falls back, in the
  // three qualities: standard continues the output stage's tanh from the
  // previous sample and uses the fast exponential; economy reads the table.
  auto render = [](int quality) {
    Vca control = built();
    Vca audio = built();
    control.fast = audio.fast = quality != 0;
    control.economy = quality == 2;
    std::vector<double> y;
    for (int i = 0; i < 9600; ++i) {
      const double x = 5 * std::sin(std::numbers::pi * i / 9600);
      const double u = std::sin(2 * std::numbers::pi * 440 * i / 48000.0);
      y.push_back(audio.process(u, control.control(x)));
    }
    return y;
  };
  const std::vector<double> precise = render(0);
  const std::vector<double> standard = render(1);
  const std::vector<double> economy = render(2);
  double peak = 0;
  double d_standard = 0;
  double d_economy = 0;
  for (std::size_t i = 0; i < precise.size(); ++i) {
    peak = std::fmax(peak, std::fabs(precise[i]));
    d_standard = std::fmax(d_standard, std::fabs(standard[i] - precise[i]));
    d_economy = std::fmax(d_economy, std::fabs(economy[i] - precise[i]));
  }
  // Standard: tolerances of 1e-9 and the continuation's one or two Newton
  // steps. Economy against precise compares two approximations: the table's
  // interpolation (up to 6e-4 of the full gain) and bias correction, and the
  // precise path's 16-sample ramps of the stage-3 and pair values behind a
  // control moving at up to 80 V/s; 2e-3 of the peak seen, 5e-3 allowed.
  EXPECT_LT(d_standard, 1e-6 * peak);
  EXPECT_LT(d_economy, 5e-3 * peak);
}

TEST(VcaFailures, NonFiniteInputsGiveNonFiniteOutputsWithoutStopping) {
  for (const int quality : {0, 1, 2}) {
    Vca control = built();
    Vca audio = built();
    control.fast = audio.fast = quality != 0;
    control.economy = quality == 2;
    // A control voltage that is not a number: the exact path solves with it
    // and the sample is not finite; the table path reads its first entry.
    const VcaOperatingPoint op = control.control(kNaN);
    const double y = audio.process(0.5, op);
    if (quality == 2) {
      EXPECT_TRUE(std::isfinite(y));
    } else {
      EXPECT_FALSE(std::isfinite(y)) << quality;
    }
    Vca audio2 = built();
    audio2.fast = quality != 0;
    EXPECT_FALSE(std::isfinite(audio2.process(kNaN, built().live_operating_point()))) << quality;
  }
}

TEST(VcaAudioPath, AllocatesNothingAndRestoresTheFastMathFlag) {
  for (const bool thread_flag : {false, true}) {
    for (const int quality : {0, 1, 2}) {
      Vca control = built();
      Vca audio = built();
      control.fast = audio.fast = quality != 0;
      control.economy = quality == 2;
      FastMathScope scope(thread_flag);
      test::AllocationCounter counter;
      for (int i = 0; i < 100; ++i) audio.process(0.1, control.control(i < 50 ? 4.0 : 1.0));
      EXPECT_EQ(counter.count(), 0u);
      EXPECT_EQ(*fast_math_flag(), thread_flag);
    }
  }
}

}  // namespace
}  // namespace korvel
