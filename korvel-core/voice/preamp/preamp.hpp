// The preamplifier: the external input (with the voice's output feedback)
// through a drive pot into an AC-coupled two-stage transistor amplifier
// (closed-loop gain about 157 with its finite open-loop gain), whose output
// drives a 33 kOhm load through 1 uF into the mixer, and a lamp driver that
// turns the amplifier's output into an overload meter value.
//
// Three forms: the circuits (the amplifier stepped with the trapezoidal rule
// at four times the sample rate behind half-band resamplers, the lamp at the
// sample rate), the economy difference equations over the same component
// values at the sample rate, and those equations at twice the rate with a
// delay that keeps the latency of the four-times path (used while output
// feedback is active). A behavioural soft clipper replaces all three when the
// voice asks for it.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/block_solve.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/mna.hpp"
#include "korvel-core/voice/common/voice_settings.hpp"
#include "korvel-core/voice/resample/resample.hpp"

namespace korvel {

// Which form of the preamplifier a voice runs; the voice's owner chooses.
enum class PreampKind : std::uint8_t {
  // The circuits, in economy their difference equations; behind the voice's
  // output feedback those run at twice the rate, with the circuits' latency.
  Circuit = 0,
  // The same, except that behind output feedback in economy the circuits
  // themselves run, at the standard tolerance.
  CircuitInFeedback = 1,
  // The behavioural soft clipper in place of the circuits, with the voice's
  // overload shaper after the mixer.
  Behavioural = 2,
};

struct PreampParams {
  double lamp_resistance = 200;   // ohm, +15 V to the lamp node
  double lamp_full_scale = 0.06;  // A, the lamp current that reads as 1
  BjtParams input_pair = high_beta_transistor_params;
  BjtParams second_stage = low_vaf_transistor_params;  // PNP
  BjtParams lamp_follower = default_transistor_params;
  BjtParams lamp_pnp = large_transistor_params;
  BjtParams lamp_driver = large_fast_transistor_params;
};

// What one tick yields.
struct PreampOutput {
  double voltage;  // V, the amplifier output at the sample rate
  double current;  // A, into the mixer (the load node over 33 kOhm)
  double meter;    // 0..about 1, the overload lamp
};

// The twice-rate economy equations and their resamplers.
struct TwiceRatePath {
  static constexpr std::size_t kRing = 32;
  Interpolator upsampler{2, halfband_stage};
  Decimator downsampler{2, halfband_stage};
  std::array<double, kRing> ring{};
  std::uint64_t write_index = 0;
  std::uint64_t delay = 0;  // samples at twice the rate
  double input_highpass = 0, capacitor = 0, output_highpass = 0, peak = 0, latest = 0;
  // Coefficients and the step time and drive resistance they were made for.
  double cached_dt = std::numeric_limits<double>::quiet_NaN();     // s
  double cached_drive = std::numeric_limits<double>::quiet_NaN();  // ohm
  double input_gain = 0, input_factor = 0, output_factor = 0, capacitor_factor = 0, peak_decay = 0;

  // Filters, ring and states to rest; delay, cache and coefficients stay.
  void clear() noexcept;
};

// Node numbers of the amplifier circuit.
inline constexpr std::uint64_t kPreampInputNode = 3;
inline constexpr std::uint64_t kPreampOutputNode = 12;
inline constexpr std::uint64_t kPreampLoadNode = 13;
inline constexpr double kPreampLoadOhms = 33000;

// The amplifier (14 nodes, 4 held) and the lamp circuit (10 nodes, 4 held)
// with their start values, not yet solved; drive_element receives the index
// of the drive resistor (1 kOhm + drive_ohms). [main]
Circuit preamp_main_circuit(const PreampParams& params, double drive_ohms,
                            std::uint64_t& drive_element);
Circuit preamp_lamp_circuit(const PreampParams& params);

class Preamp {
 public:
  // Both circuits at their operating points, or the first NoConvergence.
  // The amplifier then steps with the trapezoidal rule. [main]
  static Converged<Preamp> build(const PreampParams& params, double sample_rate, double drive_ohms);
  // The same; stops with "the preamplifier's operating point: ..." when it
  // fails. [main]
  static Preamp build_or_stop(const PreampParams& params, double sample_rate, double drive_ohms);

  // The twice-rate path whose delay makes its latency `latency` samples at
  // the sample rate; stops with "a delay of {} at twice the rate" unless the
  // delay is a whole number in 0..31. [main]
  static TwiceRatePath build_resamplers(double latency);

  // Switches between the circuits (precise and standard quality) and the
  // economy form and sets the circuits' tolerances; inline, as the voice
  // calls it every sample. [audio]
  void set_quality(Quality quality) noexcept {
    const bool e = quality == Quality::Economy;
    if (e != economy) switch_form(e);
    const double tol = quality == Quality::Precise ? 1e-9 : 1e-5;
    main.abstol = main.reltol = lamp.abstol = lamp.reltol = tol;
  }
  // One sample of input (V) in whichever form is active. [audio]
  PreampOutput tick(double volts) noexcept;

  Circuit main;
  Circuit lamp;
  bool economy = false;
  // Economy state: the step time the decay was made for, the peak decay,
  // input high-pass, feedback capacitor, output high-pass, peak.
  std::array<double, 6> economy_state{};
  // Economy coefficients and the step time and drive resistance they were
  // made for: input gain, the two high-pass k (and k + 1), the capacitor
  // step factor.
  struct EconomyCoefficients {
    double cached_dt = std::numeric_limits<double>::quiet_NaN();     // s
    double cached_drive = std::numeric_limits<double>::quiet_NaN();  // ohm
    double gain = 0, k = 0, k_plus_one = 0, k2 = 0, k2_plus_one = 0, capacitor_factor = 0;
  } economy_coefficients;
  Interpolator upsampler{4, halfband_stage};
  Decimator output_decimator{4, halfband_stage};
  Decimator load_decimator{4, halfband_stage};
  TwiceRatePath twice;
  PreampParams params;
  std::uint64_t drive_element = 0;
  double dt = 0;                           // s, one sample
  double last_voltage = 0, last_load = 0;  // V, at the sample rate
  double drive_resistance = 0;             // ohm, the pot part of the drive resistor
  bool twice_active = false;

 private:
  Preamp(Circuit main, Circuit lamp) : main(std::move(main)), lamp(std::move(lamp)) {}
  // Enters (true) or leaves the economy form from rest. [audio]
  void switch_form(bool economy_form) noexcept;
  PreampOutput tick_circuit(double volts) noexcept;
  PreampOutput tick_economy(double volts) noexcept;
  PreampOutput tick_twice(double volts) noexcept;
};

// The soft clippers' shared pieces. One step of the first-order
// antiderivative form of x / sqrt(1 + x^2) from the previous argument to the
// present one (both arguments carry their bias), and the meter curve
// (3 - 2q) q^2 of q limited to 0..1. [any]
inline double soft_clip_step(double previous, double present) {
  return (previous + present) /
         (std::sqrt(present * present + 1) + std::sqrt(previous * previous + 1));
}
inline double meter_curve(double q) {
  q = clamp01(q);
  return (3 - 2 * q) * q * q;
}

// The preamplifier as a voice holds it, with the behavioural stage's and the
// voice's overload shaper's states.
struct PreampStage {
  // The initial values a voice gives it at `sample_rate` (Hz). [main]
  PreampStage(Preamp preamp, double sample_rate);

  Preamp preamplifier;
  // The drive pot law (taper, ohm), keyed by the bits of overload_drive.
  struct DrivePot {
    double taper;
    double ohms;
  };
  OneEntryCache<DrivePot> drive;
  double input_lowpass = 0;
  double output_dc = 0;
  double output_lowpass_1 = 0, output_lowpass_2 = 0;
  double shaper_memory = 0.08;
  double overload_shaper_memory = 0.04;
  double overload_dc = 0;
  double overload_peak = 0;
  double smoothed_drive = 0;
  double note_ramp = 0;  // the voice sets it to 0 at every note start
  double ramp_coefficient;
  double peak_follower = 0;
  double dc_coefficient;       // the 8 Hz one-pole trackers
  double lowpass_coefficient;  // the two 3600 Hz output low-passes
  double drive_coefficient;    // 3 ms drive smoothing
  double peak_decay;           // per sample, 75 ms
  bool note_edge = false;
  double meter_peak = 0;        // the largest meter value since the engine last took it
  bool external_input = false;  // the voice's output feedback is on
  PreampKind kind = PreampKind::Circuit;
};

// One sample: the current (A) the mixer receives from input `volts`; 0 while
// the overload switch is off. Raises meter_peak. Sets the thread's fast-math
// flag to (quality != Precise) for its length. [audio]
double preamp_stage_tick(PreampStage& stage, const VoiceSettings& settings, double volts) noexcept;

// The behavioural stage: a DC-blocked, drive-scaled antialiased soft clipper
// with two output low-passes and a peak meter. [audio]
PreampOutput preamp_behavioural(PreampStage& stage, double x, double drive, bool on) noexcept;

// The economy form's clip of the explicit amplifier output (V). [any]
double preamp_economy_clip(double u);
// The economy forms' meter from an output peak (V). [any]
double preamp_economy_meter(double peak);

}  // namespace korvel
