// Newton solves, time steps with the quadratic predictor, commits of the
// charges, the operating point and the evaluation for linearisation.
#include <cmath>
#include <limits>

#include "korvel-core/circuit/mna.hpp"

namespace korvel {

namespace {

// min(v, vcrit), taking the voltage when either operand is not a number.
double clamp_to_critical(double v, double vcrit) {
  return vcrit < v ? vcrit : v;
}

}  // namespace

// Seeds junction from the node voltages in x. With clamp, diode and BJT voltages are capped from
// above at vcrit while lower or negative ones pass; JFET voltages are taken as they are either
// way.
void Circuit::reset_junctions(bool clamp) {
  for (const std::uint32_t i : nonlinear) {
    const Element& e = elements[i];
    const auto& n = e.nodes;
    switch (e.kind) {
      case ElementKind::Diode: {
        const double v = x[n[0]] - x[n[1]];
        junction[i] = {clamp ? clamp_to_critical(v, vcrit[i]) : v, 0.0};
        break;
      }
      case ElementKind::Bjt: {
        // A nonzero polarity flips both voltages: node 1 at 0 V and node 2 at 0.6 V then give vbe
        // = 0.6.
        const double sign = e.polarity == 0 ? 1.0 : -1.0;
        const double vbe = sign * (x[n[1]] - x[n[2]]);
        const double vbc = sign * (x[n[1]] - x[n[0]]);
        junction[i] = clamp ? std::array<double, 2>{clamp_to_critical(vbe, vcrit[i]),
                                                    clamp_to_critical(vbc, vcrit[i])}
                            : std::array<double, 2>{vbe, vbc};
        break;
      }
      case ElementKind::Jfet:
        junction[i] = {x[n[1]] - x[n[2]], x[n[1]] - x[n[0]]};
        break;
      default:
        break;
    }
  }
}

// Newton iteration on the entries of x from held onwards. On failure x keeps the last iterate, so
// step and solve_operating_point restore it from x_saved.
SolveResult Circuit::solve(AnalysisKind kind, double dt, std::uint64_t limit) {
  reset_junctions(true);
  if (limit == 0) return SolveResult::failure({0, std::numeric_limits<double>::infinity()});
  const std::size_t n = solved_count();
  const auto kind_index = static_cast<std::size_t>(kind);
  for (std::uint64_t iteration = 1; iteration <= limit; ++iteration) {
    const bool limited = assemble(kind, dt);
    for (std::size_t k = 0; k < n; ++k) delta[k] = -residual[k];
    lu.factor_solve(jacobian.data(), delta.data(), n, patterns[kind_index], kind);
    bool finite = true;
    for (std::size_t k = 0; k < n; ++k) finite = finite && std::isfinite(delta[k]);
    // Tested before the update so that a non-finite delta does not reach x.
    if (!finite) break;
    // No damping: junction limiting is the only guard against large steps.
    bool small = true;
    for (std::size_t k = 0; k < n; ++k) {
      double& v = x[held + k];
      v += delta[k];
      small = small && std::fabs(delta[k]) <= abstol + reltol * std::fabs(v);
    }
    // A small step does not end the loop while assemble still reports limiting.
    if (!limited && small) return SolveResult::success(iteration);
  }
  double largest = 0.0;
  for (std::size_t k = 0; k < n; ++k) largest = std::fmax(largest, std::fabs(residual[k]));
  return SolveResult::failure({limit, largest});
}

SolveResult Circuit::step(double dt) {
  x_saved = x;  // same size: copies without allocating
  const std::size_t n = solved_count();
  // The formula assumes equal spacing, so the last two steps must have used exactly this dt.
  // Solutions 0, 1 and 4 predict 12 - 3 + 0 = 9, and the tolerance test sees the move from 4,
  // which is 8 - 3 + 0 = 5.
  if (dt == dt_prev && dt == dt_prev2) {
    // The quadratic through the last three solutions, with economy's limit on
    // how far it may move a node.
    bool use = true;
    if (predictor_tolerance) {
      for (std::size_t k = 0; k < n && use; ++k) {
        const std::size_t j = held + k;
        use = std::fabs(2.0 * x[j] - 3.0 * x_prev[j] + x_prev2[j]) <= *predictor_tolerance;
      }
    }
    if (use) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t j = held + k;
        x[j] = 3.0 * x[j] - 3.0 * x_prev[j] + x_prev2[j];
      }
    }
  }
  const SolveResult r = solve(AnalysisKind::Transient, dt, max_iterations);
  if (!r) {
    x = x_saved;
    return r;
  }
  // x already holds the new solution, so the previous one comes from x_saved, and x_prev must be
  // passed on before it is overwritten.
  x_prev2 = x_prev;
  x_prev = x_saved;
  dt_prev2 = dt_prev;
  dt_prev = dt;
  commit(AnalysisKind::Transient, dt);
  return r;
}

void Circuit::commit(AnalysisKind kind, double dt) {
  const bool from_state = kind != AnalysisKind::Dc && last_kind == AnalysisKind::Transient;
  for (const std::uint32_t i : reactive) {
    const Element& e = elements[i];
    const double v = x[e.nodes[0]] - x[e.nodes[1]];
    double q;
    if (e.kind == ElementKind::Capacitor) {
      q = e.params[0] * v;
    } else if (from_state) {
      // The last assembly's linearisation, continued to the final voltages.
      const auto& [qs, cs, vs] = charge_state[i];
      q = qs + cs * (v - vs);
    } else {
      q = element_charge(x.data(), e).q;
    }
    // The theta rule solved for the new current: theta = 0.5 gives 2 * (q - charge_old) / dt -
    // current_old. It has to run before charge_old is replaced, and the Dc case avoids dividing by
    // a dt of 0.
    if (theta != 1.0) {
      current_old[i] = kind == AnalysisKind::Dc ? 0.0
                                                : (q - charge_old[i]) / (theta * dt) -
                                                      ((1.0 - theta) / theta) * current_old[i];
    }
    charge_old[i] = q;
  }
}

SolveResult Circuit::solve_operating_point() {
  // No positive dt equals 0, so the next two steps skip the predictor; by the third, x, x_prev and
  // x_prev2 all date from this operating point or later.
  dt_prev = 0.0;
  x_saved = x;
  const SolveResult r = solve(AnalysisKind::Dc, 0.0, 200);
  if (!r) {
    x = x_saved;
    return r;
  }
  commit(AnalysisKind::Dc, 0.0);
  return r;
}

// Linearises at the voltages in x, without clamping and with junction cleared first. The jacobian
// is returned as assembled, not factored.
Evaluation Circuit::evaluate(AnalysisKind kind) {
  for (auto& j : junction) j = {0.0, 0.0};
  reset_junctions(false);
  assemble(kind, 0.0);
  return Evaluation{residual, jacobian};
}

}  // namespace korvel
