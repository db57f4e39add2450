// Operating points and transients of small circuits against ngspice run with
// the same models and parameters.
//
// Differences that are there on purpose and how each run handles them:
// - gmin: the solver puts 1e-12 S from every solved node to ground and across
//   every junction; ngspice gets gshunt = gmin = 1e-12 S.
// - Thermal voltage: ours is k/q = 8.617333262e-5 V/K, ngspice's differs in
//   the seventh digit, which moves a junction voltage by about 0.2 uV.
// - Transistor diffusion charge: ours is TF * IS * (exp(vbe/Vt) - 1), SPICE's
//   divides by qb (about 0.96 here). At the 1 kHz signals used the resulting
//   ~1 pF difference carries ~1e-14 A, far below what moves a node by 1 uV.
// - Time stepping: fixed steps of the theta method here, adaptive
//   trapezoidal steps in ngspice (capped at a quarter of ours, so its error is
//   a small part of the difference). Each transient bound is three times the
//   change of our own result when the step is halved (our global error is
//   twice that change for backward Euler and 4/3 of it for the trapezoidal
//   rule), plus the 10 uV allowed at DC.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "korvel-core/base/text.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/mna.hpp"
#include "tests/support/circuits.hpp"
#include "tests/support/ngspice.hpp"

namespace korvel {
namespace {

constexpr double kDcTolerance = 10e-6;  // V
constexpr double kPi = 3.141592653589793;

// Checks DC node voltages against ngspice's and records the largest
// difference in the test's properties.
class DcCheck {
 public:
  void expect(double ours, double spice, const std::string& where) {
    EXPECT_NEAR(ours, spice, kDcTolerance) << where;
    worst_ = std::fmax(worst_, std::fabs(ours - spice));
  }
  ~DcCheck() {
    ::testing::Test::RecordProperty("largest_dc_difference_uV", shortest_text(worst_ * 1e6));
  }

 private:
  double worst_ = 0.0;
};

// Linear interpolation of (t, v) samples at time `at`.
double interpolate(const std::vector<std::vector<double>>& rows, std::size_t column, double at) {
  std::size_t lo = 0, hi = rows.size() - 1;
  if (at <= rows[0][0]) return rows[0][column];
  if (at >= rows[hi][0]) return rows[hi][column];
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    (rows[mid][0] <= at ? lo : hi) = mid;
  }
  const double t0 = rows[lo][0], t1 = rows[hi][0];
  const double w = t1 > t0 ? (at - t0) / (t1 - t0) : 0.0;
  return rows[lo][column] + w * (rows[hi][column] - rows[lo][column]);
}

// Our transient: builds a circuit at its operating point, then for each step
// of h seconds writes the sources for the end of the step and steps. Returns
// the watched node voltages at t = h, 2h, ...
using Build = std::function<Circuit()>;
using Drive = std::function<void(Circuit&, double)>;
std::vector<std::vector<double>> our_transient(const Build& build, const Drive& drive,
                                               const std::vector<std::uint64_t>& watch, double h,
                                               double stop, double theta) {
  Circuit c = build();
  EXPECT_TRUE(c.solve_operating_point());
  c.theta = theta;
  std::vector<std::vector<double>> samples;
  const auto steps = static_cast<std::size_t>(std::llround(stop / h));
  for (std::size_t k = 1; k <= steps; ++k) {
    const double t = static_cast<double>(k) * h;
    drive(c, t);
    const SolveResult r = c.step(h);
    EXPECT_TRUE(r) << "step at " << t << ": " << r.error().debug_text();
    std::vector<double> row{t};
    for (const std::uint64_t node : watch) row.push_back(c.voltage(node));
    samples.push_back(row);
  }
  return samples;
}

// Compares our transient at step h against ngspice's rows (time, then the
// watched nodes in order) with the bound explained at the top of the file.
// Returns the largest difference seen.
double compare_transient(const test::SpiceOutput& spice, const Build& build, const Drive& drive,
                         const std::vector<std::uint64_t>& watch, double h, double stop,
                         double theta) {
  const auto coarse = our_transient(build, drive, watch, h, stop, theta);
  const auto fine = our_transient(build, drive, watch, h / 2, stop, theta);
  double halving = 0.0;
  for (std::size_t k = 0; k < coarse.size(); ++k) {
    for (std::size_t w = 1; w <= watch.size(); ++w) {
      halving = std::fmax(halving, std::fabs(coarse[k][w] - fine[2 * k + 1][w]));
    }
  }
  const double bound = 3.0 * halving + kDcTolerance;
  double worst = 0.0;
  for (const auto& row : coarse) {
    for (std::size_t w = 1; w <= watch.size(); ++w) {
      const double diff = std::fabs(row[w] - interpolate(spice.rows, w, row[0]));
      worst = std::fmax(worst, diff);
      if (diff > bound) {
        ADD_FAILURE() << "node " << watch[w - 1] << " at t = " << row[0] << ": ours " << row[w]
                      << ", ngspice " << interpolate(spice.rows, w, row[0]) << ", bound " << bound;
        return worst;
      }
    }
  }
  const std::string rule = theta == 1.0 ? "backward_euler" : "trapezoidal";
  ::testing::Test::RecordProperty(rule + "_largest_difference_uV", shortest_text(worst * 1e6));
  ::testing::Test::RecordProperty(rule + "_bound_uV", shortest_text(bound * 1e6));
  return worst;
}

// ---------------------------------------------------------------------------
// Diode clipper: a 1 kohm source resistor into two anti-parallel diodes with
// depletion and diffusion charge, and 10 nF across them.

const char* const kClipperDiode = "D(IS=2.52e-9 N=1.752 TT=4e-9 CJO=4e-12 VJ=0.75 M=0.333 FC=0.5)";
constexpr double kClipperIs = 2.52e-9, kClipperN = 1.752;

Circuit clipper() {
  // Nodes: 0 ground, 1 source (held), 2 clipped output.
  Circuit c(3, 2);
  const double n_vt = kClipperN * kThermalVoltage25;
  c.add_element(Element::resistor(1, 2, 1000.0));
  c.add_element(Element::diode(2, 0, kClipperIs, n_vt, 4e-9, 4e-12, 0.75, 0.333, 0.5));
  c.add_element(Element::diode(0, 2, kClipperIs, n_vt, 4e-9, 4e-12, 0.75, 0.333, 0.5));
  c.add_element(Element::capacitor(2, 0, 10e-9));
  return c;
}

std::string clipper_netlist(const std::string& source, const std::string& analysis) {
  return "diode clipper\n" + test::kSpiceOptions + "V1 1 0 " + source +
         "\nR1 1 2 1k\nD1 2 0 dmod\nD2 0 2 dmod\nC1 2 0 10n\n.model dmod " + kClipperDiode + "\n" +
         test::spice_control(analysis, "v(2)");
}

TEST(AgainstNgspice, DiodeClipperOperatingPoints) {
  KORVEL_RUN_NGSPICE(spice, clipper_netlist("DC 0", "dc V1 -4 4 0.5"));
  Circuit c = clipper();
  DcCheck dc;
  for (const auto& row : spice.rows) {
    c.set_voltage(1, row[0]);
    ASSERT_TRUE(c.solve_operating_point()) << row[0];
    dc.expect(c.voltage(2), row[1], "source " + shortest_text(row[0]));
  }
}

TEST(AgainstNgspice, DiodeClipperTransient) {
  const double h = 1e-6, stop = 2e-3;
  KORVEL_RUN_NGSPICE(spice, clipper_netlist("SIN(0 3 1k)", "tran 0.25u 2m 0 0.25u"));
  const Drive sine = [](Circuit& c, double t) {
    c.set_voltage(1, 3.0 * std::sin(2 * kPi * 1e3 * t));
  };
  for (const double theta : {1.0, 0.5}) {
    SCOPED_TRACE(theta);
    compare_transient(spice, clipper, sine, {2}, h, stop, theta);
  }
}

// ---------------------------------------------------------------------------
// Two-section RC ladder with a resistive load: 1 kohm / 100 nF, 10 kohm /
// 10 nF, 47 kohm to ground, driven by a 1 V pulse with 20 us edges.

Circuit rc_ladder() {
  // Nodes: 0 ground, 1 source (held), 2 and 3 the two sections.
  Circuit c(4, 2);
  c.add_element(Element::resistor(1, 2, 1e3));
  c.add_element(Element::capacitor(2, 0, 100e-9));
  c.add_element(Element::resistor(2, 3, 10e3));
  c.add_element(Element::capacitor(3, 0, 10e-9));
  c.add_element(Element::resistor(3, 0, 47e3));
  return c;
}

std::string rc_netlist(const std::string& source, const std::string& analysis) {
  return "rc ladder\n" + test::kSpiceOptions + "V1 1 0 " + source +
         "\nR1 1 2 1k\nC1 2 0 100n\nR2 2 3 10k\nC2 3 0 10n\nR3 3 0 47k\n" +
         test::spice_control(analysis, "v(2) v(3)");
}

// The pulse: 0 V until 100 us, up in 20 us, 1 V for 1 ms, down in 20 us.
double pulse(double t) {
  if (t <= 100e-6) return 0.0;
  if (t <= 120e-6) return (t - 100e-6) / 20e-6;
  if (t <= 1120e-6) return 1.0;
  if (t <= 1140e-6) return 1.0 - (t - 1120e-6) / 20e-6;
  return 0.0;
}

TEST(AgainstNgspice, RcLadderOperatingPointsAndTransient) {
  {
    KORVEL_RUN_NGSPICE(spice, rc_netlist("DC 0", "dc V1 -2 3 2.5"));
    Circuit c = rc_ladder();
    DcCheck dc;
    for (const auto& row : spice.rows) {
      c.set_voltage(1, row[0]);
      ASSERT_TRUE(c.solve_operating_point());
      dc.expect(c.voltage(2), row[1], "source " + shortest_text(row[0]));
      dc.expect(c.voltage(3), row[2], "source " + shortest_text(row[0]));
    }
  }
  KORVEL_RUN_NGSPICE(spice, rc_netlist("PULSE(0 1 100u 20u 20u 1m 10m)", "tran 0.25u 2m 0 0.25u"));
  const Drive drive = [](Circuit& c, double t) { c.set_voltage(1, pulse(t)); };
  for (const double theta : {1.0, 0.5}) {
    SCOPED_TRACE(theta);
    compare_transient(spice, rc_ladder, drive, {2, 3}, 1e-6, 2e-3, theta);
  }
}

// ---------------------------------------------------------------------------
// Common-emitter stage: 12 V supply, 100 k / 22 k bias divider, 4.7 k
// collector and 1 k emitter resistors, a 100 mV 1 kHz source coupled through
// 1 kohm and 1 uF.

Circuit common_emitter() {
  return test::common_emitter_stage();
}

std::string common_emitter_netlist(const std::string& supply, const std::string& source,
                                   const std::string& analysis, const std::string& vectors) {
  return "common emitter\n" + test::kSpiceOptions + "VCC 1 0 " + supply + "\nV1 2 0 " + source +
         "\nRS 2 3 1k\nCIN 3 4 1u\nR1 1 4 100k\nR2 4 0 22k\nRC 1 5 4.7k\nRE 6 0 1k\nQ1 5 4 6 "
         "qmod\n" +
         test::spice_bjt_model("qmod", default_transistor_params, "NPN") +
         test::spice_control(analysis, vectors);
}

TEST(AgainstNgspice, CommonEmitterOperatingPoints) {
  // The supply swept from cut-off through the active region into saturation
  // of the collector resistor.
  KORVEL_RUN_NGSPICE(spice,
                     common_emitter_netlist("DC 12", "DC 0", "dc VCC 0 30 2.5", "v(4) v(5) v(6)"));
  Circuit c = common_emitter();
  DcCheck dc;
  for (const auto& row : spice.rows) {
    c.set_voltage(1, row[0]);
    ASSERT_TRUE(c.solve_operating_point()) << row[0];
    dc.expect(c.voltage(4), row[1], "sweep " + shortest_text(row[0]));
    dc.expect(c.voltage(5), row[2], "sweep " + shortest_text(row[0]));
    dc.expect(c.voltage(6), row[3], "sweep " + shortest_text(row[0]));
  }
}

TEST(AgainstNgspice, CommonEmitterTransient) {
  KORVEL_RUN_NGSPICE(
      spice, common_emitter_netlist("DC 12", "SIN(0 0.1 1k)", "tran 0.5u 2m 0 0.5u", "v(5) v(6)"));
  const Drive sine = [](Circuit& c, double t) {
    c.set_voltage(2, 0.1 * std::sin(2 * kPi * 1e3 * t));
  };
  compare_transient(spice, common_emitter, sine, {5, 6}, 2e-6, 2e-3, 0.5);
}

// ---------------------------------------------------------------------------
// Differential pair: NPN pair with 10 k loads on +12 V and 1 k base
// resistors, an NPN tail fed from -10.8 V through 4.7 k with 1 k to -12 V,
// and a PNP emitter follower (10 k to +12 V) on the second collector.

Circuit differential_pair() {
  // Nodes: 0 ground, 1 +12 V, 2 -12 V, 3 tail bias, 4 input (held);
  // 5, 6 bases, 7, 8 collectors, 9 common emitters, 10 tail base,
  // 11 tail emitter, 12 follower output.
  Circuit c(13, 5);
  c.set_voltage(1, 12.0);
  c.set_voltage(2, -12.0);
  c.set_voltage(3, -10.8);
  c.add_element(Element::resistor(4, 5, 1e3));
  c.add_element(Element::resistor(0, 6, 1e3));
  c.add_element(Element::resistor(1, 7, 10e3));
  c.add_element(Element::resistor(1, 8, 10e3));
  c.add_bjt(7, 5, 9, default_transistor_params, 25.0, 0);
  c.add_bjt(8, 6, 9, default_transistor_params, 25.0, 0);
  c.add_element(Element::resistor(3, 10, 4.7e3));
  c.add_element(Element::resistor(11, 2, 1e3));
  c.add_bjt(9, 10, 11, large_transistor_params, 25.0, 0);
  c.add_element(Element::resistor(1, 12, 10e3));
  c.add_bjt(2, 8, 12, low_vaf_transistor_params, 25.0, 1);
  return c;
}

std::string differential_netlist(const std::string& source, const std::string& analysis,
                                 const std::string& vectors) {
  return "differential pair\n" + test::kSpiceOptions +
         "VP 1 0 DC 12\nVN 2 0 DC -12\nVB 3 0 DC -10.8\nV1 4 0 " + source +
         "\nR1 4 5 1k\nR2 0 6 1k\nRL1 1 7 10k\nRL2 1 8 10k\nQ1 7 5 9 qpair\nQ2 8 6 9 qpair\n"
         "RT 3 10 4.7k\nRE 11 2 1k\nQ3 9 10 11 qtail\nRF 1 12 10k\nQ4 2 8 12 qfollow\n" +
         test::spice_bjt_model("qpair", default_transistor_params, "NPN") +
         test::spice_bjt_model("qtail", large_transistor_params, "NPN") +
         test::spice_bjt_model("qfollow", low_vaf_transistor_params, "PNP") +
         test::spice_control(analysis, vectors);
}

TEST(AgainstNgspice, DifferentialPairTransferCurve) {
  KORVEL_RUN_NGSPICE(spice,
                     differential_netlist("DC 0", "dc V1 -0.2 0.2 0.025", "v(7) v(8) v(9) v(12)"));
  Circuit c = differential_pair();
  DcCheck dc;
  for (const auto& row : spice.rows) {
    c.set_voltage(4, row[0]);
    ASSERT_TRUE(c.solve_operating_point()) << row[0];
    dc.expect(c.voltage(7), row[1], "sweep " + shortest_text(row[0]));
    dc.expect(c.voltage(8), row[2], "sweep " + shortest_text(row[0]));
    dc.expect(c.voltage(9), row[3], "sweep " + shortest_text(row[0]));
    dc.expect(c.voltage(12), row[4], "sweep " + shortest_text(row[0]));
  }
}

TEST(AgainstNgspice, DifferentialPairTransient) {
  KORVEL_RUN_NGSPICE(
      spice, differential_netlist("SIN(0 0.05 1k)", "tran 0.5u 2m 0 0.5u", "v(7) v(8) v(12)"));
  const Drive sine = [](Circuit& c, double t) {
    c.set_voltage(4, 0.05 * std::sin(2 * kPi * 1e3 * t));
  };
  compare_transient(spice, differential_pair, sine, {7, 8, 12}, 2e-6, 2e-3, 1.0);
}

// ---------------------------------------------------------------------------
// JFET drain curves: the keyboard's JFET with its drain fed through 100 ohm
// from a swept supply (reversed below 0 V) at gate voltages 0 to -3 V.

TEST(AgainstNgspice, JfetDrainCurves) {
  const JfetParams& p = keyboard_jfet_params;
  ASSERT_EQ(p.N, 1.0);  // ngspice's JFET has no emission coefficient; 1 is its value
  std::ostringstream model;
  model.imbue(std::locale::classic());  // ngspice reads a decimal point
  model.precision(17);
  model << ".model jmod NJF(VTO=" << p.VTO << " BETA=" << p.BETA << " LAMBDA=" << p.LAMBDA
        << " RD=" << p.RD << " RS=" << p.RS << " CGS=" << p.CGS << " CGD=" << p.CGD
        << " PB=" << p.PB << " FC=" << p.FC << " IS=" << p.IS << ")\n";
  KORVEL_RUN_NGSPICE(spice, "jfet drain curves\n" + test::kSpiceOptions +
                                "VDD 1 0 DC 0\nVG 2 0 DC 0\nR1 1 3 100\nJ1 3 2 0 jmod\n" +
                                model.str() +
                                test::spice_control("dc VDD -1 12 0.25 VG -3 0 1", "v(3)"));
  // Nodes: 0 ground, 1 supply, 2 gate (held); 3 drain.
  Circuit c(4, 3);
  c.add_element(Element::resistor(1, 3, 100.0));
  c.add_jfet(3, 2, 0, p);
  // ngspice sweeps the supply fastest, then steps the gate.
  const std::size_t per_gate = spice.rows.size() / 4;
  ASSERT_EQ(per_gate * 4, spice.rows.size());
  DcCheck dc;
  for (std::size_t i = 0; i < spice.rows.size(); ++i) {
    const double vg = -3.0 + static_cast<double>(i / per_gate);
    c.set_voltage(1, spice.rows[i][0]);
    c.set_voltage(2, vg);
    ASSERT_TRUE(c.solve_operating_point());
    dc.expect(c.voltage(3), spice.rows[i][1],
              "supply " + shortest_text(spice.rows[i][0]) + " gate " + shortest_text(vg));
  }
}

}  // namespace
}  // namespace korvel
