// The contour circuit's tick: trigger circuit, sense node, and the two
// generators' attack and decay steps and output followers (the bias network
// and the device cache are in contour_bias.cpp).
#include <algorithm>
#include <cmath>
#include <limits>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/mna.hpp"
#include "korvel-core/voice/contour/contour.hpp"
#include "korvel-core/voice/contour/contour_lanes.hpp"

namespace korvel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Newton steps of a decay step's pair solve from the predicted or the Euler
// start, and of its fallback from the tick's start, which clamps both
// corrections to 0.2 V and so takes more steps to cover a large move.
constexpr int kDecaySteps = 100;
constexpr int kDecayFallbackSteps = 400;

// Small-signal conductance of a diode i = is (e^(v/nvt) - 1) at v, S.
double diode_conductance(double v, const ScaledDiode& d) {
  return d.is * exp_switched(contour_cap80(v / d.n_vt)) / d.n_vt;
}

// Economy's stage solve from the last solution moved to first order by the
// change of its sources (kept when the move is not finite), and the
// prediction updated for the next one.
LinearisedStage predicted_stage_solve(const Contours::DeviceCache& d, const BjtParams& params,
                                      StageState& state, const StageSource& src, double tol,
                                      Contours::StagePrediction& p) {
  if (p.valid) {
    const double db = src.vb - p.vb;
    const double dc = src.vc - p.vc;
    const double vbe = state.vbe + (p.dvbe_dvb * db + p.dvbe_dvc * dc);
    const double vbc = state.vbc + (p.dvbc_dvb * db + p.dvbc_dvc * dc);
    if (std::isfinite(vbe) && std::isfinite(vbc)) state = StageState{vbe, vbc};
  }
  const LinearisedStage r =
      contour_stage_solve_linearised_economy(d.switch_device, params, state, src, tol, d.vcrit);
  p = Contours::StagePrediction{src.vb,     src.vc,     r.dvbe_dvb, r.dvbc_dvb,
                                r.dvbe_dvc, r.dvbc_dvc, true};
  return r;
}

// Both generators' steps in economy (defined with the generator steps).
KORVEL_HOT void step_generators_economy(Contours& c, const Contours::DeviceCache& d,
                                        const std::array<ContourBias, 2>& bias,
                                        const double (&attack)[2], const double (&decay)[2],
                                        bool release_path, double release_node, double vbe0,
                                        double sense_old, bool edge, bool inputs_same,
                                        double (&out)[2]) noexcept;

}  // namespace

// ---------------------------------------------------------------------------
// Decay step residual

KORVEL_HOT ContourPairResidual contour_pair_residual(const ContourPairContext& x, double a,
                                                     double b) {
  const Contours& c = x.c;
  const ContourGeneratorParams& p = x.params;
  const double r_feed = p.feed_series + c.switch_params.RB;
  const JunctionSolution feed =
      x.economy
          ? contour_junction_solve_c_economy(x.bias.feed_voltage - b, r_feed, x.switch_device,
                                             x.feed_vbe)
          : contour_junction_solve_c(x.bias.feed_voltage - b, r_feed, x.switch_device, x.feed_vbe);
  const double g_f = feed.g;
  const JunctionSolution clamp =
      x.economy
          ? contour_junction_solve_b_economy(b - x.bias.sustain_voltage, x.bias.sustain_resistance,
                                             x.clamp_device, x.clamp_vbe)
          : contour_junction_solve_b(b - x.bias.sustain_voltage, x.bias.sustain_resistance,
                                     x.clamp_device, x.clamp_vbe);
  const double g_c = clamp.g;

  const double is_r = x.release_diode.is;
  const double nvt_r = x.release_diode.n_vt;
  const double e_s = exp_switched(contour_cap80((b - x.sense) / nvt_r));
  double i_y = 0;
  double g_y = 0;
  if (x.release_path) {
    const double e_y = exp_switched(contour_cap80((a - x.release_node) / nvt_r));
    i_y = is_r * (e_y - 1);
    g_y = is_r * e_y / nvt_r;
  }
  const double cap = p.timing_capacitance;
  const double rd = x.decay_resistance;
  const double k_clamp = x.clamp_device.BF + 1;

  ContourPairResidual r;
  r.f0 = a - x.capacitor_old - (c.dt / 2) * ((b - a) / rd - i_y + x.f_old) / cap;
  r.f1 = (c.supply - b) / p.decay_pullup + (a - b) / rd + std::max(feed.i, 0.0) - clamp.i -
         is_r * (e_s - 1);
  r.j00 = 1 + (g_y + 1 / rd) * c.dt / (2 * cap);
  r.j01 = -c.dt / (2 * rd * cap);
  r.j10 = 1 / rd;
  r.j11 = -1 / p.decay_pullup - 1 / rd - (feed.i > 0 ? g_f / (1 + r_feed * g_f) : 0.0) -
          k_clamp * g_c / (1 + std::max(x.bias.sustain_resistance, 0.0) * k_clamp * g_c) -
          is_r * e_s / nvt_r;
  r.feed_vbe = feed.v;
  r.clamp_vbe = clamp.v;
  const double rk_clamp = x.bias.sustain_resistance * k_clamp;
  r.feed_dv = r_feed > 0 ? -1 / (1 + r_feed * g_f) : -1.0;
  r.clamp_dv = rk_clamp > 0 ? 1 / (1 + rk_clamp * g_c) : 1.0;
  return r;
}

// ---------------------------------------------------------------------------
// Tick

void Contours::apply_quality(Quality quality) noexcept {
  fast = quality != Quality::Precise;
  economy = quality == Quality::Economy;
  if (quality == Quality::Precise) {
    node_tolerance = 1e-12;
    pair_tolerance = 1e-11;
  } else {
    node_tolerance = 1e-9;
    pair_tolerance = 1e-9;
  }
}

ContourOutputs Contours::tick(std::uint8_t gate, const ContourControls& controls) noexcept {
  FastMathScope scope(fast);
  const std::array<ContourBias, 2> bias = update_settings(controls);
  const DeviceCache& d = devices();
  const double vbe0 = d.vbe0;
  const bool on = gate != 0;

  // Gate capacitor: charged from the positive rail while the gate is on,
  // discharged toward the negative rail always.
  const double gate_old = gate_capacitor;
  double r_gate = gate_pulldown;
  double v_inf = rail_negative;
  if (on) {
    r_gate = gate_source * gate_pulldown / (gate_source + gate_pulldown);
    v_inf = (rail_positive * gate_pulldown + rail_negative * gate_source) /
            (gate_source + gate_pulldown);
  }
  const double exponent = -dt / (r_gate * gate_capacitance);
  if (!(gate_decay.valid && gate_decay.exponent_bits == bits_of(exponent) &&
        gate_decay.fast == fast)) {
    gate_decay = GateDecay{bits_of(exponent), fast, exp_switched(exponent), true};
  }
  gate_capacitor = (gate_old - v_inf) * gate_decay.factor + v_inf;
  const double drive = on ? rail_positive : gate_capacitor;

  // Change tracking.
  const std::uint64_t temperature_bits = bits_of(temperature);
  const InputCache inputs{controls, filter_load, loudness_load, gate, temperature_bits};
  const bool inputs_same =
      input_cache && input_cache->controls == controls && input_cache->filter_load == filter_load &&
      input_cache->loudness_load == loudness_load && input_cache->gate == gate &&
      input_cache->temperature_bits == temperature_bits;
  if (!inputs_same) {
    input_cache = inputs;
    settled = {false, false};
  }
  const bool retrigger = (controls.retrigger & 1) != 0;
  const TriggerInputs trig{gate, static_cast<std::uint8_t>(retrigger), temperature_bits};
  const bool trigger_same = fast ? (trigger_inputs && trigger_inputs->gate == trig.gate &&
                                    trigger_inputs->retrigger_bit == trig.retrigger_bit &&
                                    trigger_inputs->temperature_bits == trig.temperature_bits)
                                 : inputs_same;
  trigger_inputs = trig;
  bool valid = true;
  if (trigger_same && trigger_settled) {
    trigger_moves_known = false;
  } else {
    trigger_settled = false;
    solve_trigger(d, drive, vbe0, retrigger, trigger_same, gate_capacitor - gate_old);
    valid = std::isfinite(hold) && std::isfinite(trigger);
  }

  const double sense_old = sense;
  const bool release_path = (controls.release & 1) == 0;
  double release_node = kNaN;
  sense = solve_sense(d, release_path, release_node);
  valid = valid && !std::isnan(sense);
  const bool edge = sense_old < supply / 2 && supply / 2 <= sense;

  double out[2];
  const double attack[2] = {controls.filter_attack, controls.loudness_attack};
  const double decay[2] = {controls.filter_decay, controls.loudness_decay};
  if (economy && fast) {
    step_generators_economy(*this, d, bias, attack, decay, release_path, release_node, vbe0,
                            sense_old, edge, inputs_same, out);
  } else {
    for (int g = 0; g < 2; ++g) {
      out[g] = step_generator(g, d, bias[g], attack[g], decay[g], release_path, release_node, vbe0,
                              sense_old, edge, inputs_same);
    }
  }
  if (!valid) {
    // A node solve met a state that is not finite: report it through the
    // outputs so the voice's sample is flagged and the voice replaced.
    for (ContourGeneratorState& s : generators) s.output = kNaN;
    out[0] = out[1] = kNaN;
  }
  return ContourOutputs{out[0], out[1], sense};
}

void Contours::solve_trigger(const DeviceCache& d, double drive, double vbe0, bool retrigger,
                             bool trigger_same, double gate_change) noexcept {
  const double hold_old = hold;
  const double trigger_old = trigger;
  if (!economy) switch_prediction.valid = false;  // switch_state moves without it
  const StageState switch_start = switch_state;
  StageState switch_warm = switch_state;
  // Precise mode starts every stage solve from the tick's stored state, fast
  // mode carries the last solution along.
  auto switch_stage = [&](double base, double collector) {
    StageState st = fast ? switch_warm : switch_start;
    const StageSource src{base, switch_base, collector};
    const LinearisedStage r =
        economy
            ? predicted_stage_solve(d, switch_params, st, src, node_tolerance, switch_prediction)
            : contour_stage_solve_linearised(d.switch_device, switch_params, st, src,
                                             node_tolerance, d.vcrit);
    if (fast) switch_warm = st;
    return r;
  };
  const double r_gate = hold_feed + gate_diode.RS;
  double gate_guess = hold_diode_v;
  auto gate_diode_at = [&](double h) {
    const JunctionSolution j =
        economy ? contour_junction_solve_a_economy(drive - h, r_gate, d.gate.is, d.gate.n_vt,
                                                   gate_guess)
                : contour_junction_solve_a(drive - h, r_gate, d.gate.is, d.gate.n_vt, gate_guess);
    gate_guess = j.v;
    return j;
  };
  const double r_sense = sense_base + switch_params.RB;
  double sense_guess = sense_vbe;
  const double r_trig[2] = {filter_params.trigger_series + gate_diode.RS,
                            loudness_params.trigger_series + gate_diode.RS};
  std::array<double, 2> trig_guess = trigger_diode_v;
  double guess_before = 0;

  const double f_old =
      (gate_diode_at(hold_old).i - switch_stage(hold_old, trigger_old).r.ib) / hold_capacitance;
  double h = hold_old;
  double t = trigger_old;
  const double h_euler = hold_old + dt * f_old;
  // Economy starts each of the sweeps' solves where the same solve of the
  // last tick ended relative to its start; the sweeps and each solve's
  // tolerance stay, so only the start of a converging solve moves.
  const bool predict = economy && trigger_same && trigger_moves_known;
  // The hold node's trapezoidal step at hv, the trigger bus at its present t:
  // the gate diode's current in, the switch transistor's base current out.
  auto hold_residual = [&](double hv) {
    const JunctionSolution j = gate_diode_at(hv);
    const LinearisedStage st = switch_stage(hv, t);
    const double gd = j.g;
    const double f = (hv - hold_old) - (dt / 2) * ((j.i - st.r.ib) / hold_capacitance + f_old);
    const double slope = 1 - (dt / 2) * (-gd / (1 + r_gate * gd) - st.dib_dvb) / hold_capacitance;
    return NewtonEval{f, slope};
  };
  // The trigger bus's current balance at tv, the hold node at its present h:
  // the pull-up in; the switch collector, the sense junction, the retrigger
  // load when it is switched in and the two generators' trigger diodes out.
  auto bus_residual = [&](double tv) {
    const LinearisedStage st = switch_stage(h, tv);
    const JunctionSolution js =
        economy ? contour_junction_solve_c_economy(tv, r_sense, d.switch_device, sense_guess)
                : contour_junction_solve_c(tv, r_sense, d.switch_device, sense_guess);
    sense_guess = js.v;
    const double gs = js.g;
    double f = (supply - tv) / trigger_pullup - st.r.ic - js.i;
    double slope = -1 / trigger_pullup - st.dic_dvc - gs / (1 + r_sense * gs);
    if (retrigger) {
      f -= tv / retrigger_load;
      slope -= 1 / retrigger_load;
    }
    JunctionSolution jd{};
    double gd = 0;
    for (int g = 0; g < 2; ++g) {
      // The two trigger diodes solve one equation from one start while
      // their resistors and warm starts agree: solve it once.
      if (g == 0 || bits_of(r_trig[1]) != bits_of(r_trig[0]) ||
          bits_of(trig_guess[1]) != bits_of(guess_before)) {
        guess_before = trig_guess[g];
        jd = economy ? contour_junction_solve_a_economy(tv - vbe0, r_trig[g], d.gate.is,
                                                        d.gate.n_vt, trig_guess[g])
                     : contour_junction_solve_a(tv - vbe0, r_trig[g], d.gate.is, d.gate.n_vt,
                                                trig_guess[g]);
        gd = jd.g;
      }
      trig_guess[g] = jd.v;
      f -= jd.i;
      slope -= gd / (1 + r_trig[g] * gd);
    }
    return NewtonEval{f, slope};
  };
  std::array<double, 2 * kTriggerSweeps> moves{};
  for (int sweep = 0; sweep < kTriggerSweeps; ++sweep) {
    const double h_lo = hold_old - 20;
    const double h_hi = hold_old + 20;
    const double h_start = predict ? h_euler + trigger_moves[sweep] : h_euler;
    h = safeguarded_newton(hold_residual, h_lo, h_hi, clamp_nan(h_start, h_lo, h_hi),
                           node_tolerance, Residual::Rising);
    moves[sweep] = h - h_euler;
    const double t_before = t;
    const double t_start = predict ? t + trigger_moves[kTriggerSweeps + sweep] : t;
    t = safeguarded_newton(bus_residual, 0, supply, clamp_nan(t_start, 0.0, supply), node_tolerance,
                           Residual::Falling);
    moves[kTriggerSweeps + sweep] = t - t_before;
  }
  trigger_moves = moves;
  trigger_moves_known = economy && std::isfinite(h) && std::isfinite(t);
  trigger_settled = trigger_same && std::fabs(h - hold_old) < 1e-13 &&
                    std::fabs(t - trigger_old) < 1e-13 && std::fabs(gate_change) < 1e-13;
  hold = h;
  trigger = t;
  if (economy) {
    // The warm starts of the next tick are the last solutions of this one,
    // each within the node tolerance of its value at (h, t).
    hold_diode_v = gate_guess;
    sense_vbe = sense_guess;
    switch_state = switch_warm;
    return;
  }
  hold_diode_v = gate_diode_at(h).v;
  sense_vbe = contour_junction_solve_c(t, r_sense, d.switch_device, sense_guess).v;
  StageState last = fast ? switch_warm : switch_start;
  contour_stage_solve(d.switch_device, switch_params, last, StageSource{h, switch_base, t},
                      node_tolerance, d.vcrit);
  switch_state = last;
}

double Contours::solve_sense(const DeviceCache& d, bool release_path,
                             double& release_node) noexcept {
  const StageState sense_start = sense_state;
  StageState sense_warm = sense_state;
  if (!economy) sense_prediction.valid = false;
  auto sense_stage = [&](double s) {
    StageState st = fast ? sense_warm : sense_start;
    const StageSource src{trigger, sense_base, s};
    const LinearisedStage r =
        economy ? predicted_stage_solve(d, switch_params, st, src, node_tolerance, sense_prediction)
                : contour_stage_solve_linearised(d.switch_device, switch_params, st, src,
                                                 node_tolerance, d.vcrit);
    if (fast) sense_warm = st;
    return r;
  };
  ReleaseNode node{
      d.release,    generators[0].capacitor, generators[1].capacitor, release_series, fast,
      release_join, node_tolerance};
  const double is_r = d.release.is;
  const double nvt_r = d.release.n_vt;
  const double r_pullup = sense_pullup_a + sense_pullup_b;

  const double s = safeguarded_newton(
      [&](double sv) {
        const LinearisedStage st = sense_stage(sv);
        double f = (supply - sv) / r_pullup - st.r.ic;
        double slope = -1 / r_pullup - st.dic_dvc;
        for (const ContourGeneratorState& g : generators) {
          const double e = exp_switched(contour_cap80((g.decay_node - sv) / nvt_r));
          f += is_r * (e - 1);
          slope -= is_r * e / nvt_r;
        }
        if (release_path) {
          const double y = release_node_solve(node, sv);
          if (fast) node.warm_start = y;
          const double g_y =
              diode_conductance(node.va - y, d.release) + diode_conductance(node.vb - y, d.release);
          f += (y - sv) / release_series;
          slope -= g_y / (1 + release_series * g_y);
        }
        return NewtonEval{f, slope};
      },
      0, supply, clamp_nan(sense, 0.0, supply), node_tolerance, Residual::Falling);

  if (economy) {
    sense_state = sense_warm;  // the last stage solution, as for the switch
  } else {
    StageState last = fast ? sense_warm : sense_start;
    contour_stage_solve(d.switch_device, switch_params, last, StageSource{trigger, sense_base, s},
                        node_tolerance, d.vcrit);
    sense_state = last;
  }
  if (release_path) {
    release_node = release_node_solve(node, s);
    release_join = fast ? release_node : kNaN;
  } else {
    release_node = s;
    release_join = kNaN;
  }
  return s;
}

namespace {

// A generator's capacitor and decay node after one tick's step, with the
// starts it leaves for the next tick (ContourGeneratorState's fields of the
// same names).
struct CapacitorStep {
  double capacitor;            // V
  double decay_node;           // V
  double feed_vbe, clamp_vbe;  // V
  bool decay_node_stale;
  bool step_known = false;
  double step_capacitor = 0;   // V
  double step_decay_node = 0;  // V
  double feed_slope = 0;       // V/V
  double clamp_slope = 0;      // V/V
};

// The output follower's solution (V) and, in economy, its dv/da there.
struct FollowerSolution {
  double output;
  double gain;
};

// Whether generator g attacks this tick: its latch, set by the sense node's
// rising edge and cleared while the generator's trigger diode conducts (the
// trigger bus is high). Solves that diode, through the shared memo.
[[gnu::always_inline]] inline bool attack_latched(Contours& c, int g,
                                                  const Contours::DeviceCache& d,
                                                  const ContourGeneratorParams& p, double vbe0,
                                                  bool edge) {
  // The trigger diode's solve repeats exactly once its start is its own
  // solution (a settled bus), and the two generators' diodes agree.
  const double trig_a = c.trigger - vbe0;
  const double trig_r = p.trigger_series + c.gate_diode.RS;
  Contours::JunctionMemo& memo = c.trigger_memo;
  if (!(memo.valid && bits_of(memo.a) == bits_of(trig_a) && bits_of(memo.r) == bits_of(trig_r) &&
        bits_of(memo.guess) == bits_of(c.trigger_diode_v[g]) &&
        bits_of(memo.is) == bits_of(d.gate.is) && bits_of(memo.nvt) == bits_of(d.gate.n_vt))) {
    memo = Contours::JunctionMemo{
        trig_a,
        trig_r,
        c.trigger_diode_v[g],
        d.gate.is,
        d.gate.n_vt,
        contour_junction_solve_a(trig_a, trig_r, d.gate.is, d.gate.n_vt, c.trigger_diode_v[g]),
        true};
  }
  const JunctionSolution trig = memo.out;
  c.trigger_diode_v[g] = trig.v;
  bool latch = c.generators[g].attack_latch;
  if (edge) latch = true;
  if (trig.i > 2e-5) latch = false;  // the trigger bus is high: no attack
  return latch;
}

// Attack: the capacitor charges toward the supply through the attack
// resistance, the capacitor's only load in this phase.
[[gnu::always_inline]] inline CapacitorStep attack_step(const Contours& c,
                                                        const ContourGeneratorParams& p,
                                                        const ContourGeneratorState& st,
                                                        double attack) {
  const double cap = p.timing_capacitance;
  double a = st.capacitor;
  const double tau = (nan_max(attack, 0.0) + p.attack_series) * cap;
  const double k = c.dt / (2 * tau);
  a = ((1 - k) * a + 2 * k * (c.supply - 0.025)) / (1 + k);
  return CapacitorStep{a, st.decay_node, st.feed_vbe, st.clamp_vbe, true};
}

// Decay: the trapezoidal step of the capacitor and the decay node together,
// by Newton's method on the pair from economy's predicted start or the Euler
// start, falling back to a clamped solve from the tick's start; a step that
// fails keeps the capacitor and the decay node. DecaySolve holds one step
// between its parts: decay_begin, the first pair solve (pair_newton, or
// contour_pair_newton_lanes beside other generators) and decay_end.
struct DecaySolve {
  const Contours& c;
  const Contours::DeviceCache& d;
  const ContourGeneratorParams& p;
  const ContourBias& bias;
  const ContourGeneratorState& st;
  ContourPairContext ctx;
  double a, b;  // capacitor and decay node at the tick's start, V
  double a_euler, b_start;
  bool predict;
  double a_first, b_first;  // the first solve's start
};

// The junction solves' starts of a pair solve from decay node b0 in ctx.
[[gnu::always_inline]] inline void pair_starts(DecaySolve& s, double b0) {
  const ContourGeneratorState& st = s.st;
  s.ctx.feed_vbe = st.feed_vbe;
  s.ctx.clamp_vbe = st.clamp_vbe;
  if (s.c.economy) {
    // Economy's junction solves start at the last solutions carried to
    // this start's decay node to first order.
    const double feed = st.feed_vbe + st.feed_slope * (b0 - st.decay_node);
    const double clamp = st.clamp_vbe + st.clamp_slope * (b0 - st.decay_node);
    if (std::isfinite(feed) && std::isfinite(clamp)) {
      s.ctx.feed_vbe = feed;
      s.ctx.clamp_vbe = clamp;
    }
  }
}

// One pair solve from (a0, b0); `last` receives the last evaluation with its
// junction solutions carried to the new decay node to first order:
// economy's warm starts for the next evaluation and the next tick.
[[gnu::always_inline]] inline bool pair_newton(DecaySolve& s, double a0, double b0, bool clamp_both,
                                               int steps, double& ra, double& rb,
                                               ContourPairResidual& last) {
  const Contours& c = s.c;
  const bool economy = c.economy;
  ra = a0;
  rb = b0;
  pair_starts(s, b0);
  for (int n = 0; n < steps; ++n) {
    const ContourPairResidual r = contour_pair_residual(s.ctx, ra, rb);
    last = r;
    const double det = r.j00 * r.j11 - r.j01 * r.j10;
    double d0 = (r.f0 * r.j11 - r.j01 * r.f1) / det;
    // std::clamp keeps a NaN step, so a failed solve shows as non-finite.
    const double d1 = std::clamp((r.j00 * r.f1 - r.j10 * r.f0) / det, -0.2, 0.2);
    if (clamp_both) d0 = std::clamp(d0, -0.2, 0.2);
    ra -= d0;
    rb -= d1;
    last.feed_vbe += last.feed_dv * -d1;
    last.clamp_vbe += last.clamp_dv * -d1;
    if (economy && std::isfinite(last.feed_vbe) && std::isfinite(last.clamp_vbe)) {
      // The next evaluation's junction solves start at these solutions.
      s.ctx.feed_vbe = last.feed_vbe;
      s.ctx.clamp_vbe = last.clamp_vbe;
    }
    if (std::fabs(d0) < c.pair_tolerance && std::fabs(d1) < c.pair_tolerance) break;
    if (!std::isfinite(ra) || !std::isfinite(rb)) break;
  }
  return std::isfinite(ra) && std::isfinite(rb) && ra >= c.rail_negative;
}

// The step up to its first pair solve: the decay node solved first when it
// is stale, the capacitor current at the tick's start and the starts.
[[gnu::always_inline]] inline DecaySolve decay_begin(
    const Contours& c, const Contours::DeviceCache& d, const ContourGeneratorParams& p,
    const ContourBias& bias, const ContourGeneratorState& st, double decay, bool release_path,
    double release_node, bool inputs_same) {
  const bool economy = c.economy;
  const double cap = p.timing_capacitance;
  const double a = st.capacitor;
  double b = st.decay_node;
  const double rd = nan_max(decay, 0.0) + 5;
  const double is_r = d.release.is;
  const double nvt_r = d.release.n_vt;
  const double i_y0 =
      release_path ? is_r * (exp_switched(contour_cap80((a - release_node) / nvt_r)) - 1) : 0.0;
  DecaySolve s{c,
               d,
               p,
               bias,
               st,
               ContourPairContext{c, p, bias, d.switch_device, d.clamp_device, d.release, rd, 0.0,
                                  release_node, st.capacitor, c.sense, release_path, st.feed_vbe,
                                  st.clamp_vbe, economy},
               a,
               b,
               0.0,
               0.0,
               false,
               0.0,
               0.0};
  if (st.decay_node_stale) {
    // The trapezoid needs the capacitor current at the start of the tick;
    // after an attack the stored decay node belongs to an older capacitor
    // voltage, and with a small decay resistance its current would throw
    // the step far past the sustain level. Solve the node first.
    b = safeguarded_newton(
        [&](double bv) {
          const ContourPairResidual r = contour_pair_residual(s.ctx, a, bv);
          return NewtonEval{r.f1, r.j11};
        },
        c.rail_negative, c.supply + 1, clamp_nan(b, c.rail_negative, c.supply + 1),
        c.node_tolerance, Residual::Falling);
    s.b = b;
  }
  const double f_old = (b - a) / rd - i_y0;
  s.ctx.f_old = f_old;
  s.b_start = b;
  s.a_euler = a + c.dt * f_old / cap;
  // Economy starts a continuing decay where the last tick's step points:
  // the same solve to the same tolerance, mostly one iteration shorter.
  s.predict = economy && inputs_same && st.step_known && !st.decay_node_stale;
  s.a_first = s.predict ? s.a_euler + st.step_capacitor : s.a_euler;
  s.b_first = s.predict ? s.b_start + st.step_decay_node : s.b_start;
  return s;
}

// The step after its first pair solve, which gave (ra, rb) and `last`: the
// solves that follow a failed one, then the starts left for the next tick.
[[gnu::always_inline]] inline CapacitorStep decay_end(DecaySolve& s, bool first_solved, double ra,
                                                      double rb, ContourPairResidual last) {
  const Contours& c = s.c;
  const ContourGeneratorState& st = s.st;
  const bool economy = c.economy;
  double a = s.a;
  double b = s.b;
  CapacitorStep out{a, b, st.feed_vbe, st.clamp_vbe, st.decay_node_stale};
  if (!first_solved && s.predict) {
    first_solved = pair_newton(s, s.a_euler, s.b_start, false, kDecaySteps, ra, rb, last);
  }
  bool solved = false;
  if (first_solved || pair_newton(s, a, s.b_start, true, kDecayFallbackSteps, ra, rb, last)) {
    a = ra;
    b = rb;
    out.decay_node_stale = false;
    solved = true;
  } else {
    b = st.decay_node;
  }
  out.capacitor = a;
  out.decay_node = b;
  out.step_known = economy && first_solved && !st.decay_node_stale;
  out.step_capacitor = a - s.a_euler;
  out.step_decay_node = b - s.b_start;
  if (economy && solved && std::isfinite(last.feed_vbe) && std::isfinite(last.clamp_vbe)) {
    // The junctions at the final decay node to first order: the next
    // tick's solves start there and converge as from the exact solutions.
    out.feed_vbe = last.feed_vbe;
    out.clamp_vbe = last.clamp_vbe;
    out.feed_slope = last.feed_dv;
    out.clamp_slope = last.clamp_dv;
  } else {
    out.feed_vbe =
        contour_junction_solve_c(s.bias.feed_voltage - b, s.p.feed_series + c.switch_params.RB,
                                 s.d.switch_device, out.feed_vbe)
            .v;
    out.clamp_vbe = contour_junction_solve_b(b - s.bias.sustain_voltage, s.bias.sustain_resistance,
                                             s.d.clamp_device, out.clamp_vbe)
                        .v;
  }
  return out;
}

[[gnu::always_inline]] inline CapacitorStep decay_step(
    const Contours& c, const Contours::DeviceCache& d, const ContourGeneratorParams& p,
    const ContourBias& bias, const ContourGeneratorState& st, double decay, bool release_path,
    double release_node, bool inputs_same) {
  DecaySolve s = decay_begin(c, d, p, bias, st, decay, release_path, release_node, inputs_same);
  double ra;
  double rb;
  ContourPairResidual last{};
  const bool first_solved = pair_newton(s, s.a_first, s.b_first, false, kDecaySteps, ra, rb, last);
  return decay_end(s, first_solved, ra, rb, last);
}

// Output follower: one junction (filter) or a Darlington pair (loudness)
// between the capacitor at a, through follower_base, and the output loaded
// by `load` (S) and the divider; economy solves it with the analytic slope
// from the last output moved with the capacitor.
[[gnu::always_inline]] inline FollowerSolution follower_output(const Contours& c,
                                                               const Contours::DeviceCache& d,
                                                               const ContourGeneratorParams& p,
                                                               const ContourGeneratorState& st,
                                                               double load, double a) {
  const double rail_negative = c.rail_negative;
  const double bf1 = d.switch_device.BF;
  const double bf2 = d.clamp_device.BF;
  const double is1 = d.switch_device.IS;
  const double vt1 = d.switch_device.Vt;
  const double r_divider = p.divider_upper + p.divider_lower;
  auto follower = [&](double v) {
    const double i = std::max(load * v + (v - rail_negative) / r_divider, 0.0);
    if (p.darlington_output) {
      return a - p.follower_base * i / ((bf1 + 1) * (bf1 + 1)) -
             vt1 * std::log1p(i / ((bf1 + 1) * is1)) - vt1 * std::log1p(i / is1) - v;
    }
    return a - p.follower_base * i / ((bf2 + 1) * (bf1 + 1)) -
           vt1 * std::log1p(i / ((bf2 + 1) * is1)) - v;
  };
  const double lo = rail_negative;
  const double hi = a + 1;
  double v;
  double follower_gain = 0;
  if (c.economy) {
    // The follower's residual with its analytic slope.
    const double di_on = load + 1 / r_divider;
    const double kb = p.darlington_output ? (bf1 + 1) * (bf1 + 1) : (bf2 + 1) * (bf1 + 1);
    const double c1 = (p.darlington_output ? bf1 + 1 : bf2 + 1) * is1;
    // The start: the last output moved with the capacitor by the follower's
    // last slope.
    const double moved = st.output + st.follower_gain * (a - st.capacitor);
    const double start = std::isfinite(moved) ? moved : st.output;
    double last_slope = kNaN;
    v = safeguarded_newton(
        [&](double x) {
          const double lin = load * x + (x - rail_negative) / r_divider;
          const double i = std::max(lin, 0.0);
          const double di = lin > 0 ? di_on : 0.0;
          double f = a - p.follower_base * i / kb - vt1 * std::log1p(i / c1);
          double slope = -p.follower_base * di / kb - vt1 * di / (c1 + i);
          if (p.darlington_output) {
            f -= vt1 * std::log1p(i / is1);
            slope -= vt1 * di / (is1 + i);
          }
          last_slope = slope - 1;
          return NewtonEval{f - x, last_slope};
        },
        lo, hi, clamp_nan(start, lo, hi), c.node_tolerance, Residual::Falling);
    const double gain = -1 / last_slope;
    follower_gain = std::isfinite(gain) ? gain : 0.0;
  } else {
    v = safeguarded_newton_numeric(follower, lo, hi, clamp_nan(st.output, lo, hi), c.node_tolerance,
                                   Residual::Falling);
  }
  return FollowerSolution{v, follower_gain};
}

// The generator's state after the tick.
[[gnu::always_inline]] inline void keep_generator_state(ContourGeneratorState& st,
                                                        const CapacitorStep& step,
                                                        const FollowerSolution& follower,
                                                        bool latch) {
  st.capacitor = step.capacitor;
  st.output = follower.output;
  st.decay_node = step.decay_node;
  st.feed_vbe = step.feed_vbe;
  st.clamp_vbe = step.clamp_vbe;
  st.attack_latch = latch;
  st.decay_node_stale = step.decay_node_stale;
  st.step_known = step.step_known;
  st.step_capacitor = step.step_capacitor;
  st.step_decay_node = step.step_decay_node;
  st.follower_gain = follower.gain;
  st.feed_slope = std::isfinite(step.feed_slope) ? step.feed_slope : 0.0;
  st.clamp_slope = std::isfinite(step.clamp_slope) ? step.clamp_slope : 0.0;
}

// A generator's step up to its capacitor step: its attack latch, and
// whether it steps at all (false: it stays settled at its output).
[[gnu::always_inline]] inline bool generator_steps(Contours& c, int g,
                                                   const Contours::DeviceCache& d, double vbe0,
                                                   double sense_old, bool edge, bool& latch) {
  const ContourGeneratorState& st = c.generators[g];
  const ContourGeneratorParams& p = g == 0 ? c.filter_params : c.loudness_params;
  latch = attack_latched(c, g, d, p, vbe0, edge);
  if (latch == st.attack_latch && std::fabs(c.sense - sense_old) < 1e-13 && c.settled[g]) {
    return false;
  }
  c.settled[g] = false;
  return true;
}

// The step after its capacitor step: the output follower, the end of the
// attack and the state kept; returns the output (V).
[[gnu::always_inline]] inline double generator_finish(Contours& c, int g,
                                                      const Contours::DeviceCache& d,
                                                      const ContourBias& bias,
                                                      const CapacitorStep& step, bool latch,
                                                      bool inputs_same) {
  ContourGeneratorState& st = c.generators[g];
  const ContourGeneratorParams& p = g == 0 ? c.filter_params : c.loudness_params;
  const double load = g == 0 ? c.filter_load : c.loudness_load;
  const FollowerSolution follower = follower_output(c, d, p, st, load, step.capacitor);
  const double v = follower.output;
  if (latch && v >= bias.peak_threshold) latch = false;
  c.settled[g] = inputs_same && !latch && std::fabs(step.capacitor - st.capacitor) < 1e-13 &&
                 std::fabs(step.decay_node - st.decay_node) < 1e-13 &&
                 std::fabs(v - st.output) < 1e-13;
  keep_generator_state(st, step, follower, latch);
  return v;
}

}  // namespace

KORVEL_HOT double Contours::step_generator(int g, const DeviceCache& d, const ContourBias& bias,
                                           double attack, double decay, bool release_path,
                                           double release_node, double vbe0, double sense_old,
                                           bool edge, bool inputs_same) noexcept {
  bool latch;
  if (!generator_steps(*this, g, d, vbe0, sense_old, edge, latch)) return generators[g].output;
  const ContourGeneratorState& st = generators[g];
  const ContourGeneratorParams& p = g == 0 ? filter_params : loudness_params;
  const CapacitorStep step =
      latch ? attack_step(*this, p, st, attack)
            : decay_step(*this, d, p, bias, st, decay, release_path, release_node, inputs_same);
  return generator_finish(*this, g, d, bias, step, latch, inputs_same);
}

namespace {

// Economy's steps of both generators: when both decay from an up-to-date
// decay node, their first pair solves run side by side in lanes (a lane
// left by them solves alone); otherwise each steps as step_generator does.
// The generators share no state their steps change, so the order of the
// parts does not matter.
KORVEL_HOT void step_generators_economy(Contours& c, const Contours::DeviceCache& d,
                                        const std::array<ContourBias, 2>& bias,
                                        const double (&attack)[2], const double (&decay)[2],
                                        bool release_path, double release_node, double vbe0,
                                        double sense_old, bool edge, bool inputs_same,
                                        double (&out)[2]) noexcept {
  bool latch[2];
  bool steps[2];
  for (int g = 0; g < 2; ++g) {
    steps[g] = generator_steps(c, g, d, vbe0, sense_old, edge, latch[g]);
    if (!steps[g]) out[g] = c.generators[g].output;
  }
  const auto decays = [&](int g) {
    return steps[g] && !latch[g] && !c.generators[g].decay_node_stale;
  };
  if (!(decays(0) && decays(1))) {
    for (int g = 0; g < 2; ++g) {
      if (!steps[g]) continue;
      const ContourGeneratorState& st = c.generators[g];
      const ContourGeneratorParams& p = g == 0 ? c.filter_params : c.loudness_params;
      const CapacitorStep step = latch[g] ? attack_step(c, p, st, attack[g])
                                          : decay_step(c, d, p, bias[g], st, decay[g], release_path,
                                                       release_node, inputs_same);
      out[g] = generator_finish(c, g, d, bias[g], step, latch[g], inputs_same);
    }
    return;
  }
  DecaySolve solves[2] = {decay_begin(c, d, c.filter_params, bias[0], c.generators[0], decay[0],
                                      release_path, release_node, inputs_same),
                          decay_begin(c, d, c.loudness_params, bias[1], c.generators[1], decay[1],
                                      release_path, release_node, inputs_same)};
  std::array<ContourPairLane, 2> lanes;
  for (int g = 0; g < 2; ++g) {
    DecaySolve& s = solves[g];
    pair_starts(s, s.b_first);
    lanes[g] = ContourPairLane{&s.ctx, s.a_first, s.b_first};
  }
  std::array<ContourPairLaneResult, 2> results;
  contour_pair_newton_lanes(lanes, kDecaySteps, results);
  for (int g = 0; g < 2; ++g) {
    DecaySolve& s = solves[g];
    const ContourPairLaneResult& r = results[g];
    CapacitorStep step;
    if (r.left) {
      double ra;
      double rb;
      ContourPairResidual last{};
      const bool solved = pair_newton(s, s.a_first, s.b_first, false, kDecaySteps, ra, rb, last);
      step = decay_end(s, solved, ra, rb, last);
    } else {
      step = decay_end(s, r.solved, r.a, r.b, r.last);
    }
    out[g] = generator_finish(c, g, d, bias[g], step, latch[g], inputs_same);
  }
}

}  // namespace

}  // namespace korvel
