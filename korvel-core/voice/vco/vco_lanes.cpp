// Economy's event-free oscillator sample in vector lanes: the arithmetic of
// the short path in vco.cpp (the table read through the memorised coordinate
// terms, the closed-form ramp, the threshold tests, the shaping curve), written
// lane by lane with the same operations in the same order.
#include "korvel-core/voice/vco/vco_lanes.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/voice/common/lane_vectors.hpp"

namespace korvel {

namespace {

using namespace lanes;
using I32 = std::int32_t __attribute__((vector_size(4 * L)));

// cubic_at (vco.hpp) in lanes.
KORVEL_LANE V cubic_lanes(const V& t0, const V& t1, const V& t2, const V& t3, const V& f) {
  return t0 + f / 2.0 * (t1 + f * (t2 + f * t3));
}

// The cubic at f of each lane's terms, row i of its column of terms.
KORVEL_LANE V cubic_rows_at(const std::array<const CubicTerms*, L>& columns, const I32& i,
                            const V& f) {
  std::array<const double*, L> rows;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) rows[l] = columns[l][i[l]].data();
  V t0, t1, t2, t3;
  transposed(rows, t0, t1, t2, t3);
  return cubic_lanes(t0, t1, t2, t3, f);
}

// Truncation of values in 1 .. 4096 (as the scalar conversion to size_t).
KORVEL_LANE I32 truncated(const V& x) {
  return __builtin_convertvector(x, I32);
}

// triangle_shape_at in lanes.
KORVEL_LANE V triangle_lanes(const V& s) {
  const auto& w = triangle_shape;
  const V u = (s + 4.6) / 0.01;
  const M below = ~(u >= 1.0);  // NaN too
  const M inside = u < 889.0;
  const V at = sel(below, splat(1.0), sel(inside, u, splat(888.0)));
  const I32 k = truncated(at);
  const V f = sel(inside, u - __builtin_convertvector(k, V), splat(1.0));
  std::array<const CubicTerms*, L> columns;
  columns.fill(triangle_shape_terms.data());
  return sel(below, splat(w[1]), cubic_rows_at(columns, k, f));
}

// The lanes of up to four quiet oscillators whose converters are ready, as
// the event-free sample reads them.
struct QuietLanes {
  V v_sum, r_tc, i_off, i_bias, x_tail, x_start, x_step, dt;  // the memorised terms
  std::array<const CubicTerms*, L> main_column, offset_column;
  V v_cap, input, width, saw_next, triangle_next;
  M pulse_low;
};

// The part of the event-free sample that depends only on each lane's input
// current and memorised terms: the converter's main current,
// the ramp's target -a and its factor e over the sub-step, and `ok` where
// the table serves the current and the exponentials are in range (lanes
// outside `ok` on entry stay outside).
struct Converted {
  V main, a, e;
  M ok;
};

KORVEL_LANE Converted converted(const QuietLanes& q, M ok) {
  // The converter: expo_coordinate_at, then the table's read.
  const V x = (q.v_sum - q.r_tc * ((q.input + q.i_off) - q.i_bias)) - q.x_tail;
  const V b = (x - q.x_start) / q.x_step;
  ok &= (b >= 1.0) & (b < static_cast<double>(kExpoTablePoints - 3));
  const I32 i = truncated(sel(ok, b, splat(1.0)));
  const V f = b - __builtin_convertvector(i, V);
  const V y_main = cubic_rows_at(q.main_column, i, f);
  const V y_offset = cubic_rows_at(q.offset_column, i, f);
  ok &= (vabs(y_main) < 700.0) & (vabs(y_offset) < 700.0);
  Converted r;
  r.main = exp_lanes<false>(sel(ok, y_main, V{}));
  const V offset = exp_lanes<false>(sel(ok, y_offset, V{}));
  ok &= ~(r.main > kExpoSubstitute.main);

  // The core's sub-step without events: the closed-form ramp's terms.
  constexpr double c = Vco::c_timing + Vco::c_stray;
  const V g_out = (r.main - offset) * 0.25;
  const V g = sel(g_out > kMinOutputConductance, g_out, splat(kMinOutputConductance));
  r.a = (r.main - Vco::i_leak) / g;
  const V exponent = -g * q.dt / c;
  ok &= vabs(exponent) < 700.0;
  r.e = exp_lanes<false>(sel(ok, exponent, V{}));
  r.ok = ok;
  return r;
}

// The event-free sample of each lane from its converted terms: the
// capacitor's end, the buffered saw and the next saw and triangle values,
// and `ok` where the lane also meets no threshold. The triangle only when
// `any_triangle`.
struct QuietStep {
  V v_end, s, saw, triangle;
  M ok;
};

KORVEL_LANE QuietStep quiet_step(const QuietLanes& q, const Converted& t, bool any_triangle) {
  const V v_pw = ((Vco::pw_offset + Vco::pw_gain * q.width) - Vco::saw_offset) / Vco::saw_gain -
                 Vco::pw_comparator_offset;
  QuietStep r;
  r.v_end = (q.v_cap + t.a) * t.e - t.a;
  r.ok = t.ok & ~(((r.v_end <= Vco::v_low) & (Vco::v_low < q.v_cap)) |
                  (~q.pulse_low & (r.v_end <= v_pw) & (v_pw < q.v_cap)));
  r.s = Vco::saw_gain * r.v_end + Vco::saw_offset;
  r.saw = Vco::saw_out_gain * r.s + q.saw_next;
  r.triangle = any_triangle ? triangle_lanes(r.s) + q.triangle_next : V{};
  return r;
}

// One group of up to four quiet oscillators whose converters are ready. Lanes from `count` on
// repeat lane 0 and are dropped. Lanes the vector form cannot finish go to Vco::tick.
KORVEL_LANE void tick_group(const std::array<Vco*, L>& osc, const std::array<VcoLaneInput, L>& in,
                            const std::array<VcoOutput*, L>& out, std::size_t count) {
  QuietLanes q;
  V v_cap, saw_next, triangle_next, pulse_next;
  M pulse_low = M{};
  std::array<const double*, L> coordinate;  // v_sum, r_tc, i_off, i_bias in a row
  std::array<const double*, L> grid;        // x_tail, x_start, x_step, dt in a row
  using Memo = Vco::CoordinateMemo;
  static_assert(offsetof(ExpoCoordinateTerms, i_bias) == 3 * sizeof(double));
  static_assert(offsetof(Memo, x_start) ==
                offsetof(Memo, terms) + offsetof(ExpoCoordinateTerms, x_tail) + sizeof(double));
  static_assert(offsetof(Memo, x_step) == offsetof(Memo, x_start) + sizeof(double));
  static_assert(offsetof(Memo, dt) == offsetof(Memo, x_step) + sizeof(double));
  bool any_triangle = false;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    const Vco& o = *osc[l];
    const ExpoTableTerms& cubics = *o.coordinate_memo.cubics;
    const ExpoCoordinateTerms& terms = o.coordinate_memo.terms;
    v_cap[l] = o.v_cap;
    coordinate[l] = &terms.v_sum;
    grid[l] = &terms.x_tail;
    q.main_column[l] = cubics.main.data();
    q.offset_column[l] = cubics.offset.data();
    saw_next[l] = o.saw_next;
    triangle_next[l] = o.triangle_next;
    pulse_next[l] = o.pulse_next;
    pulse_low[l] = o.pulse_is_low ? -1 : 0;
    any_triangle = any_triangle || (!o.saw_only && o.triangle_wanted);
  }

  q.v_cap = v_cap;
  q.saw_next = saw_next;
  q.triangle_next = triangle_next;
  q.pulse_low = pulse_low;
  transposed(coordinate, q.v_sum, q.r_tc, q.i_off, q.i_bias);
  transposed(grid, q.x_tail, q.x_start, q.x_step, q.dt);
  // The inputs, two lanes to a vector, then split.
  static_assert(sizeof(VcoLaneInput) == 2 * sizeof(double));
  V pairs01, pairs23;
  std::memcpy(&pairs01, &in[0], sizeof pairs01);
  std::memcpy(&pairs23, &in[2], sizeof pairs23);
  q.input = shuffle<0, 2, 4, 6>(pairs01, pairs23);
  q.width = shuffle<1, 3, 5, 7>(pairs01, pairs23);

  const Converted t = converted(q, ~M{});
  const QuietStep r = quiet_step(q, t, any_triangle);
  const V pulse = sel(q.pulse_low, splat(Vco::pulse_low), splat(Vco::pulse_high)) + pulse_next;

#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    if (l == count) break;
    Vco& o = *osc[l];
    VcoOutput& y = *out[l];
    if (!r.ok[l]) {
      y = o.tick(in[l].input_current, in[l].pulse_width);
      continue;
    }
    o.guess = t.main[l];
    o.substep = 0;
    o.v_cap = r.v_end[l];
    o.hold = 0;
    y = VcoOutput{o.saw_now, 0, 0};
    o.saw_now = r.saw[l];
    if (!o.saw_only) {
      if (o.triangle_wanted) {
        o.settle_triangle();
        y.triangle = o.triangle_now;
        o.triangle_now = r.triangle[l];
      } else {
        o.triangle_deferred = true;
        o.deferred_s = r.s[l];
        o.deferred_carry = q.triangle_next[l];
      }
      y.pulse = o.pulse_now;
      o.pulse_now = pulse[l];
    }
    o.saw_next = o.triangle_next = o.pulse_next = 0;
    ++o.sample_count;
  }
}

}  // namespace

KORVEL_HOT void vco_tick_lanes(std::span<Vco* const> oscillators,
                               std::span<const VcoLaneInput> inputs,
                               std::span<VcoOutput> outputs) noexcept {
  if (inputs.size() != oscillators.size() || outputs.size() != oscillators.size()) {
    stop("vco_tick_lanes: one input and output per oscillator");
  }
  if (oscillators.size() == 1) {
    outputs[0] = oscillators[0]->tick(inputs[0].input_current, inputs[0].pulse_width);
    return;
  }
  const bool fast = *fast_math_flag();
  std::array<Vco*, L> group;
  std::array<VcoLaneInput, L> group_in;
  std::array<VcoOutput*, L> group_out;
  std::size_t count = 0;
  for (std::size_t n = 0; n < oscillators.size(); ++n) {
    Vco& o = *oscillators[n];
    const VcoLaneInput& in = inputs[n];
    // Non-finite inputs and capacitors need no test here: the vector form
    // sends an input outside the table to Vco::tick, and carries the rest
    // through the same operations as the short path.
    if (!(fast && o.quiet() && o.economy_converter_ready())) {
      outputs[n] = o.tick(in.input_current, in.pulse_width);
      continue;
    }
    group[count] = &o;
    group_in[count] = in;
    group_out[count] = &outputs[n];
    if (++count == L) {
      tick_group(group, group_in, group_out, L);
      count = 0;
    }
  }
  if (count == 1) {
    *group_out[0] = group[0]->tick(group_in[0].input_current, group_in[0].pulse_width);
  } else if (count > 1) {
    for (std::size_t l = count; l < L; ++l) {
      group[l] = group[0];
      group_in[l] = group_in[0];
      group_out[l] = group_out[0];
    }
    tick_group(group, group_in, group_out, count);
  }
}

namespace {

// The rows of a VcoLaneGroup slot: the held state, the memorised terms and
// this sample's inputs; then its lane flags.
enum Row : std::size_t {
  kVCap,
  kSawNow,
  kSawNext,
  kTriangleNow,
  kTriangleNext,
  kPulseNow,
  kPulseNext,
  kDeferredS,
  kDeferredCarry,
  kGuess,
  kVSum,
  kRTc,
  kIOff,
  kIBias,
  kXTail,
  kXStart,
  kXStep,
  kDt,
  kInput,
  kWidth,
  kKnownInput,  // the input the converted terms below were computed for
  kKnownMain,
  kKnownA,
  kKnownE,
  kRows
};
enum FlagRow : std::size_t {
  kPulseLow,
  kSawOnly,
  kWanted,
  kDeferred,
  kActive,
  kKnown,    // the converted terms hold for kKnownInput and the lane's terms
  kKnownOk,  // their `ok`
  kFlagRows
};

// A row that no lane reads past: the column of a lane that holds nothing.
const CubicTerms* const kIdleColumn = triangle_shape_terms.data();

// Whether a held oscillator's coordinate memo still serves it: while it is
// held only its network's fields may move, so this is
// Vco::coordinate_memo_current for a held oscillator.
KORVEL_LANE bool held_memo_current(const Vco& o) {
  const Vco::CoordinateMemo& m = o.coordinate_memo;
  const std::uint64_t differ = (std::bit_cast<std::uint64_t>(o.params.v_ext) ^ m.v_ext) |
                               (std::bit_cast<std::uint64_t>(o.params.g_ext) ^ m.g_ext);
  return differ == 0 && o.params.offset_on == m.offset_on;
}

}  // namespace

struct VcoLaneGroup::Kernel {
  static_assert(Slot::kValues == kRows && Slot::kFlags == kFlagRows);

  static double& at(Slot& s, Row r, std::size_t l) { return s.values[r * L + l]; }
  static std::int64_t& flag(Slot& s, FlagRow r, std::size_t l) { return s.flags[r * L + l]; }
  KORVEL_LANE static V row(const Slot& s, Row r) { return load4(s.values.data() + r * L); }
  KORVEL_LANE static void set_row(Slot& s, Row r, const V& v) {
    store4(s.values.data() + r * L, v);
  }
  KORVEL_LANE static M flags(const Slot& s, FlagRow r) {
    M m;
    std::memcpy(&m, s.flags.data() + r * L, sizeof m);
    return m;
  }
  KORVEL_LANE static void set_flags(Slot& s, FlagRow r, const M& m) {
    std::memcpy(s.flags.data() + r * L, &m, sizeof m);
  }

  // The event-free sample of the slot's active lanes, committed where it
  // holds; a lane that meets an event is written back and ticked alone.
  KORVEL_LANE static void step(VcoLaneGroup& g, Slot& slot, std::span<const VcoLaneInput> inputs,
                               std::span<VcoOutput> outputs) {
    QuietLanes q;
    q.v_sum = row(slot, kVSum);
    q.r_tc = row(slot, kRTc);
    q.i_off = row(slot, kIOff);
    q.i_bias = row(slot, kIBias);
    q.x_tail = row(slot, kXTail);
    q.x_start = row(slot, kXStart);
    q.x_step = row(slot, kXStep);
    q.dt = row(slot, kDt);
    q.main_column = slot.main_column;
    q.offset_column = slot.offset_column;
    q.v_cap = row(slot, kVCap);
    q.input = row(slot, kInput);
    q.width = row(slot, kWidth);
    q.saw_next = row(slot, kSawNext);
    q.triangle_next = row(slot, kTriangleNext);
    q.pulse_low = flags(slot, kPulseLow);
    const M active = flags(slot, kActive);
    const M shaped = ~flags(slot, kSawOnly);  // triangle and pulse computed
    const M wanted = flags(slot, kWanted) & shaped;
    // A held note's current repeats from sample to sample: its converted
    // terms are taken again while every active lane's input has the bits
    // they were computed for.
    Converted t;
    const M known = flags(slot, kKnown) & ((lanes::U)q.input == (lanes::U)row(slot, kKnownInput));
    if (any_of(active & ~known)) {
      t = converted(q, active);
      set_row(slot, kKnownInput, q.input);
      set_row(slot, kKnownMain, t.main);
      set_row(slot, kKnownA, t.a);
      set_row(slot, kKnownE, t.e);
      set_flags(slot, kKnown, active);
      set_flags(slot, kKnownOk, t.ok);
    } else {
      t.main = row(slot, kKnownMain);
      t.a = row(slot, kKnownA);
      t.e = row(slot, kKnownE);
      t.ok = flags(slot, kKnownOk) & active;
    }
    const QuietStep r = quiet_step(q, t, any_of(active & wanted));
    const M ok = r.ok;

    const V saw_now = row(slot, kSawNow);
    const V triangle_now = row(slot, kTriangleNow);
    const V pulse_now = row(slot, kPulseNow);
    const V pulse =
        sel(q.pulse_low, splat(Vco::pulse_low), splat(Vco::pulse_high)) + row(slot, kPulseNext);
    const V triangle_out = sel(wanted, triangle_now, V{});
    const V pulse_out = sel(shaped, pulse_now, V{});
    set_row(slot, kVCap, sel(ok, r.v_end, q.v_cap));
    set_row(slot, kGuess, sel(ok, t.main, row(slot, kGuess)));
    set_row(slot, kSawNow, sel(ok, r.saw, saw_now));
    set_row(slot, kTriangleNow, sel(ok & wanted, r.triangle, triangle_now));
    const M defer = ok & shaped & ~wanted;
    set_flags(slot, kDeferred, flags(slot, kDeferred) | defer);
    set_row(slot, kDeferredS, sel(defer, r.s, row(slot, kDeferredS)));
    set_row(slot, kDeferredCarry, sel(defer, q.triangle_next, row(slot, kDeferredCarry)));
    set_row(slot, kPulseNow, sel(ok & shaped, pulse, pulse_now));
    set_row(slot, kSawNext, sel(ok, V{}, q.saw_next));
    set_row(slot, kTriangleNext, sel(ok, V{}, q.triangle_next));
    set_row(slot, kPulseNext, sel(ok, V{}, row(slot, kPulseNext)));
    set_flags(slot, kActive, M{});
#pragma GCC unroll 4
    for (std::size_t l = 0; l < L; ++l) {
      if (!active[l]) continue;
      const std::size_t n = slot.entry[l];
      if (ok[l]) {
        outputs[n] = VcoOutput{saw_now[l], triangle_out[l], pulse_out[l]};
        ++slot.steps[l];
      } else {
        Vco& o = *slot.held[l];
        g.release(slot, l);
        outputs[n] = o.tick(inputs[n].input_current, inputs[n].pulse_width);
      }
    }
  }
};

VcoLaneGroup::VcoLaneGroup() noexcept {
  for (Slot& s : slots_) {
    s.main_column.fill(kIdleColumn);
    s.offset_column.fill(kIdleColumn);
  }
}

void VcoLaneGroup::load_terms(Slot& s, std::size_t l, const Vco& o) noexcept {
  using K = Kernel;
  const Vco::CoordinateMemo& m = o.coordinate_memo;
  K::at(s, kVSum, l) = m.terms.v_sum;
  K::at(s, kRTc, l) = m.terms.r_tc;
  K::at(s, kIOff, l) = m.terms.i_off;
  K::at(s, kIBias, l) = m.terms.i_bias;
  K::at(s, kXTail, l) = m.terms.x_tail;
  K::at(s, kXStart, l) = m.x_start;
  K::at(s, kXStep, l) = m.x_step;
  K::at(s, kDt, l) = m.dt;
  s.main_column[l] = m.cubics->main.data();
  s.offset_column[l] = m.cubics->offset.data();
  K::flag(s, kKnown, l) = 0;
}

void VcoLaneGroup::hold(Slot& s, std::size_t l, Vco& o) noexcept {
  using K = Kernel;
  // A wanted triangle is settled first, as the oscillator's next sample
  // would settle it; an unwanted one stays deferred in the lane.
  if (o.triangle_wanted) o.settle_triangle();
  K::at(s, kVCap, l) = o.v_cap;
  K::at(s, kSawNow, l) = o.saw_now;
  K::at(s, kSawNext, l) = o.saw_next;
  K::at(s, kTriangleNow, l) = o.triangle_now;
  K::at(s, kTriangleNext, l) = o.triangle_next;
  K::at(s, kPulseNow, l) = o.pulse_now;
  K::at(s, kPulseNext, l) = o.pulse_next;
  K::at(s, kDeferredS, l) = o.deferred_s;
  K::at(s, kDeferredCarry, l) = o.deferred_carry;
  K::flag(s, kPulseLow, l) = o.pulse_is_low ? -1 : 0;
  K::flag(s, kSawOnly, l) = o.saw_only ? -1 : 0;
  K::flag(s, kWanted, l) = o.triangle_wanted ? -1 : 0;
  K::flag(s, kDeferred, l) = o.triangle_deferred ? -1 : 0;
  load_terms(s, l, o);
  s.steps[l] = 0;
  s.held[l] = &o;
  held_ |= std::uint64_t{1} << (static_cast<std::size_t>(&s - slots_.data()) * L + l);
}

void VcoLaneGroup::release(Slot& s, std::size_t l) noexcept {
  using K = Kernel;
  Vco& o = *s.held[l];
  o.v_cap = K::at(s, kVCap, l);
  o.saw_now = K::at(s, kSawNow, l);
  o.saw_next = K::at(s, kSawNext, l);
  o.triangle_now = K::at(s, kTriangleNow, l);
  o.triangle_next = K::at(s, kTriangleNext, l);
  o.pulse_now = K::at(s, kPulseNow, l);
  o.pulse_next = K::at(s, kPulseNext, l);
  o.deferred_s = K::at(s, kDeferredS, l);
  o.deferred_carry = K::at(s, kDeferredCarry, l);
  o.triangle_deferred = K::flag(s, kDeferred, l) != 0;
  if (s.steps[l] > 0) {
    o.guess = K::at(s, kGuess, l);
    o.substep = 0;
    o.hold = 0;
    o.sample_count += s.steps[l];
  }
  s.held[l] = nullptr;
  s.main_column[l] = s.offset_column[l] = kIdleColumn;
  K::flag(s, kActive, l) = 0;
  K::flag(s, kKnown, l) = 0;
  held_ &= ~(std::uint64_t{1} << (static_cast<std::size_t>(&s - slots_.data()) * L + l));
}

void VcoLaneGroup::release_lane(std::size_t lane) noexcept {
  if (held_ == 0) return;
  for (Slot& s : slots_) {
    if (s.held[lane]) release(s, lane);
  }
}

void VcoLaneGroup::end() noexcept {
  if (held_ == 0) return;
  for (Slot& s : slots_) {
    for (std::size_t l = 0; l < L; ++l) {
      if (s.held[l]) release(s, l);
    }
  }
}

void VcoLaneGroup::begin(std::span<const VcoLaneVoice> voices) noexcept {
  if (voices.size() > L) stop("VcoLaneGroup::begin: at most four voices");
  end();
  members_.fill(nullptr);
  seen_.fill(nullptr);
  for (std::size_t l = 0; l < voices.size(); ++l) {
    for (std::size_t s = 0; s < kVcoLaneSlots; ++s) members_[s * L + l] = voices[l][s];
  }
}

std::uint8_t VcoLaneGroup::place_of(const Vco* oscillator) const noexcept {
  for (std::size_t p = 0; p < kPlaces; ++p) {
    if (members_[p] == oscillator) return static_cast<std::uint8_t>(p);
  }
  return kNoPlace;
}

KORVEL_HOT void VcoLaneGroup::tick(std::span<Vco* const> oscillators,
                                   std::span<const VcoLaneInput> inputs,
                                   std::span<VcoOutput> outputs) noexcept {
  const std::size_t count = oscillators.size();
  if (inputs.size() != count || outputs.size() != count || count > kPlaces) {
    stop("VcoLaneGroup::tick: one input and output per oscillator, at most the group's");
  }
  if (!*fast_math_flag()) {
    // Exact arithmetic never takes the event-free short path.
    for (std::size_t n = 0; n < count; ++n) {
      const std::uint8_t place = place_of(oscillators[n]);
      if (place == kNoPlace) continue;
      Slot& s = slots_[place / L];
      if (s.held[place % L]) release(s, place % L);
    }
    vco_tick_lanes(oscillators, inputs, outputs);
    return;
  }
  std::uint32_t stepping = 0;  // bit s: slot s has an active lane
  for (std::size_t n = 0; n < count; ++n) {
    Vco& o = *oscillators[n];
    const VcoLaneInput& in = inputs[n];
    if (seen_[n] != &o) {
      seen_[n] = &o;
      seen_place_[n] = place_of(&o);
    }
    const std::size_t place = seen_place_[n];
    if (place == kNoPlace) {
      outputs[n] = o.tick(in.input_current, in.pulse_width);
      continue;
    }
    const std::size_t l = place % L;
    Slot& s = slots_[place / L];
    if (s.held[l] != &o) {
      if (s.held[l]) release(s, l);
      if (!(o.quiet() && o.economy_converter_ready())) {
        outputs[n] = o.tick(in.input_current, in.pulse_width);
        continue;
      }
      hold(s, l, o);
    } else if (!o.use_table || o.triangle_wanted != (Kernel::flag(s, kWanted, l) != 0) ||
               !held_memo_current(o)) {
      // A new network refreshes the held terms where the table still serves
      // it; anything else sends the oscillator back to tick alone.
      if (o.use_table && o.triangle_wanted == (Kernel::flag(s, kWanted, l) != 0) &&
          refresh_coordinate_memo(o)) {
        load_terms(s, l, o);
      } else {
        release(s, l);
        outputs[n] = o.tick(in.input_current, in.pulse_width);
        continue;
      }
    }
    Kernel::at(s, kInput, l) = in.input_current;
    Kernel::at(s, kWidth, l) = in.pulse_width;
    Kernel::flag(s, kActive, l) = -1;
    s.entry[l] = static_cast<std::uint8_t>(n);
    stepping |= 1u << (place / L);
  }
  while (stepping != 0) {
    const auto slot = static_cast<std::size_t>(std::countr_zero(stepping));
    stepping &= stepping - 1;
    Kernel::step(*this, slots_[slot], inputs, outputs);
  }
}

}  // namespace korvel
