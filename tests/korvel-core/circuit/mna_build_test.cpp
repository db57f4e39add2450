/*
 * Builds circuits through their adding and setting calls and then inspects the stored fields: node
 * numbers, element order, parameters and the index lists. Only the circuit without unknowns is
 * solved. Several checks rely on order, since added devices append their internal nodes and
 * elements to the end and are then found by index. The death tests match part of the message, so a
 * changed wording breaks them too.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/mna.hpp"

namespace korvel {
namespace {

// Ground has to be held, hence at least one held node, and there can't be more held nodes than
// nodes.
TEST(CircuitDeathTest, RejectsImpossibleNodeCounts) {
  EXPECT_DEATH(Circuit(5, 0), "assertion failed: held >= 1 && held <= nodes");
  EXPECT_DEATH(Circuit(3, 4), "assertion failed: held >= 1 && held <= nodes");
  // More solved nodes than the solver's 64-bit masks hold.
  EXPECT_DEATH(Circuit(70, 5), "a circuit of more than 64 solved nodes");
  // 66 - 2 = 64 solved nodes is exactly the limit, so construction succeeds and the one added node
  // goes over it.
  Circuit full(66, 2);
  EXPECT_DEATH(full.add_node(), "a circuit of more than 64 solved nodes");
}

TEST(CircuitDeathTest, IndicesBeyondTheCountsStop) {
  // Valid nodes are 0 to 2 and the only element is 0, so node 3 and element 1 are the first
  // indices out of range. Each death statement runs in a child process and leaves c as it was.
  Circuit c(3, 1);
  c.add_element(Element::resistor(1, 2, 1e3));
  EXPECT_DEATH(c.voltage(3), "node 3 of a circuit of 3 nodes");
  EXPECT_DEATH(c.set_voltage(7, 1.0), "node 7");
  EXPECT_DEATH(c.add_element(Element::resistor(1, 3, 1e3)), "node 3");
  EXPECT_DEATH(c.set_resistance(1, 10.0), "element 1 of a circuit of 1 elements");
  EXPECT_DEATH(c.add_bjt(1, 2, 9, default_transistor_params, 25, 0), "node 9");
}

TEST(Circuit, AllHeldNodesIsACircuitWithNothingToSolve) {
  Circuit c(4, 4);
  c.set_voltage(1, 2.0);
  c.add_element(Element::resistor(1, 2, 1e3));
  const SolveResult r = c.solve_operating_point();
  ASSERT_TRUE(r);
  // An empty system still counts one pass before it is accepted as converged.
  EXPECT_EQ(r.iterations(), 1u);
  EXPECT_TRUE(c.step(1e-3));
}

TEST(Circuit, TransistorSeriesResistancesBecomeInternalNodes) {
  BjtParams bare = default_transistor_params;
  // A zero series resistance creates neither a resistor nor an internal node, and zero
  // capacitances and transit time create no charge elements, which leaves the bare transistor on
  // its terminals.
  bare.RB = bare.RE = bare.RC = 0.0;
  bare.CJE = bare.CJC = bare.TF = 0.0;
  Circuit plain(4, 1);
  plain.add_bjt(1, 2, 3, bare, 25, 0);
  EXPECT_EQ(plain.nodes, 4u);
  ASSERT_EQ(plain.elements.size(), 1u);
  EXPECT_EQ(plain.elements[0].kind, ElementKind::Bjt);
  EXPECT_EQ(plain.elements[0].nodes, (std::array<std::uint64_t, 3>{1, 2, 3}));

  Circuit full(4, 1);
  // The terminals are set before the transistor is added, because the internal nodes take their
  // starting voltages at that moment.
  full.set_voltage(1, 9.0);
  full.set_voltage(2, 0.7);
  full.set_voltage(3, 0.05);
  full.add_bjt(1, 2, 3, default_transistor_params, 25, 0);
  // Collector, base, emitter, each starting at its terminal's voltage.
  ASSERT_EQ(full.nodes, 7u);
  EXPECT_EQ(full.voltage(4), 9.0);
  EXPECT_EQ(full.voltage(5), 0.7);
  EXPECT_EQ(full.voltage(6), 0.05);
  // Three resistors, the transistor, two depletion and one diffusion charge.
  ASSERT_EQ(full.elements.size(), 7u);
  const ElementKind kinds[] = {
      ElementKind::Resistor,  ElementKind::Resistor,  ElementKind::Resistor, ElementKind::Bjt,
      ElementKind::Depletion, ElementKind::Depletion, ElementKind::Diffusion};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(full.elements[i].kind, kinds[i]) << i;
  EXPECT_EQ(full.elements[0].params[0], default_transistor_params.RC);
  EXPECT_EQ(full.elements[3].nodes, (std::array<std::uint64_t, 3>{4, 5, 6}));
  EXPECT_EQ(full.elements[3].params[7], default_transistor_params.VAF);
  EXPECT_EQ(full.elements[4].params[3], 0.5);  // fixed forward-bias coefficient
  // Both lists hold indices into elements: the transistor is at 3 after the three resistors, and
  // its charges follow it.
  EXPECT_EQ(full.nonlinear, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(full.reactive, (std::vector<std::uint32_t>{4, 5, 6}));
}

// The first node of a charge element is the p side. In an npn that is the base for both junctions,
// in a pnp the emitter or the collector.
TEST(Circuit, JunctionChargesSitOnTheJunctionsPSides) {
  struct Case {
    std::uint8_t polarity;
    std::array<std::uint64_t, 2> emitter_junction, collector_junction;
  };
  BjtParams p = default_transistor_params;
  // Without series resistances the charges connect to the terminals themselves and start at
  // element 1.
  p.RB = p.RE = p.RC = 0.0;
  // Nodes 1 collector, 2 base, 3 emitter.
  const Case cases[] = {{0, {2, 3}, {2, 1}}, {1, {3, 2}, {1, 2}}};
  for (const Case& k : cases) {
    Circuit c(4, 1);
    c.add_bjt(1, 2, 3, p, 25, k.polarity);
    ASSERT_EQ(c.elements.size(), 4u);
    auto sides = [&](std::size_t i) {
      return std::array<std::uint64_t, 2>{c.elements[i].nodes[0], c.elements[i].nodes[1]};
    };
    EXPECT_EQ(sides(1), k.emitter_junction) << int(k.polarity);
    EXPECT_EQ(sides(2), k.collector_junction) << int(k.polarity);
    // The diffusion charge belongs to the emitter junction, so it shares that junction's nodes and
    // orientation.
    EXPECT_EQ(sides(3), k.emitter_junction) << int(k.polarity);
  }
}

TEST(Circuit, JfetGetsGateDiodesAtTwentyFiveDegrees) {
  // An N other than 1 shows that the ideality factor reaches n_vt: 1.3 * 0.02569 = 0.0334 V.
  JfetParams p = keyboard_jfet_params;
  p.N = 1.3;
  p.CGS = 7e-12;
  Circuit c(4, 1);
  c.add_jfet(1, 2, 3, p);
  ASSERT_EQ(c.nodes, 6u);  // drain and source resistances
  ASSERT_EQ(c.elements.size(), 5u);
  const Element& fet = c.elements[2];
  EXPECT_EQ(fet.kind, ElementKind::Jfet);
  // The drain and source move to internal nodes 4 and 5, while the gate has no series resistance
  // and stays at node 2.
  EXPECT_EQ(fet.nodes, (std::array<std::uint64_t, 3>{4, 2, 5}));
  // The separate resistors already carry RD and RS; keeping them in the transistor's own
  // parameters as well would describe them twice.
  EXPECT_EQ(fet.jfet_params().RD, 0.0);
  EXPECT_EQ(fet.jfet_params().RS, 0.0);
  const Element& gs = c.elements[3];
  const Element& gd = c.elements[4];
  EXPECT_EQ(gs.nodes[0], 2u);
  EXPECT_EQ(gs.nodes[1], 5u);
  EXPECT_EQ(gd.nodes[1], 4u);
  for (const Element* d : {&gs, &gd}) {
    EXPECT_EQ(d->kind, ElementKind::Diode);
    EXPECT_EQ(d->params[1], 1.3 * 0.025692579120652998);
    EXPECT_EQ(d->params[2], 0.0);  // no transit time
    EXPECT_EQ(d->params[5], 0.5);  // grading exponent
  }
  EXPECT_EQ(gs.params[3], 7e-12);
  EXPECT_EQ(gd.params[3], p.CGD);
}

TEST(Circuit, SetResistanceChangesOnlyResistors) {
  Circuit c(3, 2);
  const auto r = c.add_element(Element::resistor(1, 2, 1e3));
  const auto cap = c.add_element(Element::capacitor(2, 0, 1e-9));
  // For anything but a resistor the call does nothing, so params[0] is not mistaken for a
  // resistance when it holds a capacitance.
  c.set_resistance(cap, 5.0);
  EXPECT_EQ(c.elements[cap].params[0], 1e-9);
  EXPECT_EQ(c.conductance[cap], 0.0);
  c.set_resistance(r, 250.0);
  EXPECT_EQ(c.elements[r].params[0], 250.0);
  // The reciprocal is stored beside the resistance, and both must change together: 250 ohm gives
  // 0.004 S.
  EXPECT_EQ(c.conductance[r], 1.0 / 250.0);
}

// A dt_prev of zero means there is no usable history. Held nodes are inputs and may change between
// steps, but overwriting a solved node makes its past values useless for extrapolation.
TEST(Circuit, SettingASolvedNodeBreaksThePredictorHistory) {
  Circuit c(3, 2);
  c.dt_prev = 1e-5;
  c.set_voltage(1, 3.0);
  EXPECT_EQ(c.dt_prev, 1e-5);
  c.set_voltage(2, 1.0);
  EXPECT_EQ(c.dt_prev, 0.0);
}

// The diode limiter lets a proposed voltage below this value through unchanged.
TEST(Circuit, CriticalVoltageOfADiode) {
  Circuit c(3, 1);
  c.add_element(Element::diode(1, 2, 1e-14, 0.025692579120652998, 0, 0, 0.75, 0.33, 0.5));
  // n_vt ln(n_vt / (is sqrt 2))
  EXPECT_NEAR(c.vcrit[0], 0.72525, 5e-6);
}

TEST(SolverPreset, ByQuality) {
  const SolverPreset economy = solver_preset(Quality::Economy);
  EXPECT_EQ(economy.max_iterations, 16u);
  EXPECT_EQ(economy.predictor_tolerance, 0.05);
  EXPECT_FALSE(solver_preset(Quality::Precise).predictor_tolerance);
  EXPECT_EQ(solver_preset(Quality::Standard).abstol, 1e-5);
  Circuit c(2, 1);
  // The preset's fields are copied into the circuit, where the solver settings live.
  c.apply_preset(economy);
  EXPECT_EQ(c.abstol, 1e-4);
  EXPECT_EQ(c.reltol, 1e-5);
  EXPECT_EQ(c.max_iterations, 16u);
  EXPECT_EQ(c.predictor_tolerance, 0.05);
}

TEST(NoConvergence, DebugText) {
  // The inner parentheses are needed because the preprocessor would split the macro arguments at
  // the comma inside the braces.
  EXPECT_EQ((NoConvergence{200, 0.004}).debug_text(),
            "NoConvergence { iterations: 200, residual: 0.004 }");
}

}  // namespace
}  // namespace korvel
