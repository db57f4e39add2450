/*
 * Models an overdrive preamplifier: a voltage goes in, and an output voltage, the current into the
 * load and a meter reading come out. preamp_stage_tick handles one sample: it either runs the
 * behavioural shaper on the stage's own states, or picks a form, sets the drive resistance and
 * calls Preamp::tick. That solves the circuit at four times the sample rate, or evaluates
 * closed-form equations at the sample rate or at twice it. Preamp::build must first have found the
 * operating points of both circuits. The forms share dt, drive_resistance and the last outputs but
 * keep separate filter states.
 */
#include "korvel-core/voice/preamp/preamp.hpp"

#include <cmath>
#include <numbers>
#include <span>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/base/text.hpp"

namespace korvel {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// The economy equations: the input network's 96.6 kOhm, the feedback
// capacitor's share of the output, and the loop's open- and closed-loop gain
// (the feedback node at (200 k c + 1 k u) / 201 k, as in capacitor_step).
constexpr double kInputShunt = 96600;  // ohm
constexpr double kCapacitorShare = -200000.0 / 201000;
constexpr double kOpenLoop = 725.6;
// The output u feeds back through the 1 k / 201 k divider, so u = 725.6 * (x - (200 c + u) / 201)
// is solved for u by this division: 1 + 725.6 / 201 is about 4.61, a gain of about 157 for a held
// capacitor.
constexpr double kLoopDivisor = 1 + kOpenLoop * 1000 / 201000;
constexpr double kOutputCoupling = 0.066;  // s, twice 1 uF x 33 kOhm (trapezoidal factor)
constexpr double kPeakTime = 0.122;        // s, the economy meter's peak decay
// 220 uF x 1 kOhm = 0.22 s, applied as (dt / 0.00022 s) / 1000.
constexpr double kFeedbackTime = 0.00022;  // s

// The feedback capacitor's step toward (200 k c + 1 k u) / 201 k.
double capacitor_step(double c, double u, double factor) {
  // The bracket reduces to (u - c) / 201, so c drifts slowly to the output's mean. Once c equals u
  // the loop's gain is 725.6 / 726.6, just under one: only changes faster than the capacitor see
  // the high gain.
  return c + ((200000 * c + 1000 * u) / 201000 - c) * factor;
}

// Takes the capacitor voltage from before this step; callers advance the capacitor afterwards with
// the clipped output returned here, which keeps the loop free of iteration.
double explicit_output(double c, double x) {
  return preamp_economy_clip((c * kCapacitorShare + x) * kOpenLoop / kLoopDivisor);
}

// The economy forms' coupling terms for step dt (s) and drive resistance
// (ohm): the input divider's gain and the trapezoidal k of the 100 nF input
// coupling and of the output coupling one-pole high-passes.
struct CouplingTerms {
  double gain, k, k2;
};

// The drive resistance is in series with the input, so it lowers both the gain and the corner
// frequency. At 0 ohm, r is 97600 and the gain 96600 / 97600, about 0.99.
CouplingTerms coupling_terms(double dt, double drive_resistance) {
  const double r = drive_resistance + 1000 + kInputShunt;
  return {kInputShunt / r, dt / (2 * r * 1e-7), dt / kOutputCoupling};
}

}  // namespace

// Unity slope in the middle, then a parabola into each limit that meets it with zero slope: 10.2 V
// gives 10.2 - 0.36 / 1.2 = 9.9, and -7.6 V gives -7.3. The limits are unequal, so loud signals
// clip asymmetrically. A NaN fails each comparison and is returned.
double preamp_economy_clip(double u) {
  if (u > 10.200000000000001) return 9.9;  // the knee's top, one ulp above 10.2 V
  if (u > 9.6) return u - (u - 9.6) * (u - 9.6) / 1.2;
  if (u < -7.6) return -7.3;
  if (u < -7.0) return u + (u + 7) * (u + 7) / 1.2;
  return u;
}

// The curve's argument is 0 at a peak of 1.375 V and 1 at 1.775 V.
double preamp_economy_meter(double peak) {
  return meter_curve((peak - 1.375) / 0.4) * 1.004;
}

// drive_element receives the handle of the input resistor, through which preamp_stage_tick later
// changes the drive without rebuilding the circuit.
Circuit preamp_main_circuit(const PreampParams& p, double drive_ohms,
                            std::uint64_t& drive_element) {
  // 0 ground, 1 +10 V, 2 -10 V, 3 input (held); 12 output, 13 load.
  Circuit c(14, 4);
  c.set_voltage(1, 10.0);
  c.set_voltage(2, -10.0);
  c.set_voltage(3, 0.0);
  // Nodes 6, 7 and 8 are not held: these are starting values near the bias point for the operating
  // point solve.
  c.set_voltage(6, 9.3);
  c.set_voltage(7, 9.3);
  c.set_voltage(8, -0.6);
  // The fixed 1 kOhm is part of this element, so a later set_resistance has to include it again.
  drive_element = c.add_element(Element::resistor(3, 4, 1000 + drive_ohms));
  c.add_element(Element::capacitor(4, 5, 1e-7));
  c.add_element(Element::resistor(5, 0, 100e3));
  c.add_bjt(6, 5, 8, p.input_pair, 25.0, 0);
  c.add_element(Element::resistor(1, 6, 27e3));
  c.add_element(Element::resistor(6, 7, 100));
  c.add_element(Element::capacitor(7, 1, 1e-10));
  c.add_bjt(1, 9, 8, p.input_pair, 25.0, 0);
  c.add_element(Element::resistor(8, 2, 150e3));
  c.add_bjt(12, 6, 1, p.second_stage, 25.0, 1);
  c.add_element(Element::resistor(12, 2, 10e3));
  c.add_element(Element::resistor(9, 10, 1e3));
  // Feedback from the output to the second base, node 9. The 220 uF capacitor blocks DC in the 1
  // kOhm leg, so the stage has unity gain at DC and up to about 1 + 200 k / 1 k = 201 for signals.
  c.add_element(Element::resistor(10, 12, 200e3));
  c.add_element(Element::resistor(10, 11, 1e3));
  c.add_element(Element::capacitor(11, 0, 2.2e-4));
  c.add_element(Element::capacitor(9, 12, 1e-11));
  c.add_element(Element::capacitor(12, 13, 1e-6));
  c.add_element(Element::resistor(13, 0, kPreampLoadOhms));
  return c;
}

// Node 3 is fed from the main circuit's output and nothing returns to that circuit, so the two can
// be solved one after the other.
Circuit preamp_lamp_circuit(const PreampParams& p) {
  // 0 ground, 1 +15 V, 2 -10 V, 3 input (held); 8 the lamp node.
  Circuit c(10, 4);
  c.set_voltage(1, 15.0);
  c.set_voltage(2, -10.0);
  c.set_voltage(3, 0.0);
  c.set_voltage(5, -0.5);
  c.set_voltage(6, -1.8);
  c.set_voltage(7, -1.2);
  c.set_voltage(8, 15.0);
  c.set_voltage(9, 15.0);
  c.add_element(Element::resistor(3, 4, 10e3));
  c.add_bjt(1, 4, 5, p.lamp_follower, 25.0, 0);
  c.add_element(Element::capacitor(5, 0, 4.7e-7));
  c.add_element(Element::resistor(5, 6, 100e3));
  c.add_element(Element::resistor(6, 2, 680e3));
  c.add_bjt(2, 6, 7, p.lamp_pnp, 25.0, 1);
  c.add_element(Element::resistor(1, 7, 10e3));
  c.add_bjt(9, 7, 0, p.lamp_driver, 25.0, 0);
  c.add_element(Element::resistor(8, 9, 47));
  c.add_element(Element::resistor(1, 8, p.lamp_resistance));
  return c;
}

// Leaves the delay and the cached coefficients alone: they follow from the build, dt and the drive
// resistance, not from the signal.
void TwiceRatePath::clear() noexcept {
  upsampler.reset();
  downsampler.reset();
  ring.fill(0.0);
  write_index = 0;
  input_highpass = capacitor = output_highpass = peak = latest = 0;
}

// Solves both circuits at rest with the input at 0 V and returns the first error met, so a Preamp
// exists only with both operating points found.
Converged<Preamp> Preamp::build(const PreampParams& params, double sample_rate, double drive_ohms) {
  std::uint64_t drive_element = 0;
  Circuit main = preamp_main_circuit(params, drive_ohms, drive_element);
  main.dt_prev = 0.0;
  const SolveResult main_op = main.solve_operating_point();
  if (!main_op) return main_op.error();
  main.theta = 0.5;
  Circuit lamp = preamp_lamp_circuit(params);
  const SolveResult lamp_op = lamp.solve_operating_point();
  if (!lamp_op) return lamp_op.error();

  Preamp p(std::move(main), std::move(lamp));
  // The four-times path's latency: the interpolator's and one decimator's.
  p.twice = build_resamplers(p.upsampler.latency() + p.output_decimator.latency());
  p.params = params;
  p.drive_element = drive_element;
  p.dt = 1.0 / sample_rate;
  p.drive_resistance = drive_ohms;
  return Converged<Preamp>(std::move(p), most_iterations(main_op.iterations(), lamp_op));
}

Preamp Preamp::build_or_stop(const PreampParams& params, double sample_rate, double drive_ohms) {
  return build(params, sample_rate, drive_ohms).value_or_stop("the preamplifier's operating point");
}

// Finds the delay that gives the twice-rate path the same total latency as `latency`, both in
// samples at the base rate. The factor 2 converts to ring steps: a difference of 20 samples is 40
// steps, and one of 0.5 is 1.
TwiceRatePath Preamp::build_resamplers(double latency) {
  TwiceRatePath t;
  const double own = t.upsampler.latency() + t.downsampler.latency();
  const double delay = 2 * (latency - own);
  // Written as a negated condition so that a NaN also stops. The ring index in tick_twice relies
  // on a whole delay below kRing.
  if (!(delay >= 0 && delay < static_cast<double>(TwiceRatePath::kRing) &&
        delay == std::floor(delay))) {
    stop(format("a delay of {} at twice the rate", delay));
  }
  t.delay = static_cast<std::uint64_t>(delay);
  return t;
}

// Zeroing economy_state also clears its stored step, which makes tick_economy compute the peak
// decay again. The circuits' node voltages are not touched.
void Preamp::switch_form(bool economy_form) noexcept {
  economy = economy_form;
  economy_state.fill(0.0);
  upsampler.reset();
  output_decimator.reset();
  load_decimator.reset();
}

// twice_active takes precedence, whatever `economy` says.
PreampOutput Preamp::tick(double volts) noexcept {
  if (twice_active) return tick_twice(volts);
  if (economy) return tick_economy(volts);
  return tick_circuit(volts);
}

PreampOutput Preamp::tick_circuit(double volts) noexcept {
  double up[4];
  upsampler.process(volts, std::span<double>(up));
  for (const double s : up) {
    main.set_voltage(kPreampInputNode, s);
    step_with_substeps(main, dt / 4);  // a failure keeps the voltages of before
    // The decimators return a value only on some pushes; between them the last value stands.
    if (const auto y = output_decimator.push(main.voltage(kPreampOutputNode))) last_voltage = *y;
    if (const auto y = load_decimator.push(main.voltage(kPreampLoadNode))) last_load = *y;
  }
  // The lamp circuit runs once per sample, on the main output after the fourth step, not on the
  // decimated one.
  lamp.set_voltage(3, main.voltage(kPreampOutputNode));
  step_with_substeps(lamp, dt);
  const double lamp_amps = (15 - lamp.voltage(8)) / params.lamp_resistance;
  return {last_voltage, last_load / kPreampLoadOhms,
          nan_max(0.0, lamp_amps / params.lamp_full_scale)};
}

PreampOutput Preamp::tick_economy(double v) noexcept {
  // These names are references into economy_state, so assigning to them is what carries the
  // filters, the capacitor and the peak to the next sample.
  auto& [decay_dt, decay, h, c, o, p] = economy_state;
  EconomyCoefficients& e = economy_coefficients;
  if (dt != e.cached_dt || drive_resistance != e.cached_drive) {
    e.cached_dt = dt;
    e.cached_drive = drive_resistance;
    const CouplingTerms terms = coupling_terms(dt, drive_resistance);
    e.gain = terms.gain;
    e.k = terms.k;
    e.k_plus_one = terms.k + 1;
    e.k2 = terms.k2;
    e.k2_plus_one = terms.k2 + 1;
    e.capacitor_factor = (dt / kFeedbackTime) / 1000;
  }
  // A trapezoidal one-pole low-pass; subtracting its output from the input gives the high-pass.
  // With h = 0, v = 1 and k = 1, d is 0.5, low is 0.5, h becomes 1 and v - low is 0.5. The output
  // coupling below works the same way.
  const double d = (v - h) * e.k / e.k_plus_one;
  const double low = h + d;
  h = low + d;
  const double x = (v - low) * e.gain;
  const double u = explicit_output(c, x);
  const double d2 = (u - o) * e.k2 / e.k2_plus_one;
  const double low2 = o + d2;
  o = low2 + d2;
  const double load = u - low2;
  if (decay_dt != dt) {
    decay_dt = dt;
    decay = std::exp(-dt / kPeakTime);
  }
  p = nan_max(p * decay, u);  // a NaN output keeps the decayed peak
  const double meter = preamp_economy_meter(p);
  c = capacitor_step(c, u, e.capacitor_factor);
  last_voltage = u;
  last_load = load;
  return {u, load / kPreampLoadOhms, meter};
}

// The same equations as tick_economy, but with the clipper and the capacitor at twice the rate.
// Both coupling filters and the meter stay at the sample rate, outside the resamplers.
PreampOutput Preamp::tick_twice(double v) noexcept {
  TwiceRatePath& t = twice;
  if (dt != t.cached_dt || drive_resistance != t.cached_drive) {
    t.cached_dt = dt;
    t.cached_drive = drive_resistance;
    const CouplingTerms terms = coupling_terms(dt, drive_resistance);
    t.input_gain = terms.gain;
    t.input_factor = terms.k / (terms.k + 1);
    t.output_factor = terms.k2 / (terms.k2 + 1);
    // Half of dt because the capacitor steps twice per sample; the peak decays once per sample and
    // so uses the whole dt.
    t.capacitor_factor = (0.5 * dt / kFeedbackTime) / 1000;
    t.peak_decay = std::exp(-dt / kPeakTime);
  }
  const double d = (v - t.input_highpass) * t.input_factor;
  const double low = t.input_highpass + d;
  t.input_highpass = low + d;
  const double x = (v - low) * t.input_gain;
  double up[2];
  t.upsampler.process(x, std::span<double>(up));
  constexpr std::uint64_t kRing = TwiceRatePath::kRing;
  for (const double s : up) {
    t.ring[t.write_index] = s;
    // Read after the write, so a delay of 0 returns the sample just stored. Adding kRing first
    // keeps the unsigned subtraction from wrapping: index 2 with delay 5 reads kRing - 3.
    const double r = t.ring[(t.write_index + kRing - t.delay) % kRing];
    t.write_index = (t.write_index + 1) % kRing;
    const double u = explicit_output(t.capacitor, r);
    t.capacitor = capacitor_step(t.capacitor, u, t.capacitor_factor);
    if (const auto y = t.downsampler.push(u)) t.latest = *y;
  }
  const double y = t.latest;
  const double d2 = (y - t.output_highpass) * t.output_factor;
  const double low2 = t.output_highpass + d2;
  t.output_highpass = low2 + d2;
  const double load = y - low2;
  t.peak = nan_max(t.peak * t.peak_decay, y);
  const double meter = preamp_economy_meter(t.peak);
  last_voltage = y;
  last_load = load;
  return {y, load / kPreampLoadOhms, meter};
}

// Per-sample coefficients of one-pole smoothers, from time constants (8, 3 and 75 ms) or corner
// frequencies (8 and 3600 Hz). At 48 kHz the 8 ms ramp moves by about 0.0026 of the remaining
// distance per sample.
PreampStage::PreampStage(Preamp preamp, double fs)
    : preamplifier(std::move(preamp)),
      ramp_coefficient(1 - std::exp(-1 / (0.008 * fs))),
      dc_coefficient(1 - std::exp(-kTwoPi * 8 / fs)),
      lowpass_coefficient(1 - std::exp(-kTwoPi * 3600 / fs)),
      drive_coefficient(1 - std::exp(-1 / (0.003 * fs))),
      peak_decay(std::exp(-1 / (0.075 * fs))) {}

double preamp_stage_tick(PreampStage& stage, const VoiceSettings& s, double volts) noexcept {
  const FastMathScope fast(s.quality != Quality::Precise);
  if (stage.kind == PreampKind::Behavioural) {
    const PreampOutput out = preamp_behavioural(stage, 5 * volts, s.overload_drive, s.overload_on);
    stage.meter_peak = nan_max(stage.meter_peak, out.meter);  // NaN leaves it
    return out.current;
  }
  Preamp& p = stage.preamplifier;
  const bool economy_feedback = s.quality == Quality::Economy && stage.external_input;
  // Behind output feedback the economy forms would change the loop's
  // latency; CircuitInFeedback keeps the circuit at the standard tolerance
  // there.
  p.set_quality(economy_feedback && stage.kind == PreampKind::CircuitInFeedback ? Quality::Standard
                                                                                : s.quality);
  const bool want_twice = economy_feedback && stage.kind == PreampKind::Circuit;
  // Acts only when the choice changes. The path being entered has stood still meanwhile, so its
  // old states are cleared rather than resumed.
  if (want_twice != p.twice_active) {
    p.twice_active = want_twice;
    if (want_twice) {
      p.twice.clear();
    } else if (p.economy) {
      p.economy_state.fill(0.0);
    }
  }
  // After the form is chosen, so a quality change is still followed while the overload is off. The
  // circuits and the meter peak then stand still, unlike the behavioural model, which returned
  // above.
  if (!s.overload_on) return 0.0;

  // The pot as a Thevenin source: taper g scales the voltage, and its two parts of 1 MOhm in
  // parallel give the resistance. At g = 0.5 that is 250 kOhm; at either end it is 0.
  const PreampStage::DrivePot pot = stage.drive.get(s.overload_drive, [](double x) {
    const double g = pot_taper(x);
    return PreampStage::DrivePot{g, (1 - g) * (1e6 * g)};
  });
  // The economy forms read drive_resistance and the circuit reads its element, so both are updated
  // together.
  if (pot.ohms != p.drive_resistance) {
    p.drive_resistance = pot.ohms;
    p.main.set_resistance(p.drive_element, pot.ohms + 1000);
  }
  const PreampOutput out = p.tick(volts * 5 * pot.taper);
  stage.meter_peak = nan_max(stage.meter_peak, out.meter);
  return out.current;
}

// With `on` false the filters keep running and the drive glides to 0, so the returned voltage
// fades out while current and meter are 0 at once.
PreampOutput preamp_behavioural(PreampStage& st, double x, double drive, bool on) noexcept {
  const double b = on ? clamp01(drive) : 0.0;
  st.input_lowpass += (x - st.input_lowpass) * st.dc_coefficient;
  st.smoothed_drive += (b - st.smoothed_drive) * st.drive_coefficient;
  st.note_ramp += (1 - st.note_ramp) * st.ramp_coefficient;
  const double l = 6 * st.smoothed_drive * st.note_ramp * (x - st.input_lowpass);
  // First-order antiderivative form of o / sqrt(1 + o^2) around a 0.08 bias,
  // less its value at rest.
  const double o = 0.08 + l;
  // The constant is 0.08 / sqrt(1 + 0.0064), so silence gives about 0. soft_clip_step needs the
  // previous input, hence the memory is replaced only after the call.
  const double m = soft_clip_step(st.shaper_memory, o) - 0.07974522228289;
  st.shaper_memory = o;
  st.output_dc += (m - st.output_dc) * st.dc_coefficient;
  const double w = 0.8 * (m - st.output_dc);
  st.output_lowpass_1 += (w - st.output_lowpass_1) * st.lowpass_coefficient;
  st.output_lowpass_2 += (st.output_lowpass_1 - st.output_lowpass_2) * st.lowpass_coefficient;
  st.peak_follower = nan_max(st.peak_follower * st.peak_decay, std::fabs(l));
  if (!on) return {st.output_lowpass_2, 0.0, 0.0};
  // The meter follows the driven signal before the bias and the shaper: a peak of 0.12 gives the
  // curve 0, and 0.77 gives it 1.
  return {st.output_lowpass_2, st.output_lowpass_2 / kPreampLoadOhms,
          meter_curve((st.peak_follower - 0.12) / 0.65)};
}

}  // namespace korvel
