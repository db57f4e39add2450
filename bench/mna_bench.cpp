// Cost of a transient step and of one Newton iteration of the circuit solver
// on two transistor circuits, at the precise and the economy setting (the
// economy one with the fast exponential, as a voice block runs it).
#include <benchmark/benchmark.h>

#include <cmath>

#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/mna.hpp"
#include "korvel-core/circuit/quality.hpp"

namespace korvel {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSampleRate = 48000.0;

// Common-emitter stage with three solved nodes (base, collector, emitter):
// a transistor without series resistances but with its charges.
// Held: 0 ground, 1 +12 V, 2 input.
Circuit three_node_stage() {
  BjtParams p = default_transistor_params;
  p.RB = p.RE = p.RC = 0.0;
  Circuit c(6, 3);
  c.set_voltage(1, 12.0);
  c.add_element(Element::resistor(2, 3, 10e3));
  c.add_element(Element::resistor(1, 3, 100e3));
  c.add_element(Element::resistor(3, 0, 22e3));
  c.add_element(Element::resistor(1, 4, 4.7e3));
  c.add_element(Element::resistor(5, 0, 1e3));
  c.add_element(Element::capacitor(4, 3, 100e-12));
  c.add_bjt(4, 3, 5, p, 25, 0);
  return c;
}

// Differential pair with ten solved nodes: driven base, two collectors, the
// common emitters, and three internal nodes per transistor.
// Held: 0 ground, 1 +12 V, 2 -12 V, 3 input.
Circuit ten_node_pair() {
  Circuit c(8, 4);
  c.set_voltage(1, 12.0);
  c.set_voltage(2, -12.0);
  c.add_element(Element::resistor(3, 4, 1e3));
  c.add_element(Element::resistor(1, 5, 10e3));
  c.add_element(Element::resistor(1, 6, 10e3));
  c.add_element(Element::resistor(7, 2, 10e3));
  c.add_element(Element::capacitor(5, 6, 1e-9));
  c.add_bjt(5, 4, 7, default_transistor_params, 25, 0);
  c.add_bjt(6, 0, 7, default_transistor_params, 25, 0);
  return c;
}

// The circuit at its operating point with the preset of the benchmark's
// quality argument; false (and the benchmark skipped) when it has none.
bool prepare(benchmark::State& state, Circuit& c) {
  c.apply_preset(solver_preset(static_cast<Quality>(state.range(0))));
  if (c.solve_operating_point()) return true;
  state.SkipWithError("no operating point");
  return false;
}

template <Circuit (*Build)(), std::size_t InputNode>
void transient_step(benchmark::State& state) {
  FastMathScope fast(state.range(0) != 0);
  Circuit c = Build();
  if (!prepare(state, c)) return;
  const double dt = 1.0 / kSampleRate;
  std::size_t k = 0;
  double newton = 0.0, failures = 0.0;
  for (auto _ : state) {
    ++k;
    // A 1 kHz, 100 mV sine: the junctions move every step.
    c.set_voltage(InputNode, 0.1 * std::sin(2 * kPi * 1000.0 * static_cast<double>(k % 48) / 48.0));
    const SolveResult r = c.step(dt);
    newton += r ? static_cast<double>(r.iterations()) : static_cast<double>(c.max_iterations);
    failures += r ? 0.0 : 1.0;
    benchmark::DoNotOptimize(c.x.data());
  }
  if (c.solved_count() != (InputNode == 2 ? 3u : 10u)) state.SkipWithError("unexpected node count");
  state.counters["newton_per_step"] =
      benchmark::Counter(newton, benchmark::Counter::kAvgIterations);
  state.counters["s_per_newton"] =
      benchmark::Counter(newton, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["failed_steps"] = failures;
}

// One Newton iteration alone: assembly, the compiled LU and the update, from
// a converged transient state.
template <Circuit (*Build)()>
void newton_iteration(benchmark::State& state) {
  FastMathScope fast(state.range(0) != 0);
  Circuit c = Build();
  if (!prepare(state, c)) return;
  const double dt = 1.0 / kSampleRate;
  for (int i = 0; i < 3; ++i) c.step(dt);
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.solve(AnalysisKind::Transient, dt, 1));
  }
}

BENCHMARK(transient_step<three_node_stage, 2>)->Name("step/3_nodes")->Arg(0)->Arg(2);
BENCHMARK(transient_step<ten_node_pair, 3>)->Name("step/10_nodes")->Arg(0)->Arg(2);
BENCHMARK(newton_iteration<three_node_stage>)->Name("newton_iteration/3_nodes")->Arg(0)->Arg(2);
BENCHMARK(newton_iteration<ten_node_pair>)->Name("newton_iteration/10_nodes")->Arg(0)->Arg(2);

}  // namespace
}  // namespace korvel
