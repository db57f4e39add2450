/*
 * Simulates an oscillator whose capacitor ramps down exponentially and jumps back up, and derives
 * saw, triangle and pulse from its voltage. tick first turns the input current into converter
 * currents, from a table, a small cache or a solve, and core_step then advances the capacitor
 * through the sub-steps, stopping at threshold crossings and timers. Jumps are smoothed over two
 * neighbouring samples, so outputs run one sub-step late. economy_tick shortcuts this for
 * event-free steps and shares the same state. A new oversampling factor is prepared by
 * set_oversampling and takes effect in swap_oversampling.
 */
#include "korvel-core/voice/vco/vco.hpp"

#include <cmath>
#include <mutex>
#include <utility>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/numeric.hpp"

namespace korvel {

namespace {

// Rounds down to a supported power of two and clamps at both ends: 0 gives 1, 3 gives 2, 7 gives 4
// and 100 gives 8.
std::uint64_t factor_for_request(std::uint64_t n) {
  if (n <= 1) return 1;
  if (n <= 3) return 2;
  if (n <= 7) return 4;
  return 8;
}

// The order is saw, triangle, pulse, the order in which core_step indexes the chains.
std::array<Decimator, 3> signal_chains(std::uint64_t factor) {
  return {Decimator(factor), Decimator(factor), Decimator(factor)};
}

enum class Event {
  None,
  HoldOver,
  ResetTimer,
  PulseHighTimer,
  PulseLowTimer,
  LowReached,
  PulseWidthReached,
};

// Comparator delay (s) at log ramp speed lambda (ln V/s).
double reset_delay(double lambda) {
  const auto& rates = Vco::delay_log_rates;
  const auto& times = Vco::delay_times;
  // Linear interpolation between the listed speeds, held at the first and last delay outside them.
  if (lambda <= rates[0]) return times[0];
  for (std::size_t k = 1; k < rates.size(); ++k) {
    if (lambda <= rates[k]) {
      return times[k - 1] +
             (times[k] - times[k - 1]) * (lambda - rates[k - 1]) / (rates[k] - rates[k - 1]);
    }
  }
  return times.back();
}

// Two-sample corrections of one signal at a point d = 1 - frac into the
// sub-step.
struct Corrections {
  double step_now;     // weight of a step of height J on `now`: d^2 / 2
  double step_next;    // on `next`: -(1 - d)^2 / 2
  double impulse_now;  // weight of an impulse of area A on `now`: d / dt
  // (1 - d) / dt, so the two impulse weights add up to 1 / dt and the area is kept wherever the
  // event falls.
  double impulse_next;

  // `now` was sampled before the jump and `next` is added to a sample that already contains it, so
  // the first is moved towards the new level and the second back towards the old one.
  void add_step(double& now, double& next, double height) const {
    now += height * step_now;
    next += height * step_next;
  }
  void add_impulse(double& now, double& next, double area) const {
    now += area * impulse_now;
    next += area * impulse_next;
  }
};

}  // namespace

// Catmull-Rom cubic from p1 to p2: the value at p1, then twice the factors of f, f^2 and f^3.
// Samples 0, 1, 2, 3 give {1, 2, 0, 0}, a straight line of slope 1 once halved.
CubicTerms cubic_terms(double p0, double p1, double p2, double p3) {
  return {p1, p2 - p0, 2 * p0 - 5 * p1 + 4 * p2 - p3, 3 * (p1 - p2) + p3 - p0};
}

namespace {

template <std::size_t N>
std::vector<CubicTerms> column_terms(const std::array<double, N>& w, std::size_t last) {
  std::vector<CubicTerms> t(N, CubicTerms{});
  // Row k reads rows k - 1 to k + 2, so last may be at most N - 3. Rows outside 1 .. last keep
  // zero terms and must not be read as intervals.
  for (std::size_t k = 1; k <= last; ++k) t[k] = cubic_terms(w[k - 1], w[k], w[k + 1], w[k + 2]);
  return t;
}

}  // namespace

const std::array<CubicTerms, kTriangleShapePoints> triangle_shape_terms = [] {
  std::array<CubicTerms, kTriangleShapePoints> t{};
  const std::vector<CubicTerms> c = column_terms(triangle_shape, 888);
  for (std::size_t k = 0; k < t.size(); ++k) t[k] = c[k];
  return t;
}();

std::shared_ptr<const ExpoTableTerms> expo_table_terms(
    const std::shared_ptr<const ExpoTable>& table) {
  if (!table) return nullptr;
  static std::mutex lock;
  static std::vector<std::shared_ptr<const ExpoTableTerms>> kept;
  // Guards the shared list. Because of this lock and the allocation below, the call belongs in
  // preparation such as set_oversampling, not in tick. Entries stay for the life of the program.
  const std::lock_guard<std::mutex> hold(lock);
  for (const auto& k : kept) {
    if (k->table == table.get()) return k;
  }
  auto t = std::make_shared<ExpoTableTerms>();
  t->table = table.get();
  t->main = column_terms(table->main, kExpoTablePoints - 3);
  t->offset = column_terms(table->offset, kExpoTablePoints - 3);
  kept.push_back(t);
  return t;
}

KORVEL_HOT double triangle_shape_at(double s) {
  // Rows 1 .. 888 start the cubic's intervals; outside them the reading holds
  // at row 1 (also for NaN) or row 889. Comparisons in place of floor and
  // fmin/fmax keep this free of library calls; u >= 1 makes truncation floor.
  const auto& w = triangle_shape;
  // Rows lie 0.01 apart with row 0 at -4.6. For s = 0.005, u is 460.5, so the result lies halfway
  // through the interval from row 460 to row 461.
  const double u = (s + 4.6) / 0.01;
  if (!(u >= 1)) return w[1];
  std::size_t k = 888;
  double f = 1;
  if (u < 889) {
    k = static_cast<std::size_t>(u);
    f = u - static_cast<double>(k);
  }
  return cubic_at(triangle_shape_terms[k], f);
}

// A request of 5 at 48 kHz gives factor 4 and a sub-step dt of 1 / 192000 s. The other
// initialisers read factor, so it must be declared before them in the class.
Vco::Vco(double sample_rate, std::uint64_t requested_factor)
    : factor(factor_for_request(requested_factor)),
      dt(1 / (sample_rate * static_cast<double>(factor))),
      alt_factor(factor),
      decimators(signal_chains(factor)),
      alt_decimators(signal_chains(factor)) {}

namespace {

// Economy's tick: the table read through the memorised coordinate terms and,
// when the core is quiet and nothing crosses a threshold in the sub-step, the
// closed-form ramp alone; an event hands the converter's result to
// core_step. The arithmetic is converter_currents' and core_step's. False,
// with nothing changed, when the table cannot answer or the result would be
// substituted.
[[gnu::always_inline]] inline bool economy_tick(Vco& o, double input_current, double pulse_width,
                                                VcoOutput& out) noexcept {
  // The memo's pointers are read without a check, so this runs only after
  // economy_converter_ready() has returned true.
  const ExpoTable& table = *o.coordinate_memo.table;
  const double x = expo_coordinate_at(o.coordinate_memo.terms, input_current);
  const double b = (x - table.x_start) / table.x_step;
  // The cubic needs one row before and two after. The negated test also turns NaN away before the
  // cast to an integer.
  if (!(b >= 1 && b < static_cast<double>(kExpoTablePoints - 3))) return false;
  const auto i = static_cast<std::size_t>(b);
  const double f = b - static_cast<double>(i);
  const ExpoTableTerms& cubics = *o.coordinate_memo.cubics;
  // The columns are interpolated as logarithms, so the exponential turns them back into currents.
  const double main = fast_exp(cubic_at(cubics.main[i], f));
  const double offset = fast_exp(cubic_at(cubics.offset[i], f));
  if (!std::isfinite(main) || main > kExpoSubstitute.main || !std::isfinite(offset)) return false;
  // The first change of state; the returns of false above leave the converter fallback in tick
  // with untouched input.
  o.guess = main;
  const double g_out = (main - offset) * 0.25;
  if (!o.quiet() || !*fast_math_flag()) {
    out = o.core_step(main, g_out, pulse_width);
    return true;
  }
  constexpr double c = Vco::c_timing + Vco::c_stray;
  const double g = g_out > kMinOutputConductance ? g_out : kMinOutputConductance;
  const double a = (main - Vco::i_leak) / g;
  const double v_pw =
      ((Vco::pw_offset + Vco::pw_gain * pulse_width) - Vco::saw_offset) / Vco::saw_gain -
      Vco::pw_comparator_offset;
  const double v_end = (o.v_cap + a) * fast_exp(-g * o.dt / c) - a;
  // v_cap is still unchanged here, so core_step can redo the whole sub-step and place the event
  // within it.
  if ((v_end <= Vco::v_low && Vco::v_low < o.v_cap) ||
      (!o.pulse_is_low && v_end <= v_pw && v_pw < o.v_cap)) {
    out = o.core_step(main, g_out, pulse_width);
    return true;
  }
  o.substep = 0;
  o.v_cap = v_end;
  o.hold = 0;
  const double s = Vco::saw_gain * v_end + Vco::saw_offset;
  out.saw = o.saw_now;
  o.saw_now = Vco::saw_out_gain * s + o.saw_next;
  if (!o.saw_only) {
    if (o.triangle_wanted) {
      o.settle_triangle();
      out.triangle = o.triangle_now;
      o.triangle_now = triangle_shape_at(s) + o.triangle_next;
    } else {
      // Nobody reads the triangle now, so its table lookup is put off. The inputs are kept for
      // settle_triangle to finish it if it is needed later.
      o.triangle_deferred = true;
      o.deferred_s = s;
      o.deferred_carry = o.triangle_next;
    }
    out.pulse = o.pulse_now;
    o.pulse_now = (o.pulse_is_low ? Vco::pulse_low : Vco::pulse_high) + o.pulse_next;
  }
  o.saw_next = o.triangle_next = o.pulse_next = 0;
  ++o.sample_count;
  return true;
}

}  // namespace

KORVEL_HOT VcoOutput Vco::tick(double input_current, double pulse_width) noexcept {
  VcoOutput out;
  if (economy_converter_ready() && economy_tick(*this, input_current, pulse_width, out)) {
    return out;
  }
  const ExpoCurrents c = converter_currents(*this, input_current);
  return core_step(c.main, (c.main - c.offset) * 0.25, pulse_width);
}

// Each sub-step is cut into pieces that end at the earliest event. Between events the voltage
// follows a closed form, so event times come from a logarithm and not from finer stepping.
KORVEL_HOT VcoOutput Vco::core_step(double main_current, double output_conductance,
                                    double pulse_width) noexcept {
  // A conductance at or below 0 (or NaN) would put the log of a non-positive
  // number into the threshold times.
  const double g =
      output_conductance > kMinOutputConductance ? output_conductance : kMinOutputConductance;
  constexpr double c = c_timing + c_stray;
  const double i0 = main_current - i_leak;
  const double a = i0 / g;  // the ramp heads for -a, V
  // The pulse width voltage taken back through the saw buffer, so that it can be compared with the
  // capacitor voltage directly.
  const double v_pw =
      ((pw_offset + pw_gain * pulse_width) - saw_offset) / saw_gain - pw_comparator_offset;
  const double s_rearm = pw_gain * pulse_width + pw_rearm;
  const auto ramp = [&](double v, double t) { return (v + a) * exp_switched(-g * t / c) - a; };
  const auto time_to = [&](double level, double limit) {
    // The inverse of ramp. With v_cap = 4, a = 6 and level = 2 the time is ln(10 / 8) = 0.223 in
    // units of c / g.
    return clamp_nan((c / g) * std::log((v_cap + a) / (level + a)), 0.0, limit);
  };
  const auto buffered = [](double v) { return saw_gain * v + saw_offset; };

  // An economy tick may have left triangle_now pending; it must be filled in before corrections
  // are added to it or it is emitted.
  settle_triangle();
  VcoOutput out;
  for (std::uint64_t j = 0; j < factor; ++j) {
    substep = j;
    double elapsed = 0;
    for (;;) {
      const double rem = dt - elapsed;
      double h = rem;
      Event event = Event::None;
      const bool holding = hold > 0;
      double v_end = v_cap;
      // During the hold after a reset the capacitor stays put, while the timers below keep
      // running.
      if (holding) {
        if (rem > hold) {
          h = hold;
          event = Event::HoldOver;
        }
      } else {
        v_end = ramp(v_cap, rem);
      }
      // The comparisons are strict, so of two equal times the one tested first wins. The other
      // timer is left at 0 and can fire in the next pass or sub-step.
      if (reset_timer && *reset_timer < h) {
        h = *reset_timer;
        event = Event::ResetTimer;
      }
      if (pulse_high_timer && *pulse_high_timer < h) {
        h = *pulse_high_timer;
        event = Event::PulseHighTimer;
      }
      if (pulse_low_timer && *pulse_low_timer < h) {
        h = *pulse_low_timer;
        event = Event::PulseLowTimer;
      }
      if (!holding) {
        // While the reset delay runs, the ramp goes on below v_low without starting a second
        // delay. LowReached sets v_cap to exactly v_low, so the same crossing is not found twice.
        if (v_end <= v_low && v_low < v_cap && !reset_timer) {
          const double t = time_to(v_low, rem);
          if (t < h) {
            h = t;
            event = Event::LowReached;
          }
        }
        if (!pulse_is_low && v_end <= v_pw && v_pw < v_cap && !pulse_low_timer) {
          const double t = time_to(v_pw, rem);
          if (t < h) {
            h = t;
            event = Event::PulseWidthReached;
          }
        }
        v_cap = event == Event::None ? v_end : ramp(v_cap, h);
      }
      const double held = hold - h;
      hold = held > 0 ? held : 0.0;  // NaN too
      // The timer that fires is reduced too; its case below clears it.
      for (std::optional<double>* timer : {&reset_timer, &pulse_high_timer, &pulse_low_timer}) {
        if (*timer) **timer -= h;
      }
      elapsed += h;
      if (event == Event::None) break;

      const double frac = clamp_nan(elapsed / dt, 1e-9, 1.0);
      const double d = 1 - frac;
      // An event three quarters into the sub-step has d = 0.25, so a jump of height J adds 0.03125
      // J to `now` and -0.28125 J to `next`.
      const Corrections k{d * d / 2, -(1 - d) * (1 - d) / 2, d / dt, (1 - d) / dt};
      switch (event) {
        case Event::ResetTimer: {
          reset_timer.reset();
          // The ramp current keeps drawing during the reset, so the new start lies below v_top by
          // the present slope times the reset time.
          const double v_new = v_top - ((g * v_cap + i0) / c) * t_reset_ramp;
          const double s_old = buffered(v_cap);
          const double s_new = buffered(v_new);
          k.add_step(saw_now, saw_next, saw_out_gain * (s_new - s_old));
          k.add_impulse(saw_now, saw_next, saw_impulse * saw_out_gain);
          if (!saw_only) {
            k.add_step(triangle_now, triangle_next,
                       triangle_shape_at(s_new) - triangle_shape_at(s_old));
            k.add_impulse(triangle_now, triangle_next, triangle_impulse);
          }
          // The pulse goes high again only if the new saw top reaches the re-arm level; otherwise
          // it stays low for this cycle. A fall still waiting in pulse_low_timer is dropped.
          if (s_new >= s_rearm && pulse_is_low) pulse_high_timer = t_pulse_high_delay;
          pulse_low_timer.reset();
          v_cap = v_new;
          hold = t_hold;
          // Counted in output samples. Sample 100 with factor 4, j = 2 and frac = 0.5 gives
          // 100.375; with j = 0 it gives 99.875, before the current sample.
          last_reset_time = static_cast<double>(sample_count) +
                            (frac + static_cast<double>(j) - 1) / static_cast<double>(factor);
          ++reset_count;
          break;
        }
        case Event::PulseHighTimer:
          pulse_high_timer.reset();
          if (pulse_is_low) {
            pulse_is_low = false;
            if (!saw_only) k.add_step(pulse_now, pulse_next, pulse_high - pulse_low);
          }
          break;
        case Event::PulseLowTimer:
          pulse_low_timer.reset();
          if (!pulse_is_low) {
            pulse_is_low = true;
            if (!saw_only) k.add_step(pulse_now, pulse_next, pulse_low - pulse_high);
          }
          break;
        case Event::LowReached: {
          v_cap = v_low;
          // The floor keeps the logarithm finite when the ramp is nearly still or heads upwards.
          const double speed = nan_max((g * v_low + i0) / c, 1e-9);  // V/s
          reset_timer = reset_delay(std::log(speed));
          break;
        }
        case Event::PulseWidthReached:
          v_cap = v_pw;
          pulse_low_timer = t_pulse_low_delay;
          break;
        // Nothing to do: hold has already reached 0 above, and the next pass starts ramping.
        case Event::HoldOver:
        case Event::None:
          break;
      }
    }

    // End of the sub-step: emit the values sampled at the end of the previous
    // one, with the corrections of the events in between.
    const double s = buffered(v_cap);
    // Copied before the new samples overwrite them. They already hold the corrections of the
    // events in this sub-step.
    const double emitted[3] = {saw_now, triangle_now, pulse_now};
    saw_now = saw_out_gain * s + saw_next;
    if (!saw_only) {
      triangle_now = triangle_shape_at(s) + triangle_next;
      pulse_now = (pulse_is_low ? pulse_low : pulse_high) + pulse_next;
    }
    saw_next = triangle_next = pulse_next = 0;
    double* outputs[3] = {&out.saw, &out.triangle, &out.pulse};
    // With saw_only the triangle and pulse chains get no input, and their outputs keep the
    // defaults of VcoOutput.
    for (std::size_t n = 0; n < (saw_only ? 1u : 3u); ++n) {
      if (decimators[n].stages.empty()) {
        *outputs[n] = emitted[n];  // factor 1: what a chain without stages returns
      } else if (const std::optional<double> y = decimators[n].push(emitted[n])) {
        *outputs[n] = *y;
      }
    }
  }
  ++sample_count;
  return out;
}

// Prepares the spare chains without touching the running ones; swap_oversampling puts them to use.
// The memo is cleared because it holds raw pointers into the table and terms just replaced.
void Vco::set_oversampling(std::uint64_t n) {
  alt_decimators = signal_chains(n);  // stops on a factor other than 1, 2, 4, 8
  alt_factor = n;
  expo_table = expo_table_cache_get(params, temperature);
  expo_terms = expo_table_terms(expo_table);
  coordinate_memo = CoordinateMemo{};
}

void Vco::swap_oversampling(std::uint64_t n) noexcept {
  // Does nothing unless n is the prepared factor. The old factor becomes the spare, so swapping
  // back needs no new preparation.
  if (n == factor || n != alt_factor) return;
  std::swap(decimators, alt_decimators);
  const std::uint64_t old = factor;
  alt_factor = old;
  // Going from factor 1 to 4 at 48 kHz shortens dt from 20.83 to 5.21 microseconds. The capacitor
  // voltage and the timers, kept in volts and seconds, carry on, so the wave keeps its phase.
  dt = dt * static_cast<double>(old) / static_cast<double>(n);
  factor = n;
  coordinate_memo = CoordinateMemo{};  // it keeps dt
  // The chains may still hold samples from their last use, and pending samples belong to the old
  // rate, so both are cleared.
  for (Decimator& chain : decimators) chain.reset();
  substep = 0;
  saw_now = saw_next = triangle_now = triangle_next = pulse_now = pulse_next = 0;
  triangle_deferred = false;
}

// Restarts at the top of the ramp with the pulse high. Factor, table and solver slots stay, and
// without a guess the next solve starts cold.
void Vco::reset_core() noexcept {
  v_cap = v_top;
  reset_timer.reset();
  pulse_high_timer.reset();
  pulse_low_timer.reset();
  pulse_is_low = false;
  guess.reset();
  hold = 0;
  saw_now = saw_next = triangle_now = triangle_next = pulse_now = pulse_next = 0;
  triangle_deferred = false;
  for (Decimator& chain : decimators) chain.reset();
  sample_count = 0;
  last_reset_time = 0;
  reset_count = 0;
}

bool refresh_coordinate_memo(Vco& o) noexcept {
  Vco::CoordinateMemo& m = o.coordinate_memo;
  // The terms must belong to the present table and the table must serve the present parameters and
  // temperature; otherwise the memo is emptied so that no stale pointer remains.
  if (!o.use_table || !o.expo_table || !o.expo_terms || o.expo_terms->table != o.expo_table.get() ||
      !o.expo_table->serves(o.params, o.temperature)) {
    m = Vco::CoordinateMemo{};
    return false;
  }
  m.table = o.expo_table.get();
  m.cubics = o.expo_terms.get();
  m.v_ext = bits_of(o.params.v_ext);
  m.g_ext = bits_of(o.params.g_ext);
  m.r_offset_trim = bits_of(o.params.r_offset_trim);
  m.scale_wiper = bits_of(o.params.scale_wiper);
  m.temperature = bits_of(o.temperature);
  m.offset_on = o.params.offset_on;
  m.terms = expo_coordinate_terms(o.params, o.temperature);
  m.x_start = o.expo_table->x_start;
  m.x_step = o.expo_table->x_step;
  // A copy, so a change of dt makes the memo outdated; swap_oversampling clears it for that
  // reason.
  m.dt = o.dt;
  return true;
}

// Tries the table, then the two remembered solves, then a fresh solve. The previous main current
// is the starting guess, so results can depend on call order.
KORVEL_HOT ExpoCurrents converter_currents(Vco& o, double input_current) noexcept {
  const bool g = o.guess.has_value();
  const double q = g ? *o.guess : 0.0;
  std::optional<ExpoCurrents> found;
  if (o.use_table && o.expo_table) {
    const double x = expo_table_coordinate(o.params, o.temperature, input_current);
    found = o.expo_table->lookup(o.params, o.temperature, x);
  }
  if (!found) {
    for (const ExpoCacheSlot& slot : o.expo_slots) {
      // A slot counts only if its inputs match bit for bit, including whether there was a guess
      // and its value, so a hit repeats what was solved from the same start.
      if (slot.state != kExpoSlotEmpty && bits_of(slot.input_current) == bits_of(input_current) &&
          bits_of(slot.temperature) == bits_of(o.temperature) && slot.state == (g ? 1u : 0u) &&
          (!g || bits_of(slot.guess) == bits_of(q)) && expo_key_eq(slot.params, o.params)) {
        found = ExpoCurrents{slot.main, slot.offset};
        break;
      }
    }
  }
  if (!found) {
    const double main = expo_solve(o.params, input_current, kExpoMainCollector, o.temperature,
                                   g ? std::optional<double>(q) : std::nullopt)
                            .ic_out;
    // The main result starts this solve, so the main collector must be solved first.
    const double offset =
        expo_solve(o.params, input_current, kExpoOffsetCollector, o.temperature, main).ic_out;
    // Slot 0 is the newest. The older entry must move down before it is overwritten.
    o.expo_slots[1] = o.expo_slots[0];
    o.expo_slots[0] =
        ExpoCacheSlot{g ? 1u : 0u, q, o.params, input_current, o.temperature, main, offset};
    found = ExpoCurrents{main, offset};
  }
  ExpoCurrents r = *found;
  if (!std::isfinite(r.main) || r.main > kExpoSubstitute.main || !std::isfinite(r.offset)) {
    r = kExpoSubstitute;
  }
  // Taken after the substitution, so a result that is not finite does not become the next starting
  // point.
  o.guess = r.main;
  return r;
}

}  // namespace korvel
