/*
 * Builds the noise circuit, linearises it in a full and a reduced version, and runs one of them on
 * Gaussian samples. build solves both operating points and pairs the nodes they share; set_density
 * must follow it, as the amplitude is 0 until then. In each voice sample, set_quality comes first
 * and may exchange the versions, then the caller writes the pending loads, and tick folds them in
 * and steps the active system. Load changes go into both conductance matrices, but only the active
 * system is rediscretised, so set_quality rediscretises the one it brings in.
 */
#include "korvel-core/voice/noise/noise.hpp"
#include "korvel-core/base/dispatch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace korvel {

namespace {

constexpr std::uint64_t kPcgMultiplier = 0x5851f42d4c957f2d;
constexpr std::uint64_t kPcgIncrement = 0x14057b7ef767814f;
// Finite so that it can be stamped as a resistor; its inverse must stay equal to the 1e-12 S in
// load_conductance, or tick's load differences would drift from the stamped circuit.
constexpr double kOpenLoad = 1e12;  // ohm, how an open output is stamped

// PCG32's XSH-RR output of a state.
std::uint32_t xsh_rr(std::uint64_t g) {
  const auto x = static_cast<std::uint32_t>((g >> 45) ^ (g >> 27));
  const auto rot = static_cast<unsigned>(g >> 59);
  // The mask turns the left shift of 32 at rot = 0, which would be undefined, into 0, and x comes
  // out unchanged.
  return (x >> rot) | (x << ((32 - rot) & 31));
}

double stamped_load(double ohms) {
  return std::isfinite(ohms) ? ohms : kOpenLoad;
}

// Conductance of a load as the systems hold it (an open output 1e-12 S).
double load_conductance(double ohms) {
  return std::isfinite(ohms) ? 1 / ohms : 1e-12;
}

}  // namespace

std::uint64_t noise_seed_state(std::uint64_t seed) {
  // Two PCG32 steps folded into one multiply-add.
  return seed * 0x685f98a2018fade9 + 0x1a08ee1184ba6d32;
}

Converged<Circuit> noise_circuit(const NoiseCircuitSettings& s, const NoiseLoads& loads,
                                 const BjtParams& p) {
  Circuit c(26, 4);
  c.set_voltage(1, 10.0);
  c.set_voltage(2, -10.0);
  c.set_voltage(kNoiseInputNode, s.input_voltage - 10.0);
  // Start values for the solve. Nodes 11, 18 and 24 are left out: capacitors cut them off at DC
  // and their loads tie them to ground.
  const std::pair<std::uint64_t, double> start[] = {
      {4, 8.3},   {5, -2.5}, {6, -9.3},  {7, -8.6},  {8, -9.99}, {9, 9.9},   {10, -9.3},
      {12, -9.3}, {13, -10}, {14, -9.3}, {15, -8},   {16, -2},   {17, -9.9}, {19, -2},
      {20, -9.3}, {21, -8},  {22, -2},   {23, -9.9}, {25, -10}};
  for (const auto& [node, volts] : start) c.set_voltage(node, volts);

  // The emitter resistors carry d so that the transistor's own RE plus the
  // external resistor stays the same with and without series resistances.
  const double d = 0.5 - p.RE;
  const auto r = [&c](std::uint64_t a, std::uint64_t b, double ohms) {
    c.add_element(Element::resistor(a, b, ohms));
  };
  const auto cap = [&c](std::uint64_t a, std::uint64_t b, double farads) {
    c.add_element(Element::capacitor(a, b, farads));
  };
  const auto npn = [&c, &p](std::uint64_t col, std::uint64_t base, std::uint64_t em) {
    c.add_bjt(col, base, em, p, 25.0, 0);
  };
  r(1, 4, 75e3);
  cap(4, 2, 10e-6);
  r(4, 5, 470e3);
  r(3, 5, s.input_resistance);
  cap(5, 6, 5.6e-6);
  r(6, 7, 4.7e6);
  r(1, 7, 100e3);
  cap(7, 2, 100e-12);
  npn(7, 6, 8);
  r(8, 2, std::max(s.emitter_resistance, 0.001) + d);
  npn(9, 7, 10);
  r(1, 9, 470);
  // With RE folded to 0, d is 0.5 and this resistor 3300.5 ohm; with RE kept, the two still add up
  // to 3300.5.
  r(10, 2, 3300 + d);
  cap(7, 10, 100e-12);
  cap(10, 11, 150e-9);
  // Each load runs from an output node to ground, which is held, so it enters the conductance
  // matrix only on that node's diagonal. tick relies on this to change a load at a single entry.
  r(11, 0, stamped_load(loads[0]));
  r(10, 12, 10e3);
  cap(12, 25, 120e-9);
  r(25, 2, 3300);
  cap(12, 13, 33e-9);
  r(13, 2, 220);
  cap(12, 14, 2.5e-6);
  // The collector biases its own base through two resistors, and the capacitor at their midpoint
  // shunts the signal, so the feedback sets the DC point without lowering the gain much. The next
  // stage repeats this.
  r(14, 15, 560e3);
  r(15, 16, 560e3);
  cap(15, 2, 2.5e-6);
  npn(16, 14, 17);
  r(1, 16, 3300);
  r(17, 2, 120 + d);
  cap(16, 18, 2.5e-6);
  r(18, 0, stamped_load(loads[1]));
  r(16, 19, 10e3);
  cap(19, 2, 150e-9);
  cap(19, 20, 2.5e-6);
  r(20, 21, 2.2e6);
  r(21, 22, 2.2e6);
  cap(21, 2, 100e-9);
  npn(22, 20, 23);
  r(1, 22, 10e3);
  r(23, 2, 3900 + d);
  cap(22, 2, 150e-9);
  cap(22, 24, 10e-6);
  r(24, 0, 100e3);
  r(24, 0, stamped_load(loads[2]));

  const SolveResult op = c.solve_operating_point();
  if (!op) return op.error();
  return Converged<Circuit>(std::move(c), op.iterations());
}

Converged<NoiseLinearisation> noise_small_signal(const NoiseCircuitSettings& s,
                                                 const NoiseLoads& loads, const BjtParams& p) {
  Converged<Circuit> built = noise_circuit(s, loads, p);
  if (!built) return built.error();
  Circuit& c = built.value();
  NoiseLinearisation lin;
  lin.small_signal = linearize(c, kNoiseInputNode);
  lin.small_signal.n = lin.small_signal.B.size();
  const std::uint64_t held = c.held;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::uint64_t node = kNoiseOutputNodes[k];
    // Solved nodes are numbered after the held ones: with 4 held, nodes 11, 18 and 24 become 7, 14
    // and 20.
    lin.outputs[k] = node > held ? node - held : 0;
  }
  for (std::uint64_t node = 0; node < lin.unknown_index_table.size(); ++node) {
    if (node >= held) lin.unknown_index_table[node] = node - held;
  }
  return Converged<NoiseLinearisation>(std::move(lin), built.iterations());
}

Converged<NoiseSource> NoiseSource::build(const NoiseCircuitSettings& settings,
                                          const NoiseLoads& loads, double fs, std::uint64_t seed) {
  Converged<NoiseLinearisation> full =
      noise_small_signal(settings, loads, default_transistor_params);
  if (!full) return full.error();
  LinearSystem full_system(full.value().small_signal, 1 / (4 * fs));
  BjtParams folded = default_transistor_params;
  // Without series resistances the transistors need no internal nodes, which makes this version's
  // system smaller.
  folded.RB = folded.RE = folded.RC = 0.0;
  Converged<NoiseLinearisation> reduced = noise_small_signal(settings, loads, folded);
  if (!reduced) return reduced.error();
  LinearSystem reduced_system(reduced.value().small_signal, 1 / fs);

  const std::uint64_t iterations = std::max(full.iterations(), reduced.iterations());
  NoiseLinearisation& f = full.value();
  NoiseLinearisation& r = reduced.value();
  // Only the small signals and systems are moved out here; the index tables and outputs in f and r
  // are still read below.
  NoiseSource n(std::move(f.small_signal), std::move(full_system), std::move(r.small_signal),
                std::move(reduced_system));
  for (std::size_t node = 0; node < f.unknown_index_table.size(); ++node) {
    const auto& a = f.unknown_index_table[node];
    const auto& b = r.unknown_index_table[node];
    if (a && b) n.shared_nodes.emplace_back(*a, *b);
  }
  n.outputs = f.outputs;
  n.standby_outputs = r.outputs;
  n.settings = settings;
  n.loads = loads;
  n.sample_rate = fs;
  n.noise_rng_state = noise_seed_state(seed);
  return Converged<NoiseSource>(std::move(n), iterations);
}

NoiseSource NoiseSource::build_or_stop(const NoiseCircuitSettings& settings,
                                       const NoiseLoads& loads, double fs, std::uint64_t seed) {
  return build(settings, loads, fs, seed).value_or_stop("the noise generator's operating point");
}

double NoiseSource::gaussian_noise_sample() noexcept {
  if (has_spare) {
    has_spare = false;
    return spare_sample;
  }
  const std::uint64_t g = noise_rng_state;
  const std::uint32_t r1 = xsh_rr(g);
  const std::uint64_t h = g * kPcgMultiplier + kPcgIncrement;
  const std::uint32_t r2 = xsh_rr(h);
  // The state ends two steps on, past both values used, so the next pair starts with a fresh one.
  noise_rng_state = h * kPcgMultiplier + kPcgIncrement;
  // Both in (0, 1], so the logarithm stays finite.
  constexpr double kTwoToMinus32 = 0x1p-32;
  // The smallest u1 is 2^-32, which limits the radius to sqrt(64 ln 2), about 6.66 standard
  // deviations.
  const double u1 = (static_cast<double>(r1) + 1) * kTwoToMinus32;
  const double u2 = (static_cast<double>(r2) + 1) * kTwoToMinus32;
  const double radius = std::sqrt(-2 * std::log(u1));
  const double theta = 2 * std::numbers::pi * u2;
  spare_sample = radius * std::sin(theta);
  has_spare = true;
  return radius * std::cos(theta);
}

void NoiseSource::set_density(double d) {
  density = d;
  // White noise of this density fills the band up to half the stepping rate. At 48 kHz and factor
  // 4 that is 96 kHz, so the deviation is about 310 times the density. Needs sample_rate and
  // factor already set.
  amplitude = std::sqrt(static_cast<double>(factor) * sample_rate * 0.5) * density;
}

void NoiseSource::set_quality(Quality quality) noexcept {
  const bool e = quality == Quality::Economy;
  if (e == economy) return;
  economy = e;
  factor = e ? 1 : 4;
  std::swap(active, standby);
  std::swap(outputs, standby_outputs);
  // active is already the incoming version here, while standby_system still belongs to it until
  // the swap below. Its matrix may have taken load changes while idle, so the old discretisation
  // can't be reused.
  standby_system.discretize(active, 1 / (static_cast<double>(factor) * sample_rate));
  // The nodes both versions solve carry their state over; the full
  // version's internal transistor nodes restart at 0.
  std::fill(standby_system.x.begin(), standby_system.x.end(), 0.0);
  for (const auto& [full, reduced] : shared_nodes) {
    if (e) {
      standby_system.x[reduced] = active_system.x[full];
    } else {
      standby_system.x[full] = active_system.x[reduced];
    }
  }
  standby_system.u_prev = active_system.u_prev;
  std::swap(active_system, standby_system);
  // The deviation follows the stepping rate: going from factor 4 to 1 halves it and keeps the
  // density.
  amplitude = std::sqrt(static_cast<double>(factor) * sample_rate * 0.5) * density;
  for (Decimator& d : decimators) d.reset();
}

KORVEL_HOT std::array<double, 3> NoiseSource::tick() noexcept {
  if (update_counter != std::numeric_limits<std::uint64_t>::max()) ++update_counter;
  // Counted in voice samples since the last change, as rediscretising is too costly for each
  // sample. Until then the flag is left alone, and the newest pending loads win.
  if (update_counter >= (factor == 1 ? 512u : 64u)) {
    const bool changed = loads_changed;
    loads_changed = false;
    if (changed) {
      for (std::size_t k = 0; k < 3; ++k) {
        // Only the difference is added, as the matrix already holds the old load: 25000 to 10000
        // ohm adds 1e-4 - 4e-5 = 6e-5 S. loads may be overwritten only after this loop.
        const double dk = load_conductance(pending_loads[k]) - load_conductance(loads[k]);
        active.G[outputs[k] * active.n + outputs[k]] += dk;
        // The idle version has its own output indices and takes the same change, so that it's
        // current when set_quality swaps it in.
        standby.G[standby_outputs[k] * standby.n + standby_outputs[k]] += dk;
      }
      active_system.discretize(active, 1 / (static_cast<double>(factor) * sample_rate));
      loads = pending_loads;
      update_counter = 0;
    }
  }
  std::array<double, 3> out{};
  if (factor == 1) {
    active_system.step(amplitude * gaussian_noise_sample());
    for (std::size_t k = 0; k < 3; ++k) out[k] = active_system.x[outputs[k]];
    return out;
  }
  // Each sub-step draws its own deviate, and all three decimators see every sub-step, so the
  // outputs stay aligned.
  for (std::uint64_t s = 0; s < factor; ++s) {
    active_system.step(amplitude * gaussian_noise_sample());
    for (std::size_t k = 0; k < 3; ++k) {
      if (const auto y = decimators[k].push(active_system.x[outputs[k]])) out[k] = *y;
    }
  }
  return out;
}

}  // namespace korvel
