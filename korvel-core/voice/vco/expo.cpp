/*
 * Solves the exponential converter's network and tabulates the result. A parameter record and a
 * temperature are first reduced to node voltages, resistances and a reference current, which
 * expo_solve iterates on until the output collector current settles. The table side expresses an
 * input current as one coordinate, inverts the solve by bisection to find the coordinate range,
 * fills two columns of log currents over it, and reads them back by cubic interpolation. Finished
 * tables are immutable and shared through a single process-wide cache.
 */
#include "korvel-core/voice/vco/expo.hpp"

#include <cmath>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/table_cache.hpp"

namespace korvel {

namespace {

// The summing-node side of the converter at temperature T: all the table
// coordinate needs.
struct ExpoSummingNode {
  double r_tc;     // feedback resistor at T, ohm
  double v_sum;    // summing node, V
  double i_off;    // offset current, A
  double v_tail0;  // tail node without emitter current, V
};

ExpoSummingNode expo_summing_node(const ExpoParams& p, double temperature) {
  ExpoSummingNode n;
  // With the default parts at 35 C this is 1000 * (1 + 10 * 0.0035) = 1035 ohm.
  n.r_tc = p.r_tempco * (1 + (temperature - 25) * p.tempco);
  n.v_sum = expo_summing_voltage(p);
  n.i_off = p.offset_on ? (p.v_neg - n.v_sum) / (p.r_offset_trim + p.r_offset) : 0.0;
  // The tail node as a divider between v_neg through r_tail and the summing node through r_track.
  // expo_solve uses the same expression with the emitter current's drop added.
  n.v_tail0 = (p.v_neg + n.v_sum * p.r_tail / p.r_track) / (1 + p.r_tail / p.r_track);
  return n;
}

// Every quantity the converter's operations share.
struct ExpoNetwork : ExpoSummingNode {
  double i_ref;     // reference current, A
  double fraction;  // scale divider ratio
  double r_source;  // its source resistance, ohm
};

ExpoNetwork expo_network(const ExpoParams& p, double temperature) {
  ExpoNetwork n;
  // Assigns the inherited summing-node fields in one go; the fields below belong to ExpoNetwork
  // alone.
  static_cast<ExpoSummingNode&>(n) = expo_summing_node(p, temperature);
  n.i_ref = -p.v_ref_collector / p.r_ref - p.i_bias;
  // The trimmer's two parts always add up to r_scale_pot. With the defaults r_top is 83 and r_bot
  // 1050 ohm, so the fraction is 1050 / 1133, about 0.927, and the source resistance about 76.9
  // ohm.
  const double r_top = p.r_scale_top + (1 - p.scale_wiper) * p.r_scale_pot;
  const double r_bot = p.r_scale_bottom + p.scale_wiper * p.r_scale_pot;
  n.fraction = r_bot / (r_top + r_bot);
  n.r_source = r_top * r_bot / (r_top + r_bot);
  return n;
}

ExpoCoordinateTerms coordinate_terms(const ExpoParams& p, const ExpoSummingNode& n) {
  // The values are positional and must follow the field order of ExpoCoordinateTerms. The last one
  // is the current through r_track without emitter current, times the feedback resistor.
  return {n.v_sum, n.r_tc, n.i_off, p.i_bias, n.r_tc * (n.v_tail0 - n.v_sum) / p.r_track};
}

double coordinate(const ExpoParams& p, const ExpoSummingNode& n, double input_current) {
  return expo_coordinate_at(coordinate_terms(p, n), input_current);
}

// ln ic_out (collector at 0 V, no guess) at coordinate x, where the
// coordinate at zero input current is x0.
double log_current_at(const ExpoParams& p, const ExpoNetwork& n, double temperature, double x0,
                      double x) {
  // The coordinate is linear in the input current with slope -r_tc, so (x0 - x) / r_tc recovers
  // the current that belongs to x.
  return std::log(
      expo_solve(p, (x0 - x) / n.r_tc, kExpoMainCollector, temperature, std::nullopt).ic_out);
}

// d(ln ic_out)/dx from x0 to the coordinate of a 10 uA input.
double log_slope(const ExpoParams& p, const ExpoNetwork& n, double temperature, double x0) {
  // With r_tc = 1000 ohm, 10 uA moves the coordinate by -0.01 V, so the divisor below is negative.
  const double x1 = x0 - n.r_tc * 1e-5;
  return (log_current_at(p, n, temperature, x0, x1) - log_current_at(p, n, temperature, x0, x0)) /
         (x1 - x0);
}

double expo_column(const ExpoParams& p, double temperature, double input_current,
                   double collector_voltage) {
  // No guess is passed, so a point's value does not depend on which points were solved before it.
  return std::log(
      expo_solve(p, input_current, collector_voltage, temperature, std::nullopt).ic_out);
}

double expo_column_main(const ExpoParams& p, double temperature, double input_current) {
  return expo_column(p, temperature, input_current, kExpoMainCollector);
}

double expo_column_offset(const ExpoParams& p, double temperature, double input_current) {
  return expo_column(p, temperature, input_current, kExpoOffsetCollector);
}

constexpr int kSolvePasses = 16;
constexpr double kSolveTolerance = 1e-11;         // relative change of ic_out
constexpr double kTailVbc = -3.3999999999999995;  // tail transistor's fixed vbc, V
constexpr int kBisections = 100;

}  // namespace

KORVEL_HOT double expo_summing_voltage(const ExpoParams& p) {
  // The non-inverting input is the conductance-weighted mean of v_ext and v_ref, less the bias
  // current's drop. With g_ext = 0 it reduces to v_ref - i_bias * r_ref_in, plus the offset
  // voltage.
  return (p.v_ext * p.g_ext + p.v_ref / p.r_ref_in - p.i_bias) / (1 / p.r_ref_in + p.g_ext) +
         p.v_offset;
}

ExpoSolution expo_solve(const ExpoParams& p, double input_current, double collector_voltage,
                        double temperature, std::optional<double> guess) {
  const ExpoNetwork n = expo_network(p, temperature);
  const ScaledBjt s = p.transistor.at_temperature(temperature);
  const double vaf = p.transistor.VAF;
  const double rb = p.transistor.RB;
  const double re = p.transistor.RE;
  const double track = p.r_tail / p.r_track;

  ExpoSolution r{};
  r.ic_ref = n.i_ref;
  r.v_sum = n.v_sum;
  // Without a guess the iteration starts from equal currents in both transistors, and both bases
  // start at v_ref.
  double ic_out = guess ? *guess : n.i_ref;
  double vb_ref = p.v_ref;
  double vb_out = p.v_ref;
  for (int pass = 0; pass < kSolvePasses; ++pass) {
    // Base currents use the base voltages and the output current of the previous pass; everything
    // after them is updated in order around the loop, from tail to op-amp to bases.
    const double ib_ref = bjt_base_current(s, n.i_ref, vb_ref - p.v_ref_collector, vaf);
    const double ib_out = bjt_base_current(s, ic_out, vb_out - collector_voltage, vaf);
    const double ie_ref = n.i_ref + ib_ref;
    const double ie_out = ic_out + ib_out;
    const double i_tail = ie_ref + ie_out;
    const double ib_tail = bjt_base_current(s, i_tail, kTailVbc, vaf);
    const double v_tail = ((i_tail + ib_tail) * p.r_tail + p.v_neg + n.v_sum * track) / (1 + track);
    const double v_opamp =
        n.v_sum - n.r_tc * ((v_tail - n.v_sum) / p.r_track + input_current + n.i_off - p.i_bias);
    // The op-amp output reaches the reference base through the scale divider, loaded by that
    // transistor's base current.
    vb_ref = p.v_ref + (v_opamp - p.v_ref) * n.fraction - n.r_source * ib_ref;
    vb_out = p.v_ref - p.r_base_out * ib_out;
    const double vi_ref = vb_ref - rb * ib_ref;
    const double vi_out = vb_out - rb * ib_out;
    // The difference of the internal base-emitter voltages in units of Vt, after the drops in RB
    // and RE. Raising it by ln 2, about 0.693, doubles the exponential factor below, and the two
    // Early factors then account for the different collector voltages.
    const double u = ((vi_out - re * ie_out) - (vi_ref - re * ie_ref)) / s.Vt;
    const double next = n.i_ref * exp_switched(u) * (1 - (vi_out - collector_voltage) / vaf) /
                        (1 - (vi_ref - p.v_ref_collector) / vaf);
    // The change is measured against the previous iterate, so this has to come before ic_out is
    // overwritten. A NaN compares false and runs through all passes.
    const bool converged = std::fabs(next / ic_out - 1) < kSolveTolerance;
    ic_out = next;
    r.ib_out = ib_out;
    r.ib_ref = ib_ref;
    r.v_opamp = v_opamp;
    r.v_tail = v_tail;
    if (converged) break;
  }
  r.ic_out = ic_out;
  r.vb_ref = vb_ref;
  r.vb_out = vb_out;
  return r;
}

KORVEL_HOT double expo_table_coordinate(const ExpoParams& p, double temperature,
                                        double input_current) {
  return coordinate(p, expo_summing_node(p, temperature), input_current);
}

ExpoCoordinateTerms expo_coordinate_terms(const ExpoParams& p, double temperature) {
  return coordinate_terms(p, expo_summing_node(p, temperature));
}

double expo_invert(const ExpoParams& p, double temperature, double target_current) {
  const ExpoNetwork n = expo_network(p, temperature);
  const double x0 = coordinate(p, n, 0.0);
  const double k = log_slope(p, n, temperature, x0);
  const double l0 = log_current_at(p, n, temperature, x0, x0);
  const double target = std::log(target_current);
  // Extends the slope measured near zero input current linearly to the target, in log units.
  const double estimate = (target - l0) / k + x0;
  const double half_width = std::fabs(2 / k);
  double lo = estimate - half_width;
  double hi = estimate + half_width;
  // A NaN slope is treated as falling, so the loop still has a defined direction.
  const bool falling = k <= 0 || std::isnan(k);
  for (int i = 0; i < kBisections; ++i) {
    const double m = (lo + hi) / 2;
    const bool below = log_current_at(p, n, temperature, x0, m) < target;
    // On a falling curve a current below the target means m is too large, so hi moves down; on a
    // rising curve lo moves up instead.
    if (below != falling) {
      lo = m;
    } else {
      hi = m;
    }
  }
  return (lo + hi) / 2;
}

bool expo_key_eq(const ExpoParams& a, const ExpoParams& b) {
  // Both lists must hold the same fields in the same order. A field added to ExpoParams has to be
  // compared here too, or records that differ only in it would share one table. A NaN in any
  // listed field makes the records unequal, even a record to itself.
  const double av[] = {
      a.r_tempco,    a.tempco,          a.r_offset_trim,  a.r_offset,   a.r_track, a.r_scale_top,
      a.r_scale_pot, a.scale_wiper,     a.r_scale_bottom, a.r_base_out, a.r_ref,   a.r_tail,
      a.v_ref,       a.v_ref_collector, a.v_neg,          a.r_ref_in,   a.v_ext,   a.g_ext};
  const double bv[] = {
      b.r_tempco,    b.tempco,          b.r_offset_trim,  b.r_offset,   b.r_track, b.r_scale_top,
      b.r_scale_pot, b.scale_wiper,     b.r_scale_bottom, b.r_base_out, b.r_ref,   b.r_tail,
      b.v_ref,       b.v_ref_collector, b.v_neg,          b.r_ref_in,   b.v_ext,   b.g_ext};
  for (std::size_t i = 0; i < std::size(av); ++i) {
    if (!(av[i] == bv[i])) return false;
  }
  return a.offset_on == b.offset_on && a.v_offset == b.v_offset && a.i_bias == b.i_bias &&
         BjtParams::eq(a.transistor, b.transistor);
}

ExpoTable::ExpoTable(const ExpoParams& p, double t) {
  const ExpoNetwork n = expo_network(p, t);
  const double x_a = expo_invert(p, t, 1e-11);
  const double x_b = expo_invert(p, t, 0.002);
  // Taking the smaller end as the start keeps the step positive whichever way the current runs
  // along the coordinate.
  x_start = nan_min(x_a, x_b);
  // 4096 points span 4095 intervals, so the last point lands on the far end of the range.
  x_step = (nan_max(x_a, x_b) - x_start) / static_cast<double>(kExpoTablePoints - 1);
  const double x0 = coordinate(p, n, 0.0);
  for (std::size_t i = 0; i < kExpoTablePoints; ++i) {
    const double x = x_start + static_cast<double>(i) * x_step;
    const double input_current = (x0 - x) / n.r_tc;
    main[i] = expo_column_main(p, t, input_current);
    offset[i] = expo_column_offset(p, t, input_current);
  }
  r_offset_trim = p.r_offset_trim;
  scale_wiper = p.scale_wiper;
  temperature = t;
}

bool ExpoTable::serves(const ExpoParams& p, double t) const noexcept {
  // v_ext, g_ext and offset_on are not checked, because their effect is already contained in the
  // coordinate the caller passes.
  return bits_of(p.r_offset_trim) == bits_of(r_offset_trim) &&
         bits_of(p.scale_wiper) == bits_of(scale_wiper) && bits_of(t) == bits_of(temperature);
}

KORVEL_HOT std::optional<ExpoCurrents> ExpoTable::lookup(const ExpoParams& p, double t,
                                                         double x) const noexcept {
  if (!serves(p, t)) return std::nullopt;
  const double b = (x - x_start) / x_step;
  // The cubic reads points i - 1 to i + 2: b = 1.25 uses points 0 to 3 with f = 0.25. Written as a
  // negation, the test also rejects a NaN before the cast to an index.
  if (!(b >= 1 && b < static_cast<double>(kExpoTablePoints - 3))) return std::nullopt;
  const auto i = static_cast<std::size_t>(b);
  const double f = b - static_cast<double>(i);
  const auto read = [&](const std::array<double, kExpoTablePoints>& c) {
    // fast_exp is exact outside |y| < 700 and for NaN, whatever the flag.
    return fast_exp(catmull_rom(c[i - 1], c[i], c[i + 1], c[i + 2], f));
  };
  return ExpoCurrents{read(main), read(offset)};
}

std::shared_ptr<const ExpoTable> expo_table_cache_get(const ExpoParams& params,
                                                      double temperature) {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together.
  static TableCache<ExpoParams, ExpoTable, expo_key_eq> cache;
  return cache.get(params, temperature,
                   [](const ExpoParams& p, double t) { return ExpoTable(p, t); });
}

}  // namespace korvel
