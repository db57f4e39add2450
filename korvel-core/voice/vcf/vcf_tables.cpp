// The ladder filter's slow side: the bias point of the ladder at a tail
// current, the drive stage from the cutoff summing node to the tail current,
// their tables and the two process-wide caches that share them.
#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/table_cache.hpp"
#include "korvel-core/voice/common/build_slices.hpp"
#include "korvel-core/voice/vcf/vcf.hpp"

namespace korvel {

namespace {

// Depletion capacitance of a junction at forward voltage v, linearised above
// half the built-in potential.
double depletion_capacitance(double cj, double vj, double mj, double v) {
  if (v < vj / 2) return cj * std::pow(1 - v / vj, -mj);
  return cj * std::pow(0.5, -(1 + mj)) * (1 - 0.5 * (1 + mj) + mj * v / vj);
}

}  // namespace

// ---------------------------------------------------------------------------
// Bias point

LadderBiasPoint vcf_small_signal_entry(const LadderParams& P, double current, double temperature) {
  const BjtParams& q = P.ladder_transistor;
  const ScaledBjt s = q.at_temperature(temperature);
  const double v = P.ladder_vbc;

  // Tail currents up the ladder: each level loses the base currents of the
  // pair below. c + Ib(c) = h by three fixed-point passes.
  std::array<double, 5> tail{};
  tail[0] = nan_max(current, 0.0);
  for (std::size_t j = 0; j < 4; ++j) {
    const double h = tail[j] / 2;
    const double c1 = h * s.BF / (s.BF + 1);
    const double b1 = bjt_base_current(s, c1, v, q.VAF);
    const double b2 = bjt_base_current(s, h - b1, v, q.VAF);
    const double b3 = bjt_base_current(s, h - b2, v, q.VAF);
    tail[j + 1] = 2 * nan_max(h - b3, 0.0);
  }

  const double cjc = depletion_capacitance(q.CJC, q.VJC, q.MJC, v);
  const double q1 = 1 / (1 - v / q.VAF);
  LadderBiasPoint e{};
  std::array<double, 4> slope{};
  std::array<double, 4> half{};
  for (std::size_t k = 0; k < 4; ++k) {
    const double i_k = tail[k + 1];
    const double h = i_k / 2;
    const double hp = nan_max(h, 1e-30);
    slope[k] = bjt_base_current_slope(s, h, v, q.VAF);  // dIb/dIc
    half[k] = h;
    const double vbe = s.Vt * std::log(hp / s.IS);
    const double cje = depletion_capacitance(q.CJE, q.VJE, q.MJE, vbe);
    const double qk = q1 * (1 + q1 * hp / s.IKF);
    const double d = 1 - q1 * hp / (s.IKF * std::sqrt(1 + 4 * hp * qk / s.IKF));
    e.stage_current[k] = i_k;
    e.stage_degeneration[k] = i_k * (q.RE + q.RB * slope[k] / (1 + slope[k]));
    e.stage_thermal_voltage[k] = s.Vt / d;
    e.stage_capacitance[k] = P.capacitance + (cje + q.TF * h * d / s.Vt + cjc) / 2;
  }
  const double base = slope[0] * half[0];
  e.input_base_current = base;
  e.input_degeneration = (2 * base + tail[1]) * q.RE + 2 * q.RB * base;
  e.input_thermal_voltage = e.stage_thermal_voltage[0];
  return e;
}

LadderBiasTable vcf_bias_table_build(const LadderParams& params, double temperature) {
  // A shared table must not depend on the flag of the thread that built it.
  FastMathScope exact(false);
  LadderBiasTable table;
  table.reserve(kBiasTablePoints);
  constexpr double lo = kBiasTableLnLow;
  constexpr double hi = -4.605170185988091;  // ln 0.01
  for (std::size_t i = 0; i < kBiasTablePoints; ++i) {
    const double current = std::exp(static_cast<double>(i) * (hi - lo) / 1023 + lo);
    table.push_back(vcf_small_signal_entry(params, current, temperature));
  }
  return table;
}

// ---------------------------------------------------------------------------
// Drive stage

namespace {

// Evaluations of bracket_root and Newton iterations of the expo transistor's
// junctions at one drive point: bounds on a table point's work, past which
// the last candidate or iterate stands.
constexpr int kBracketEvaluations = 100;
constexpr int kExpoIterations = 100;

// Root of a residual that rises with its variable, between lo and hi: false
// position with a bisection on every third step or whenever the false-position
// point leaves the bracket; stops on an exact zero, a bracket below 1e-12 or
// after kBracketEvaluations evaluations, and answers the last candidate.
template <class Residual>
double bracket_root(double lo, double hi, Residual&& residual) {
  double f_lo = residual(lo);
  double f_hi = residual(hi);
  double candidate = lo;
  for (int k = 0; k < kBracketEvaluations; ++k) {
    candidate = lo - (hi - lo) * f_lo / (f_hi - f_lo);
    if (k % 3 == 2 || !(candidate > lo && candidate < hi)) candidate = (lo + hi) / 2;
    const double f = residual(candidate);
    if (f < 0) {
      lo = candidate;
      f_lo = f;
    } else {
      hi = candidate;
      f_hi = f;
    }
    if (f == 0 || hi - lo < 1e-12) break;
  }
  return candidate;
}

struct DriveContext {
  const DriveParams& d;
  ScaledBjt buffer;
  ScaledBjt expo;
  ScaledBjt ladder;
  double trim_voltage;     // Thevenin source of the bias trim, V
  double trim_resistance;  // ohm
  double tap_divider;      // R6 / (R1 + ... + R6)
  double tap_load;         // S1 + ... + S5, S_k = R1 + ... + R_k, ohm
};

struct ExpoEval {
  double f0, f1;  // base loop and collector loop residuals, V
  double ic, ib;
  double vc;  // collector voltage the ladder side requires, V
};

// The expo transistor at junction voltages vbe, vbc with its base node at g,
// and the collector voltage that the ladder's tail side sets for its current.
ExpoEval drive_point_currents(const DriveContext& c, double vbe, double vbc, double g) {
  const BjtParams& x = c.d.expo_transistor;
  const BjtParams& l = c.d.ladder_transistor;
  const BjtTerminalCurrents t = bjt_currents_exact(c.expo, vbe, vbc, x.VAF);
  const double f0 = vbe + x.RE * (t.Ic + t.Ib) + x.RB * t.Ib - g;

  const double h = nan_max(t.Ic, 1e-15) / 2;
  const double ib_l = bjt_base_current(c.ladder, h, -0.9, l.VAF);
  const double q = 1 / (1 + 0.9 / l.VAF);
  const double hp = nan_max(h, 1e-30);
  const double vbe_l = c.ladder.Vt * std::log1p((hp * q / c.ladder.IKF + 1) * q * hp / c.ladder.IS);
  const double v_tap = (c.d.positive_supply - 2 * ib_l * c.tap_load) * c.tap_divider;
  const double vc = v_tap - c.d.ladder_base_resistance * ib_l -
                    ((h + ib_l) * l.RE + vbe_l + ib_l * l.RB) - c.d.tail_resistance * t.Ic;
  const double f1 = x.RC * t.Ic + vbe + x.RE * (t.Ic + t.Ib) - vbc - vc;
  return {f0, f1, t.Ic, t.Ib, vc};
}

struct DriveSolve {
  double tail_current;
  double node_voltage;
  double expo_base_voltage;
  double expo_collector_voltage;
  double residual;  // V; rises with the assumed expo base voltage
  double input_current;
};

// The drive stage for summing-node voltage x and an assumed expo base node g.
DriveSolve drive_point_solve(const DriveContext& c, double x, double g) {
  // Expo transistor by Newton in (vbe, vbc), forward-difference Jacobian.
  constexpr double dv = 1e-7;
  double vbe = nan_min(g - 0.02, 0.75);
  double vbc = -0.5;
  const double max_rise = 2 * c.expo.Vt;
  for (int it = 0; it < kExpoIterations; ++it) {
    const ExpoEval e = drive_point_currents(c, vbe, vbc, g);
    const ExpoEval eb = drive_point_currents(c, vbe + dv, vbc, g);
    const ExpoEval ec = drive_point_currents(c, vbe, vbc + dv, g);
    const double j00 = (eb.f0 - e.f0) / dv;
    const double j01 = (ec.f0 - e.f0) / dv;
    const double j10 = (eb.f1 - e.f1) / dv;
    const double j11 = (ec.f1 - e.f1) / dv;
    const double det = j00 * j11 - j01 * j10;
    const double d0 = clamp_nan(-(e.f0 * j11 - j01 * e.f1) / det, -0.2, max_rise);
    const double d1 = clamp_nan(-(j00 * e.f1 - j10 * e.f0) / det, -0.2, max_rise);
    vbe += d0;
    vbc += d1;
    if (std::fabs(d0) < 1e-13 && std::fabs(d1) < 1e-13) break;
  }
  const ExpoEval e = drive_point_currents(c, vbe, vbc, g);

  // The trim current that does not enter the expo base flows in the buffer.
  const double i_b = nan_max((c.trim_voltage - g) / c.trim_resistance - e.ib, 1e-15);
  const double v_cb = c.d.buffer_collector_resistance * i_b + c.d.negative_supply - x;
  const BjtParams& bq = c.d.buffer_transistor;
  const double v_eb = bracket_root(-0.5, 1.2, [&](double veb) {
    const BjtTerminalCurrents t = bjt_currents_exact(c.buffer, veb, v_cb, bq.VAF);
    return t.Ic + t.Ib - i_b;
  });
  const double ib_buf = bjt_currents_exact(c.buffer, v_eb, v_cb, bq.VAF).Ib;
  const double r = g - (i_b * bq.RE + ib_buf * bq.RB + v_eb) - x;
  return {e.ic, x, g, e.vc, r, ib_buf};
}

DriveContext drive_context(const DriveParams& d, double temperature) {
  const double p = d.bias_trim_position;
  double total = 0;
  double load = 0;
  for (std::size_t k = 0; k < 6; ++k) {
    total += d.bias_string[k];
    if (k < 5) load += total;
  }
  return DriveContext{d,
                      d.buffer_transistor.at_temperature(temperature),
                      d.expo_transistor.at_temperature(temperature),
                      d.ladder_transistor.at_temperature(temperature),
                      d.positive_supply * (1 - p),
                      10000 * p * (1 - p) + d.bias_trim_series_resistance,
                      d.bias_string[5] / total,
                      load};
}

DrivePoint drive_point(const DriveContext& c, double x) {
  const double g =
      bracket_root(-1.5, 1.5, [&](double node) { return drive_point_solve(c, x, node).residual; });
  const DriveSolve s = drive_point_solve(c, x, g);
  return {s.tail_current, x, s.expo_base_voltage, s.expo_collector_voltage, s.input_current};
}

}  // namespace

DrivePoint vcf_drive_point(const DriveParams& params, double x, double temperature) {
  return drive_point(drive_context(params, temperature), x);
}

DriveTable vcf_drive_table_build(const DriveParams& params, double temperature,
                                 std::size_t slices) {
  const DriveContext c = drive_context(params, temperature);
  DriveTable t{std::vector<double>(kDriveTablePoints), std::vector<double>(kDriveTablePoints),
               params, temperature};
  // Every point is solved afresh, so the points run side by side: each
  // thread takes every n-th point (the cost of a point varies along the
  // range, so interleaved shares stay even).
  const std::size_t n = std::clamp<std::size_t>(slices, 1, kDriveTablePoints);
  run_in_slices(n, n, [&c, &t, n](std::size_t first, std::size_t last) {
    FastMathScope exact(false);  // the shared table must not depend on the builder's flag
    for (std::size_t share = first; share < last; ++share) {
      for (std::size_t i = share; i < kDriveTablePoints; i += n) {
        const DrivePoint p =
            drive_point(c, static_cast<double>(i) * kDriveTableStep + kDriveTableOrigin);
        t.ln_tail_current[i] = std::log(p.tail_current);
        t.input_current[i] = p.input_current;
      }
    }
  });
  return t;
}

KORVEL_HOT CutoffCurrent vcf_cutoff_current(const DriveTable& table, double a, double b) noexcept {
  const auto input = [&](double x) __attribute__((always_inline)) {
    return table_hermite_value(table.input_current, kDriveTableOrigin, kDriveTableStep, x);
  };
  const double x0 = a / b;
  const double x1 = (input(x0) + a) / b;
  const double x2 = (input(x1) + a) / b;
  const double l =
      table_hermite_value(table.ln_tail_current, kDriveTableOrigin, kDriveTableStep, x2);
  return {exp_switched(l), x2};
}

// ---------------------------------------------------------------------------
// Key comparison and the process-wide caches

namespace {

template <std::size_t N>
bool all_equal(const std::array<double, N>& a, const std::array<double, N>& b) {
  for (std::size_t i = 0; i < N; ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// The plain doubles of each record, the transistor records aside.
std::array<double, 18> scalar_fields(const LadderParams& p) {
  return {p.capacitance,
          p.ladder_vbc,
          p.input_coupling_capacitance,
          p.input_resistance,
          p.bias_resistance_a,
          p.bias_resistance_b,
          p.bias_capacitance,
          p.output_coupling_capacitance,
          p.output_load_resistance,
          p.output_resistance,
          p.output_emitter_resistance,
          p.output_shunt_resistance,
          p.output_shunt_capacitance,
          p.feedback_coupling_capacitance,
          p.emphasis_resistance,
          p.trim_resistance,
          p.trim_position,
          p.feedback_resistance};
}

std::array<double, 16> scalar_fields(const DriveParams& p) {
  return {p.bias_trim_position,      p.bias_trim_series_resistance,
          p.summing_trim_resistance, p.summing_resistance,
          p.aux_resistance,          p.buffer_collector_resistance,
          p.tail_resistance,         p.positive_supply,
          p.negative_supply,         p.bias_string[0],
          p.bias_string[1],          p.bias_string[2],
          p.bias_string[3],          p.bias_string[4],
          p.bias_string[5],          p.ladder_base_resistance};
}

}  // namespace

bool LadderParams::eq(const LadderParams& a, const LadderParams& b) {
  return all_equal(scalar_fields(a), scalar_fields(b)) &&
         BjtParams::eq(a.ladder_transistor, b.ladder_transistor);
}

bool DriveParams::eq(const DriveParams& a, const DriveParams& b) {
  const BjtParams at[] = {a.buffer_transistor, a.expo_transistor, a.ladder_transistor};
  const BjtParams bt[] = {b.buffer_transistor, b.expo_transistor, b.ladder_transistor};
  return all_equal(scalar_fields(a), scalar_fields(b)) && device_blocks_eq(at, bt, 3);
}

std::shared_ptr<const LadderBiasTable> vcf_bias_table(const LadderParams& params,
                                                      double temperature) {
  static TableCache<LadderParams, LadderBiasTable> cache;
  return cache.get(params, temperature, vcf_bias_table_build);
}

std::shared_ptr<const DriveTable> vcf_drive_table(const DriveParams& params, double temperature) {
  static TableCache<DriveParams, DriveTable> cache;
  return cache.get(params, temperature, [](const DriveParams& p, double t) {
    return vcf_drive_table_build(p, t, build_slices());
  });
}

}  // namespace korvel
