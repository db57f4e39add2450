/*
 * Measures how fast the keyboard circuit's output moves during a glide, and answers speed queries
 * from that measurement. The build settles copies of the circuit on a start key, steps them to an
 * end key for each pot position in both directions, and resamples the recorded responses onto a
 * grid of distances. A query does no circuit solve: it reads the two pot positions around the
 * requested resistance and blends them. Build and lookup share one grid formula, so a change to
 * the spacing reaches both. Finished tables are shared through a process-wide cache keyed by
 * component values and output load.
 */
#include "korvel-core/voice/keyboard/glide_table.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "korvel-core/base/stop.hpp"
#include "korvel-core/circuit/table_cache.hpp"
#include "korvel-core/voice/keyboard/keyboard.hpp"

namespace korvel {

namespace {

constexpr double kPotOhms = 5e6;           // the glide pot's full resistance
constexpr double kDriverOhms = 1100;       // about the driver's off-state source resistance
constexpr double kStepsPerTau = 1000;      // time steps per glide time constant
constexpr std::uint64_t kMaxSteps = 4000;  // 4 time constants
constexpr double kSettled = 1e-7;          // V from the key: the response has ended
constexpr double kReachShare = 0.95;       // of the measured move: past the driver's first swing
// Both glides span 22 keys, so the two directions are measured over equal key distances.
constexpr std::uint64_t kUpFrom = 0, kUpTo = 22, kDownFrom = 43, kDownTo = 21;

// The keyboard settled on one key with the gate on and the glide pot at
// `ohms`.
Keyboard on_key(const Keyboard& base, double ohms, std::uint64_t key) {
  // Works on a copy, so the measurements all start from the same base state.
  Keyboard kb = base;
  kb.set_glide(ohms);
  kb.set_keys(KeyPair{key, key}, true);
  if (!kb.settle()) stop("the keyboard's glide response");
  return kb;
}

// One glide of the circuit from key `from` to key `to`: the speed (V/s) of
// the output at each distance (V) still to go, distances falling.
struct Response {
  std::vector<double> distance, speed;
  double move;  // V, from the first key's output to the second's
};

// The target comes from a second copy settled on the end key, so the distance still to go is known
// from the first step on.
Response response(const Keyboard& base, double ohms, std::uint64_t from, std::uint64_t to) {
  const double target = on_key(base, ohms, to).output_voltage();
  Keyboard kb = on_key(base, ohms, from);
  Response r;
  r.move = std::fabs(target - kb.output_voltage());
  // The keys change without a settle, which leaves the circuit at the start key's output with the
  // whole move ahead of it.
  kb.set_keys(KeyPair{to, to}, true);
  kb.circuit.dt_prev = 0;
  // The step scales with the glide resistance, so a response gets the same time resolution at each
  // pot position, and kMaxSteps covers the same 4 time constants.
  const double dt = (kb.params.glide_min + ohms + kDriverOhms) * kb.params.glide_cap / kStepsPerTau;
  double last = r.move;
  for (std::uint64_t n = 0; n < kMaxSteps && last > kSettled; ++n) {
    // A failed step gets a second try through step_with_halving; the program stops only if that
    // fails too.
    if (!kb.circuit.step(dt) && !kb.step_with_halving(dt, 0)) {
      stop("the keyboard's glide response");
    }
    const double d = std::fabs(target - kb.output_voltage());
    // The speed is the mean over the step, so it is stored at the step's middle distance. Going
    // from 2.0 V to 1.9 V in 0.01 s records 10 V/s at 1.95 V.
    r.distance.push_back((d + last) / 2);
    r.speed.push_back((last - d) / dt);
    last = d;
  }
  return r;
}

// The response's speed at distance d, linear between its points (the last
// point's speed below its distance).
double speed_at(const Response& r, double d) {
  // Distances fall with i, so the first point at or below d and the one before it enclose d. With
  // 10 V/s at 2 V and 6 V/s at 1 V, d = 1.25 gives f = 0.25 and 7 V/s. A d above the first point
  // extends the line through the first two.
  for (std::size_t i = 1; i < r.distance.size(); ++i) {
    if (r.distance[i] <= d) {
      const double f = (d - r.distance[i]) / (r.distance[i - 1] - r.distance[i]);
      return r.speed[i] + (r.speed[i - 1] - r.speed[i]) * f;
    }
  }
  // Below the last point the speed shrinks in proportion to d, reaching 0 at the key; half the
  // last distance gives half the last speed. This also covers a response that ran out of steps
  // before settling.
  return r.speed.empty() ? 0.0 : r.speed.back() * d / r.distance.back();
}

// Squaring u packs the points near the key: k = 1 lies at reach / 4096, k = 32 at a quarter of the
// reach.
double grid_distance(double reach, std::size_t k) {
  const double u = static_cast<double>(k) / static_cast<double>(GlideTable::kDistances - 1);
  return reach * u * u;
}

// The tabulated speed of one direction and position at distance a >= 0.
double position_speed(const GlideTable& t, std::size_t dir, std::size_t pos, double a) {
  const auto& s = t.speed[dir][pos];
  constexpr double kLast = static_cast<double>(GlideTable::kDistances - 1);
  if (a >= t.reach[dir]) return s.back() + (a - t.reach[dir]) * t.growth[dir][pos];
  // Inverts grid_distance to find the cell without a search. For a = 0.3 reach, u is about 35.05,
  // so k = 35 and the cell runs from 0.299 to 0.316 of the reach; the blend inside it is linear in
  // distance, not in u.
  const double u = std::sqrt(a / t.reach[dir]) * kLast;
  const auto k = static_cast<std::size_t>(u);  // below kLast, as a < reach
  const double d0 = grid_distance(t.reach[dir], k);
  const double d1 = grid_distance(t.reach[dir], k + 1);
  return s[k] + (s[k + 1] - s[k]) * (a - d0) / (d1 - d0);
}

// Holds what tells one table from another in the cache; equal keys share a table.
struct GlideKey {
  KeyboardParams params;
  double load_ohms, load_volts;

  static bool eq(const GlideKey& a, const GlideKey& b) {
    const KeyboardParams& p = a.params;
    const KeyboardParams& q = b.params;
    const double x[] = {p.source_emitter,
                        p.source_divider_top,
                        p.source_divider_bottom,
                        p.source_follower,
                        p.segment,
                        p.contact,
                        p.bus_cap,
                        p.bus_pullup,
                        p.pair_tail,
                        p.pair_load_a,
                        p.pair_load_b,
                        p.driver_pullup,
                        p.driver_pulldown,
                        p.glide_min,
                        p.switch_gate,
                        p.switch_bleed,
                        p.gate_series,
                        p.gate_cap,
                        p.gate_bleed,
                        p.glide_cap,
                        p.buffer_gate,
                        p.buffer_drain,
                        p.buffer_source,
                        p.feedback,
                        p.jfet.VTO,
                        p.jfet.BETA,
                        p.jfet.LAMBDA,
                        p.jfet.RD,
                        p.jfet.RS,
                        p.jfet.CGS,
                        p.jfet.CGD,
                        p.jfet.PB,
                        p.jfet.FC,
                        p.jfet.IS,
                        p.jfet.N,
                        a.load_ohms,
                        a.load_volts};
    const double y[] = {q.source_emitter,
                        q.source_divider_top,
                        q.source_divider_bottom,
                        q.source_follower,
                        q.segment,
                        q.contact,
                        q.bus_cap,
                        q.bus_pullup,
                        q.pair_tail,
                        q.pair_load_a,
                        q.pair_load_b,
                        q.driver_pullup,
                        q.driver_pulldown,
                        q.glide_min,
                        q.switch_gate,
                        q.switch_bleed,
                        q.gate_series,
                        q.gate_cap,
                        q.gate_bleed,
                        q.glide_cap,
                        q.buffer_gate,
                        q.buffer_drain,
                        q.buffer_source,
                        q.feedback,
                        q.jfet.VTO,
                        q.jfet.BETA,
                        q.jfet.LAMBDA,
                        q.jfet.RD,
                        q.jfet.RS,
                        q.jfet.CGS,
                        q.jfet.CGD,
                        q.jfet.PB,
                        q.jfet.FC,
                        q.jfet.IS,
                        q.jfet.N,
                        b.load_ohms,
                        b.load_volts};
    // Both lists must name the same fields in the same order, as the loop pairs them by index and
    // takes its length from x.
    for (std::size_t i = 0; i < std::size(x); ++i) {
      // A NaN value equals nothing, itself included, so a key holding one matches no entry.
      if (!(x[i] == y[i])) return false;
    }
    return BjtParams::eq(p.source_pnp, q.source_pnp) && BjtParams::eq(p.source_npn, q.source_npn) &&
           BjtParams::eq(p.pair, q.pair) && BjtParams::eq(p.driver, q.driver);
  }
};

}  // namespace

double glide_speed(const GlideTable& t, double pot_ohms, double distance) noexcept {
  if (!(distance != 0)) return distance == 0 ? 0.0 : distance;  // 0, or a NaN passed on
  const std::size_t dir = distance > 0 ? 0 : 1;
  const double a = std::fabs(distance);
  // Keeps the resistance within the table's upper end; fmax turns a NaN into 0 ohm.
  const double r = std::fmin(std::fmax(pot_ohms, 0.0), t.ohms.back());
  // i stops at kPositions - 2 at the latest, so i + 1 stays a valid position; at full resistance f
  // is 1.
  std::size_t i = 0;
  while (i + 2 < GlideTable::kPositions && t.ohms[i + 1] < r) ++i;
  const double f = (r - t.ohms[i]) / (t.ohms[i + 1] - t.ohms[i]);
  // Blending times instead of speeds matters: halfway between 2 and 6 V/s this gives 3 V/s, not 4.
  const double time_per_volt =
      (1 - f) / position_speed(t, dir, i, a) + f / position_speed(t, dir, i + 1, a);
  return (dir == 0 ? 1 : -1) / time_per_volt;
}

// Fast math is off and the Precise preset is set on the copy only, so the caller's keyboard keeps
// its own settings.
GlideTable glide_table_build(const Keyboard& keyboard) {
  const FastMathScope exact(false);
  Keyboard base = keyboard;
  base.circuit.apply_preset(solver_preset(Quality::Precise));
  GlideTable t;
  std::vector<Response> up, down;
  for (std::size_t i = 0; i < GlideTable::kPositions; ++i) {
    const double g = static_cast<double>(i) / static_cast<double>(GlideTable::kPositions - 1);
    t.ohms[i] = pot_taper(g) * kPotOhms;
    up.push_back(response(base, t.ohms[i], kUpFrom, kUpTo));
    down.push_back(response(base, t.ohms[i], kDownFrom, kDownTo));
  }
  const std::vector<Response>* responses[] = {&up, &down};
  for (std::size_t dir = 0; dir < 2; ++dir) {
    const std::vector<Response>& rs = *responses[dir];
    // The reach comes from the first pot position and serves all of them, so neighbouring
    // positions share one distance grid.
    t.reach[dir] = kReachShare * rs[0].move;
    for (std::size_t i = 0; i < GlideTable::kPositions; ++i) {
      for (std::size_t k = 0; k < GlideTable::kDistances; ++k) {
        t.speed[dir][i][k] = k == 0 ? 0.0 : speed_at(rs[i], grid_distance(t.reach[dir], k));
      }
      // Where the driver sits at its rail the speed grows linearly with the
      // distance; its slope over the upper half of the reach.
      const double half = speed_at(rs[i], t.reach[dir] / 2);
      // With 10 V/s at a reach of 2 V and 6 V/s at 1 V the growth is 4 per second, and
      // position_speed then gives 14 V/s at 3 V.
      t.growth[dir][i] = (t.speed[dir][i].back() - half) / (t.reach[dir] / 2);
    }
  }
  return t;
}

std::shared_ptr<const GlideTable> keyboard_glide_table(const Keyboard& keyboard) {
  // Held for the build too: concurrent builders wait for one build.
  static TableCache<GlideKey, GlideTable> cache;
  // The builder measures the caller's keyboard, not the key, so a component value that affects the
  // glide must be part of the key, or keyboards that differ in it would share a table.
  const GlideKey key{keyboard.params, keyboard.scale_resistance, keyboard.scale_voltage};
  return cache.get(key, 25.0,
                   [&keyboard](const GlideKey&, double) { return glide_table_build(keyboard); });
}

}  // namespace korvel
