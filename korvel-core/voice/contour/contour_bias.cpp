// The contour circuit's bias network and its caches: the generators' feed,
// peak threshold and sustain sources, and the devices at the temperature.
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/mna.hpp"
#include "korvel-core/voice/contour/contour.hpp"

namespace korvel {

namespace {

// Bitwise equality of two parameter records (all doubles, no padding).
template <class T>
bool same_bits(const T& a, const T& b) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % sizeof(double) == 0);
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

bool same_diode(const DiodeParams& a, const DiodeParams& b) {
  return a.IS == b.IS && a.N == b.N && a.RS == b.RS && a.EG == b.EG && a.XTI == b.XTI;
}

// Fixed-point passes on the reference follower's emitter voltage: only its
// base current and its junction's logarithm feed back, so each pass shrinks
// the error about a hundredfold (six leave it near 1e-13 V with the default
// parts).
constexpr int kFollowerPasses = 6;

}  // namespace

// ---------------------------------------------------------------------------
// Bias

ContourBias contour_bias_network(const Contours& c, const ContourGeneratorParams& p, double x) {
  const ScaledBjt s1 = c.switch_params.at_temperature(c.temperature);
  const ScaledBjt s2 = c.clamp_params.at_temperature(c.temperature);
  const ScaledDiode gate = c.gate_diode.at_temperature(c.temperature);
  const double vaf = c.switch_params.VAF;
  ContourBias bias;

  // Reference follower feeding the decay node's feed junction: a fixed point
  // of its emitter voltage t.
  const double vbe0 = s1.Vt * std::log(5e-4 / s1.IS);
  const double vf = 2 + s1.Vt * std::log(s1.BF * 0.0013 / s1.IS);
  const double h = p.reference_feed + p.reference_feed_extra;
  const double u = 1 + h / p.reference_bias;
  double t = 7.5;
  for (int pass = 0; pass < kFollowerPasses; ++pass) {
    const double i =
        std::max((t - vf) / p.feed_series, 0.0) + (t - c.rail_negative) / p.reference_load;
    const double ib = bjt_base_current(s1, i, -1, vaf);
    t = (c.supply - ib * h + vbe0 * h / p.reference_bias) / u - s1.Vt * std::log1p(i / s1.IS);
  }
  bias.feed_voltage = t;

  // Peak comparator: the output level at which the comparator's junctions and
  // the gate-type diode conduct g.
  const double vb = s1.Vt * std::log(0.002 / s1.IS);
  const double vc = s2.Vt * std::log(0.005 / s2.IS);
  const double vh = (c.supply - vc - 0.05) / (p.reference_feed * s1.BF) * p.comparator_lower + vb;
  const double ih = (c.supply - vh) / p.comparator_upper - (vh - vb) / p.comparator_lower;
  const double vj = s1.Vt * std::log(ih / s1.IS);
  const double g = (vj - 0.05) / p.reference_bias + bjt_base_current(s1, ih, -1, vaf);
  const double q = safeguarded_newton_numeric(
      [&](double v) { return gate.is * (exp_switched(contour_cap80(v / gate.n_vt)) - 1) - g; },
      -0.5, 2, 0.2, c.node_tolerance, Residual::Rising);
  const double j = vj + q + c.gate_diode.RS * g;
  bias.peak_threshold = j + p.divider_upper * (g + (j - c.rail_negative) / p.divider_lower);

  // Sustain: the 5 kOhm pot between ground and the positive rail, its wiper
  // through sustain_series into the node with the pull-down and the ground
  // resistor; the clamp's follower sees the Thevenin equivalent.
  const double xc = clamp01(x);
  const double rw = 5000 * xc * (1 - xc) + p.sustain_series;
  const double g5 = std::isinf(p.sustain_pulldown) ? 0.0 : 1 / p.sustain_pulldown;
  const double gt = 1 / p.sustain_ground + 1 / rw + g5;
  bias.sustain_voltage = (c.rail_negative * g5 + xc * c.rail_positive / rw) / gt;
  bias.sustain_resistance = c.clamp_params.RE + (c.clamp_params.RB + 1 / gt) / (s2.BF + 1);
  return bias;
}

std::array<ContourBias, 2> Contours::update_settings(const ContourControls& controls) noexcept {
  if (bias_cache && bias_cache->controls == controls && bias_cache->filter_load == filter_load &&
      bias_cache->loudness_load == loudness_load &&
      bits_of(bias_cache->temperature) == bits_of(temperature)) {
    return bias_cache->bias;
  }
  const std::array<ContourBias, 2> bias{
      contour_bias_network(*this, filter_params, controls.filter_sustain),
      contour_bias_network(*this, loudness_params, controls.loudness_sustain)};
  bias_cache = BiasCache{controls, filter_load, loudness_load, temperature, bias};
  return bias;
}

const Contours::DeviceCache& Contours::devices() noexcept {
  // Records equal to the bit are the usual case and need no field-by-field
  // look (which still decides when a value such as -0 differs in its bits).
  if (device_cache && bits_of(device_cache->temperature) == bits_of(temperature) &&
      same_bits(device_cache->switch_params, switch_params) &&
      same_bits(device_cache->clamp_params, clamp_params) &&
      same_bits(device_cache->gate_diode, gate_diode) &&
      same_bits(device_cache->release_diode, release_diode)) {
    return *device_cache;
  }
  if (!device_cache || bits_of(device_cache->temperature) != bits_of(temperature) ||
      !BjtParams::eq(device_cache->switch_params, switch_params) ||
      !BjtParams::eq(device_cache->clamp_params, clamp_params) ||
      !same_diode(device_cache->gate_diode, gate_diode) ||
      !same_diode(device_cache->release_diode, release_diode)) {
    device_cache = DeviceCache{switch_params,
                               clamp_params,
                               gate_diode,
                               release_diode,
                               temperature,
                               switch_params.at_temperature(temperature),
                               clamp_params.at_temperature(temperature),
                               gate_diode.at_temperature(temperature),
                               release_diode.at_temperature(temperature),
                               0,
                               0};
    const ScaledBjt& sw = device_cache->switch_device;
    device_cache->vbe0 = sw.Vt * std::log(5e-4 / sw.IS);
    device_cache->vcrit = critical_voltage(sw.Vt, sw.IS);
  }
  return *device_cache;
}

}  // namespace korvel
