#include "korvel-core/voice/vco/revsaw.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "korvel-core/base/text.hpp"
#include "tests/support/ngspice.hpp"

namespace korvel {
namespace {

constexpr double kFs = 48000;

// Oscillator 3's sawtooth, +-5 V at 220 Hz.
double saw(std::size_t i) {
  const double phase = std::fmod(static_cast<double>(i) * 220 / kFs, 1.0);
  return 5 * (2 * phase - 1);
}

std::string revsaw_netlist(const RevSawParams& p, const std::string& extra,
                           const std::string& analysis) {
  std::ostringstream n;
  n.imbue(std::locale::classic());  // ngspice reads a decimal point
  n.precision(17);
  n << "reverse sawtooth stage\n"
    << test::kSpiceOptions << "VP 1 0 DC 10\nVN 2 0 DC -10\nVIN 3 0 DC 0\n"
    << "RS 3 4 " << p.source_resistance << "\nRSUP 1 5 " << p.supply_resistance << "\nCSUP 5 0 "
    << p.supply_cap << "\nRL 5 7 " << p.load_resistance << "\nRF 7 6 " << p.feedback_resistance
    << "\nRIN 4 6 " << p.input_resistance << "\nRB 6 2 " << p.bias_resistance
    << "\nQ1 7 6 0 qmod\nRU 7 8 " << p.output_upper << "\nRLO 8 2 " << p.output_lower << "\n"
    << extra << test::spice_bjt_model("qmod", p.transistor, "NPN")
    << test::spice_control(analysis, "v(4) v(5) v(6) v(7) v(8)");
  return n.str();
}

TEST(RevSawAgainstNgspice, OperatingPointsAndOutputResistance) {
  // The same stage, transistor record and gmin in ngspice: node voltages
  // within 10 uV over the input range (ngspice's thermal voltage differs
  // from ours in the seventh digit, a few tenths of a uV here).
  const RevSawParams p;
  KORVEL_RUN_NGSPICE(spice, revsaw_netlist(p, "", "dc VIN -5 5 0.5"));
  Circuit c = revsaw_circuit(p);
  double worst = 0;
  for (const auto& row : spice.rows) {
    c.set_voltage(3, row[0]);
    ASSERT_TRUE(c.solve_operating_point()) << row[0];
    for (std::uint64_t node = 4; node <= 8; ++node) {
      EXPECT_NEAR(c.voltage(node), row[node - 3], 10e-6) << "node " << node << " at " << row[0];
      worst = std::fmax(worst, std::fabs(c.voltage(node) - row[node - 3]));
    }
  }
  RecordProperty("largest_difference_uV", shortest_text(worst * 1e6));

  // The block itself: its operating point at 0 V and its output resistance
  // from the open and the 10 kOhm loaded output. Rows of an operating point
  // lead with a scale column too.
  KORVEL_RUN_NGSPICE(open, revsaw_netlist(p, "", "op"));
  KORVEL_RUN_NGSPICE(loaded, revsaw_netlist(p, "RX 8 2 10k\n", "op"));
  const RevSaw rs = RevSaw::build(p, kFs).value();
  for (std::uint64_t node = 4; node <= 8; ++node) {
    EXPECT_NEAR(rs.circuit.voltage(node), open.rows[0][node - 3], 10e-6) << node;
  }
  // The last column is node 8; the 10 uV bound moves the resistance by
  // about 0.1 ohm.
  const double v_open = open.rows[0].back(), v_loaded = loaded.rows[0].back();
  EXPECT_NEAR(rs.output_resistance, (v_open - v_loaded) / ((v_loaded + 10) / 10000), 0.1);
}

TEST(RevSawReduced, FollowsTheCircuit) {
  // The reduced solver is the same stage with its linear parts eliminated:
  // with the same backward-Euler steps both give the same waveforms. 5 uV:
  // the circuit's Newton tolerance (1e-9 relative), its gmin and the fast
  // exponential of economy.
  const RevSaw built = RevSaw::build({}, kFs).value();
  RevSaw circuit = built, reduced = built;
  reduced.set_quality(Quality::Economy);
  ASSERT_TRUE(reduced.fast);
  double worst_saw = 0, worst_inverted = 0, swing = 0;
  for (std::size_t i = 0; i < 2400; ++i) {
    const RevSawOutput a = circuit.tick(saw(i));
    const RevSawOutput b = reduced.tick(saw(i));
    worst_saw = std::fmax(worst_saw, std::fabs(a.saw - b.saw));
    worst_inverted = std::fmax(worst_inverted, std::fabs(a.inverted - b.inverted));
    swing = std::fmax(swing, std::fabs(a.inverted - built.circuit.voltage(8)));
    EXPECT_EQ(b.output_resistance, built.output_resistance);
  }
  EXPECT_LT(worst_saw, 5e-6);
  EXPECT_LT(worst_inverted, 5e-6);
  EXPECT_GT(swing, 2.0);  // the stage does invert and swing
  RecordProperty("largest_difference_uV",
                 shortest_text(std::fmax(worst_saw, worst_inverted) * 1e6));
}

TEST(RevSawReduced, SwitchingLeavesTheCircuitAsItWas) {
  RevSaw rs = RevSaw::build({}, kFs).value();
  for (std::size_t i = 0; i < 100; ++i) rs.tick(saw(i));
  const std::vector<double> x = rs.circuit.x;
  rs.set_quality(Quality::Economy);
  for (std::size_t i = 100; i < 200; ++i) rs.tick(saw(i));
  rs.set_quality(Quality::Standard);
  EXPECT_FALSE(rs.fast);
  EXPECT_EQ(rs.circuit.x, x);
  // The next entry restarts from the circuit's solution, not from the
  // reduced solver's last state.
  for (std::size_t i = 200; i < 300; ++i) rs.tick(saw(i));
  rs.set_quality(Quality::Economy);
  EXPECT_EQ(rs.vbe, rs.circuit.voltage(6));
  EXPECT_EQ(rs.vbc, rs.circuit.voltage(6) - rs.circuit.voltage(7));
  EXPECT_EQ(rs.supply_voltage, rs.circuit.voltage(5));
  // Calling it again changes nothing.
  const double vbe = rs.vbe;
  rs.tick(saw(300));
  const double after = rs.vbe;
  rs.set_quality(Quality::Economy);
  EXPECT_EQ(rs.vbe, after);
  EXPECT_NE(after, vbe);
}

TEST(RevSawReduced, AFailedSolveKeepsThePreviousJunctionVoltages) {
  RevSaw rs = RevSaw::build({}, kFs).value();
  rs.set_quality(Quality::Economy);
  rs.tick(1.0);
  const double vbe = rs.vbe, vbc = rs.vbc;
  const RevSawOutput out = rs.tick(std::nan(""));
  EXPECT_EQ(rs.vbe, vbe);
  EXPECT_EQ(rs.vbc, vbc);
  EXPECT_TRUE(std::isnan(out.saw));  // the input passes through the source resistor
  EXPECT_TRUE(std::isfinite(out.inverted));
  const RevSawOutput next = rs.tick(1.0);
  EXPECT_TRUE(std::isfinite(next.saw));
}

TEST(RevSawJunctions, AnIndexAboveOneIsABug) {
  const RevSaw rs = RevSaw::build({}, kFs).value();
  double cache[2] = {std::nan(""), std::nan("")};
  EXPECT_DEATH(rs.junction(2, 0.5, cache), "junction other than");
}

}  // namespace
}  // namespace korvel
