/*
 * Puts small circuits at chosen node voltages and compares the assembled residual and Jacobian
 * with values found another way: difference quotients, closed formulas or a mirrored device.
 * Voltages are written straight into x, with no solve in between. Held nodes come first in x and
 * have no equation, so row 0 belongs to the first solved node, node 1 or 2 depending on the
 * circuit. A call to evaluate brings the junction memories to the present voltages, while a bare
 * assemble limits from whatever memory it finds, so the order of the two decides what is tested.
 * The charge tests call the model functions directly and use a circuit just for its precomputed
 * coefficients.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/mna.hpp"

namespace korvel {
namespace {

// Thermal voltage kT/q at 25 degrees Celsius, in volts. It is handed to the elements as n_vt and
// used again in the expected values, so both sides share the same rounding.
constexpr double kVt = 0.025692579120652998;

// Residual of a copy of `base` at solved voltages v, with the junction
// memories at the present voltages (nothing limited).
std::vector<double> residual_at(const Circuit& base, const std::vector<double>& v,
                                AnalysisKind kind, double dt,
                                std::vector<double>* jacobian = nullptr) {
  // Works on a copy, so the committed charges and currents of base stay the same for each
  // perturbed evaluation.
  Circuit c = base;
  for (std::size_t k = 0; k < v.size(); ++k) c.x[c.held + k] = v[k];
  c.evaluate(AnalysisKind::Dc);  // junction memories at the present voltages
  // assemble returns true when it limited a junction. A limited junction is linearised about
  // another voltage than v, and its residual would then not be the function being differentiated.
  EXPECT_FALSE(c.assemble(kind, dt));
  if (jacobian) *jacobian = c.jacobian;
  return c.residual;
}

// Compares the assembled Jacobian with central differences of the residual.
void expect_jacobian_matches(const Circuit& base, const std::vector<double>& v, AnalysisKind kind,
                             double dt, const std::string& what) {
  // Moving one solved voltage at a time yields one column of the Jacobian; the matrix is stored by
  // rows, so the entry is row * n + col.
  const std::size_t n = v.size();
  std::vector<double> analytic;
  residual_at(base, v, kind, dt, &analytic);
  // The tolerance follows the largest entry because rounding in the big currents also disturbs the
  // small entries of the difference quotient.
  double scale = 0.0;
  for (const double j : analytic) scale = std::fmax(scale, std::fabs(j));
  for (std::size_t col = 0; col < n; ++col) {
    // A compromise: a larger step adds truncation error from the exponentials, a smaller one
    // magnifies rounding through the division by 2h.
    const double h = 1e-7;
    std::vector<double> hi = v, lo = v;
    hi[col] += h;
    lo[col] -= h;
    const std::vector<double> rh = residual_at(base, hi, kind, dt);
    const std::vector<double> rl = residual_at(base, lo, kind, dt);
    for (std::size_t row = 0; row < n; ++row) {
      const double fd = (rh[row] - rl[row]) / (2 * h);
      // Truncation (h/Vt)^2/6 ~ 3e-12 relative plus rounding of currents
      // up to mA over 2h: well inside 1e-6 of the largest entry.
      EXPECT_NEAR(analytic[row * n + col], fd, 1e-6 * scale + 1e-12)
          << what << " entry (" << row << ", " << col << ")";
    }
  }
}

// Each point needs one voltage per solved node of the built circuit, in node order, since
// residual_at writes them to x from index held onwards.
struct JacobianCase {
  std::string name;
  std::function<Circuit()> build;
  std::vector<std::vector<double>> points;  // solved-node voltages
};

// Node 0 ground, node 1 a source at 0.4 V; the element sits between solved
// nodes 2, 3 (and 4), with resistors keeping each node tied.
Circuit fixture(std::size_t solved) {
  // Solved node k is circuit node 2 + k, tied to the 0.4 V source through 1k, 2k or 3k.
  Circuit c(2 + solved, 2);
  c.set_voltage(1, 0.4);
  for (std::size_t k = 0; k < solved; ++k)
    c.add_element(Element::resistor(1, 2 + k, 1e3 * (k + 1)));
  return c;
}

// Each point picks a region of the device equations, so that the branches are differentiated
// separately.
std::vector<JacobianCase> jacobian_cases() {
  const ScaledBjt s = default_transistor_params.at_temperature(25);
  const double vaf = default_transistor_params.VAF;
  // Returns a builder instead of a circuit. The histories are filled after add has run, because
  // the loops reach just the entries that exist by then.
  auto with = [](std::size_t solved, std::function<void(Circuit&)> add) {
    return [solved, add] {
      Circuit c = fixture(solved);
      add(c);
      // A charge committed at a different voltage, so companion currents flow.
      for (double& q : c.charge_old) q = 1e-12;
      for (double& i : c.current_old) i = 1e-6;
      return c;
    };
  };
  // The npn points, given as collector, base, emitter, cover forward operation (base-emitter 0.68
  // V, base-collector -4.32 V), saturation (0.7 V and 0.6 V), reverse operation (-0.1 V and 0.6 V)
  // and a weakly biased device. The JFET points include drain voltages below the source, where the
  // two swap roles.
  return {
      {"resistor",
       with(2, [](Circuit& c) { c.add_element(Element::resistor(2, 3, 470)); }),
       {{0.3, -1.0}}},
      {"resistor to a held node",
       with(1, [](Circuit& c) { c.add_element(Element::resistor(2, 1, 47)); }),
       {{2.0}}},
      {"capacitor",
       with(2, [](Circuit& c) { c.add_element(Element::capacitor(2, 3, 1e-8)); }),
       {{0.3, -1.0}}},
      {"diode",
       with(2,
            [](Circuit& c) {
              // The junction sees 0.65, -0.5, 0.3 and 0.4 V. The last two lie on either side of
              // the depletion knee at 0.5 * 0.75 = 0.375 V.
              c.add_element(Element::diode(2, 3, 1e-14, kVt, 4e-9, 2e-12, 0.75, 0.33, 0.5));
            }),
       {{0.65, 0.0}, {-0.3, 0.2}, {0.1, -0.2}, {0.7, 0.3}}},
      {"diode to a held node",
       with(1,
            [](Circuit& c) {
              // The anode is the 0.4 V source, so the solved voltages -0.1 and 0.9 put +0.5 V and
              // -0.5 V across the junction. Only the cathode has a row.
              c.add_element(Element::diode(1, 2, 7e-9, 1.9 * kVt, 3e-6, 2e-11, 1.0, 0.33, 0.5));
            }),
       {{-0.1}, {0.9}}},
      {"depletion capacitance",
       with(2,
            [](Circuit& c) {
              c.add_element(Element::depletion_capacitance(2, 3, 5e-12, 0.75, 0.33, 0.5));
            }),
       {{-2.0, 1.0}, {0.3, -0.3}}},  // reverse and above fc * vj
      {"diffusion capacitance",
       with(2,
            [](Circuit& c) {
              c.add_element(Element::diffusion_capacitance(2, 3, 1e-14, kVt, 4e-10));
            }),
       {{0.6, 0.0}, {1.5, 0.0}}},  // exponential and linear part
      {"npn transistor",
       with(3, [=](Circuit& c) { c.add_element(Element::bjt(2, 3, 4, s, vaf, 0)); }),
       {{5.0, 0.68, 0.0}, {0.1, 0.7, 0.0}, {0.0, 0.6, 0.7}, {2.0, 0.3, 0.1}}},
      {"pnp transistor",
       with(3, [=](Circuit& c) { c.add_element(Element::bjt(2, 3, 4, s, vaf, 1)); }),
       {{-5.0, -0.68, 0.0}, {-0.1, -0.7, 0.0}}},
      {"transistor with a held emitter",
       with(2, [=](Circuit& c) { c.add_element(Element::bjt(2, 3, 0, s, vaf, 0)); }),
       {{5.0, 0.66}}},
      {"jfet",
       with(3, [](Circuit& c) { c.add_element(Element::jfet(2, 3, 4, keyboard_jfet_params)); }),
       {{5.0, -1.0, 0.0}, {0.5, -1.0, 0.0}, {0.0, -1.0, 0.5}, {-4.0, -1.0, 0.0}, {5.0, -4.0, 0.0}}},
  };
}

// Every element kind: the Jacobian of the assembly is the derivative of its
// residual, for the operating point and for transient steps of both rules.
TEST(Assembly, JacobianMatchesFiniteDifferencesForEveryElement) {
  for (const JacobianCase& k : jacobian_cases()) {
    const Circuit base = k.build();
    for (const auto& v : k.points) {
      expect_jacobian_matches(base, v, AnalysisKind::Dc, 0.0, k.name + " dc");
      expect_jacobian_matches(base, v, AnalysisKind::Transient, 1e-6, k.name + " backward Euler");
      // The integration rule is a field of the circuit, not an argument of assemble, so the
      // trapezoidal run needs its own copy.
      Circuit trapezoidal = base;
      trapezoidal.theta = 0.5;
      expect_jacobian_matches(trapezoidal, v, AnalysisKind::Transient, 1e-6,
                              k.name + " trapezoidal");
    }
  }
}

// With 3 V across the capacitor the row still holds nothing but the 1e-12 S from the node to
// ground, which is why exact equality can be asked for.
TEST(Assembly, OperatingPointLeavesCapacitorsOpen) {
  Circuit c(3, 2);
  c.set_voltage(1, 5.0);
  c.add_element(Element::capacitor(1, 2, 1e-6));
  c.x[2] = 2.0;
  c.assemble(AnalysisKind::Dc, 0.0);
  EXPECT_EQ(c.residual[0], 1e-12 * 2.0);
  EXPECT_EQ(c.jacobian[0], 1e-12);
}

TEST(Assembly, LimitsLargeDiodeSteps) {
  struct Case {
    // v_old is the voltage remembered from the previous evaluation, v the newly proposed one, and
    // evaluated_at the voltage the diode equations should really use.
    double v_old, v, evaluated_at;
  };
  const Case cases[] = {
      {0.0, 5.0, kVt * std::log(5.0 / kVt)},            // from cold: n_vt ln(v / n_vt)
      {0.6, 0.9, 0.6 + kVt * std::log(1 + 0.3 / kVt)},  // logarithmic step from v_old
      {0.6, 0.62, 0.62},                                // small steps pass
      {0.0, 0.7, 0.7},                                  // below vcrit passes
  };
  EXPECT_NEAR(cases[0].evaluated_at, 0.13543, 1e-5);
  EXPECT_NEAR(cases[1].evaluated_at, 0.66525, 1e-5);
  for (const Case& k : cases) {
    Circuit c(2, 1);
    c.add_element(Element::diode(1, 0, 1e-14, kVt, 0, 0, 0.75, 0.33, 0.5));
    c.x[1] = k.v;
    // Seeds the memory the limiter starts from; assemble overwrites it with the voltage it settled
    // on, which is read back below.
    c.junction[0][0] = k.v_old;
    EXPECT_EQ(c.assemble(AnalysisKind::Dc, 0.0), k.evaluated_at != k.v) << k.v;
    EXPECT_DOUBLE_EQ(c.junction[0][0], k.evaluated_at) << k.v;
    // The current is continued linearly from the limited voltage.
    const double e = std::exp(k.evaluated_at / kVt);
    // The 1e-12 here is a conductance across the junction. The node has another 1e-12 to ground,
    // which acts on the unlimited voltage and is subtracted separately in the check.
    const double g = 1e-14 * e / kVt + 1e-12;
    const double expected = 1e-14 * (e - 1) + 1e-12 * k.evaluated_at + g * (k.v - k.evaluated_at);
    EXPECT_NEAR(c.residual[0] - 1e-12 * k.v, expected, 1e-12 * std::fabs(expected)) << k.v;
  }
}

// Flipping the sign of all voltages flips the currents, but the derivatives keep their sign
// because numerator and denominator both change. The comparison is exact, so both polarities must
// go through the same arithmetic.
TEST(Assembly, PnpIsTheMirrorOfNpn) {
  const ScaledBjt s = default_transistor_params.at_temperature(25);
  auto build = [&](std::uint8_t polarity, double sign) {
    Circuit c(4, 1);
    c.add_element(Element::bjt(1, 2, 3, s, default_transistor_params.VAF, polarity));
    c.x[1] = sign * 4.0;
    c.x[2] = sign * 0.69;
    c.x[3] = sign * 0.02;
    c.evaluate(AnalysisKind::Dc);
    return c;
  };
  const Circuit npn = build(0, 1.0);
  const Circuit pnp = build(1, -1.0);
  for (std::size_t i = 0; i < npn.jacobian.size(); ++i)
    EXPECT_EQ(npn.jacobian[i], pnp.jacobian[i]) << i;
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(npn.residual[k], -pnp.residual[k]) << k;
  // Keeps the equalities above from passing on a device that carries no current.
  EXPECT_GT(npn.residual[0], 1e-4);  // collector current of a conducting device
}

TEST(Assembly, JfetCutOffAndReversal) {
  const JfetParams& p = keyboard_jfet_params;
  // The threshold itself already counts as cut off, so it is tested along with a point 1 V below
  // it.
  for (const double vgs : {p.VTO, p.VTO - 1.0}) {
    const JfetCurrent off = jfet_current(p, vgs, 3.0);
    EXPECT_EQ(off.id, 0.0);
    EXPECT_EQ(off.gm, 0.0);
    EXPECT_EQ(off.gds, 0.0);
  }
  // Drain current and conductances are continuous through vds = 0, where the
  // assembly swaps drain and source.
  auto at = [&](double vds) {
    Circuit c(4, 1);  // nodes 1 drain, 2 gate, 3 source
    c.add_element(Element::jfet(1, 2, 3, p));
    c.x[1] = vds;
    c.x[2] = -1.0;
    c.x[3] = 0.0;
    c.evaluate(AnalysisKind::Dc);
    return c;
  };
  // One nanovolt either side of zero falls on both sides of the swap; the current of about
  // 2.55e-12 A must only change sign.
  const Circuit plus = at(1e-9), minus = at(-1e-9);
  // Channel conductance at vds = 0 is 2 BETA (vgs - VTO) = 2.55e-3 S.
  EXPECT_NEAR(plus.residual[0], 2.55e-3 * 1e-9, 1e-14);
  EXPECT_NEAR(minus.residual[0], -2.55e-3 * 1e-9, 1e-14);
  for (std::size_t i = 0; i < plus.jacobian.size(); ++i) {
    EXPECT_NEAR(plus.jacobian[i], minus.jacobian[i], 1e-11) << i;
  }
}

TEST(Charges, DepletionIsContinuousAtTheForwardBiasKnee) {
  const double cj0 = 5e-12, vj = 0.75, m = 0.33, fc = 0.5;
  Circuit c(3, 1);
  c.add_element(Element::depletion_capacitance(2, 0, cj0, vj, m, fc));
  // The coefficients are derived when the element is added, and the pointer refers to storage
  // owned by c, so c has to outlive its use.
  const double* coeffs = c.depletion_coeffs[0].data();
  const double knee = fc * vj;
  // The knee is 0.375 V and nextafter gives the closest double below it, so the pair straddles the
  // change of formula.
  for (const double v : {knee, std::nextafter(knee, 0.0)}) {
    // NaN stands for a cache without an anchor. It is renewed for each voltage, so the second
    // result can't lean on the first.
    double cache[2] = {std::nan(""), std::nan("")};
    const ChargeAndCapacitance exact = depletion_charge(cj0, vj, m, fc, v);
    const ChargeAndCapacitance cached = depletion_charge_cached(cj0, vj, m, fc, v, cache, coeffs);
    EXPECT_NEAR(exact.q, cached.q, 1e-27);
    EXPECT_NEAR(exact.c, cached.c, 1e-25);
  }
  const ChargeAndCapacitance above = depletion_charge(cj0, vj, m, fc, knee);
  const ChargeAndCapacitance below = depletion_charge(cj0, vj, m, fc, std::nextafter(knee, 0.0));
  EXPECT_NEAR(above.q, below.q, 1e-26);
  EXPECT_NEAR(above.c, below.c, 1e-24);
  // Capacitance is dq/dv on both sides.
  for (const double v : {-3.0, 0.1, 0.5, 1.0}) {
    // None of the voltages is within h of the 0.375 V knee, so both samples of a difference use
    // the same formula.
    const double h = 1e-6;
    const double fd =
        (depletion_charge(cj0, vj, m, fc, v + h).q - depletion_charge(cj0, vj, m, fc, v - h).q) /
        (2 * h);
    EXPECT_NEAR(depletion_charge(cj0, vj, m, fc, v).c, fd, 1e-8 * fd) << v;
  }
}

TEST(Charges, DepletionCacheServesSmallMovesFromItsAnchor) {
  const double cj0 = 5e-12, vj = 0.75, m = 0.33, fc = 0.5;
  Circuit c(3, 1);
  c.add_element(Element::depletion_capacitance(2, 0, cj0, vj, m, fc));
  const double* coeffs = c.depletion_coeffs[0].data();
  double cache[2] = {std::nan(""), std::nan("")};
  // The first call finds no anchor and sets one at u = 1 - v/vj = 2.333.
  depletion_charge_cached(cj0, vj, m, fc, -1.0, cache, coeffs);
  const double anchor_u = cache[0], anchor_p = cache[1];
  EXPECT_EQ(anchor_u, 1.0 + 1.0 / vj);
  // Within 1/256 of the anchor the six-term series stands in for u^-m,
  // good to rounding, and the anchor stays.
  for (const double v : {-1.001, -0.996, -1.005}) {
    // The distance counts relative to the anchor: -1.005 V moves u by 0.0067, which is 0.0029 of
    // 2.333 and below 1/256 = 0.0039.
    const ChargeAndCapacitance near = depletion_charge_cached(cj0, vj, m, fc, v, cache, coeffs);
    const ChargeAndCapacitance exact = depletion_charge(cj0, vj, m, fc, v);
    EXPECT_NEAR(near.c, exact.c, 1e-15 * exact.c) << v;
    EXPECT_NEAR(near.q, exact.q, 1e-14 * std::fabs(exact.q)) << v;
    EXPECT_EQ(cache[0], anchor_u);
    EXPECT_EQ(cache[1], anchor_p);
  }
  // Here u drops to 2.2, a relative move of 0.057.
  depletion_charge_cached(cj0, vj, m, fc, -0.9, cache, coeffs);
  EXPECT_EQ(cache[0], 1.0 + 0.9 / vj);  // a larger move re-anchors
}

TEST(Charges, DiffusionChargeIsLinearAboveOneVolt) {
  const double is = 1e-14, tt = 4e-10;
  const ChargeAndCapacitance one = diffusion_charge(1.0, is, kVt, tt);
  const ChargeAndCapacitance two = diffusion_charge(2.0, is, kVt, tt);
  EXPECT_EQ(two.c, one.c);
  // The step is exactly 1 V, so the added charge equals the capacitance in number.
  EXPECT_NEAR(two.q, one.q + one.c, 1e-15 * two.q);
}

// The current is 2 (q - q_old) / dt - i_old = 0.02 - 0.002 = 0.018 A, and its derivative 2C / dt =
// 0.2 S. Dropping the old current would turn this into a different rule.
TEST(Assembly, TrapezoidalCompanionOfACapacitor) {
  Circuit c(3, 2);
  c.add_element(Element::capacitor(2, 0, 1e-6));
  c.theta = 0.5;
  c.charge_old[0] = 0.4e-6;
  c.current_old[0] = 2e-3;
  c.x[2] = 0.5;
  const double dt = 1e-5;
  c.assemble(AnalysisKind::Transient, dt);
  EXPECT_NEAR(c.residual[0] - 1e-12 * 0.5, 2 * (0.5e-6 - 0.4e-6) / dt - 2e-3, 1e-15);
  EXPECT_NEAR(c.jacobian[0] - 1e-12, 2 * 1e-6 / dt, 1e-12);
}

}  // namespace
}  // namespace korvel
