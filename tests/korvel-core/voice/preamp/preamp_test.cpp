#include "korvel-core/voice/preamp/preamp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "korvel-core/base/text.hpp"

namespace korvel {
namespace {

constexpr double kFs = 48000;
constexpr double kPi = 3.141592653589793;

enum class Form { Circuit, Economy, TwiceRate };
const char* name(Form f) {
  return f == Form::Circuit ? "circuit" : f == Form::Economy ? "economy" : "twice rate";
}

double drive_ohms(double drive) {
  const double g = pot_taper(drive);
  return (1 - g) * g * 1e6;
}

// A voice's preamplifier stage that runs `form`: the circuits at quality 0,
// the economy equations at quality 2, the twice-rate equations at quality 2
// behind output feedback.
struct Bench {
  Bench(Form form, double drive) : stage(Preamp::build({}, kFs, drive_ohms(drive)).value(), kFs) {
    stage.external_input = form == Form::TwiceRate;
    settings.overload_on = true;
    settings.overload_drive = drive;
    settings.quality = form == Form::Circuit ? Quality::Precise : Quality::Economy;
  }
  // The amplifier output (V) for each input sample (V).
  std::vector<double> run(const std::vector<double>& input) {
    std::vector<double> out;
    for (const double v : input) {
      preamp_stage_tick(stage, settings, v);
      out.push_back(stage.preamplifier.last_voltage);
    }
    return out;
  }
  PreampStage stage;
  VoiceSettings settings;
};

std::vector<double> sine(double amplitude, double hz, std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = amplitude * std::sin(2 * kPi * hz * static_cast<double>(i) / kFs);
  }
  return v;
}

// Amplitude and phase (rad) of the `hz` component over the last `n`
// samples, a whole number of periods.
struct Tone {
  double amplitude, phase;
};
Tone tone(const std::vector<double>& y, double hz, std::size_t n) {
  double s = 0, c = 0;
  for (std::size_t i = y.size() - n; i < y.size(); ++i) {
    const double w = 2 * kPi * hz * static_cast<double>(i) / kFs;
    s += y[i] * std::sin(w);
    c += y[i] * std::cos(w);
  }
  return {2 * std::hypot(s, c) / static_cast<double>(n), std::atan2(c, s)};
}

TEST(PreampForms, SmallSignalGainAndLatencyAgree) {
  // 200 Hz (240 samples a period) at an output of about 0.8 V. The economy
  // form runs at the sample rate without resamplers; the circuit form sits
  // behind the 4x interpolator and decimator (22.25 + 22.25 samples), and
  // the twice-rate form delays its 2x path to the same 44.5 samples.
  constexpr double kHz = 200;
  const double forms_latency = 44.5;
  for (const double drive : {1.0, 0.8, 0.5}) {
    SCOPED_TRACE(drive);
    const double amplitude = 0.001 / pot_taper(drive);  // 5 mV into the amplifier
    const std::vector<double> input = sine(amplitude, kHz, 9600);
    Tone economy = tone(Bench(Form::Economy, drive).run(input), kHz, 4800);
    for (const Form f : {Form::Circuit, Form::TwiceRate}) {
      SCOPED_TRACE(name(f));
      const Tone t = tone(Bench(f, drive).run(input), kHz, 4800);
      // 0.5 %: the economy equations are the circuit's loop gain, input
      // divider and couplings with its transistors' effect folded in.
      EXPECT_NEAR(t.amplitude, economy.amplitude, 0.005 * economy.amplitude);
      const double lag = (economy.phase - t.phase) / (2 * kPi * kHz / kFs);
      // The circuit's own compensation (10 pF across the 200 kOhm feedback
      // and the 100 pF at the first collector) adds about 5 us, 0.25
      // samples, that the economy equations leave out.
      EXPECT_NEAR(lag, forms_latency + (f == Form::Circuit ? 0.25 : 0.0), 0.05);
      RecordProperty(std::string(name(f)) + "_lag_" + shortest_text(drive), shortest_text(lag));
      RecordProperty(std::string(name(f)) + "_gain_" + shortest_text(drive),
                     shortest_text(t.amplitude / amplitude));
    }
  }
}

TEST(PreampForms, ClipAtTheSameLevels) {
  // 150 mV into the amplifier would be about 23 V out: every form clips at
  // the second stage's limits, +9.9 V and -7.3 V; 0.1 V covers the
  // circuit's soft knee and the resamplers' ripple around the clipped edges.
  const std::vector<double> input = sine(0.03, 200, 9600);
  for (const Form f : {Form::Circuit, Form::Economy, Form::TwiceRate}) {
    SCOPED_TRACE(name(f));
    const std::vector<double> out = Bench(f, 1.0).run(input);
    double high = -1e9, low = 1e9;
    for (std::size_t i = 4800; i < out.size(); ++i) {
      high = std::fmax(high, out[i]);
      low = std::fmin(low, out[i]);
    }
    EXPECT_NEAR(high, 9.9, 0.1);
    EXPECT_NEAR(low, -7.3, 0.1);
  }
}

TEST(PreampForms, OverloadMeterPeaks) {
  struct Case {
    double amplitude;  // V at the stage input, drive 1
    double meter;      // expected meter peak
    double tolerance;
  };
  // Output peaks of 0, about 0.8, 1.56 and (clipped) 9.9 V. The economy law
  // starts at 1.375 V and is full (1.004) from 1.775 V; the lamp circuit
  // follows it within 0.03 (its follower and driver junctions set the knee).
  const Case cases[] = {
      {0.0, 0.0, 1e-6},  // the idle lamp circuit leaks a few nA
      {0.001, 0.0, 1e-6},
      {0.002, 0.445, 0.03},
      {0.03, 1.004, 0.005},
  };
  for (const Form f : {Form::Circuit, Form::Economy, Form::TwiceRate}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name(f)) + " " + std::to_string(c.amplitude));
      Bench b(f, 1.0);
      b.run(sine(c.amplitude, 1000, 2400));
      EXPECT_NEAR(b.stage.meter_peak, c.meter, c.tolerance);
      EXPECT_GE(b.stage.meter_peak, 0.0);
      // The peak never falls until the engine takes it.
      const double peak = b.stage.meter_peak;
      b.run(std::vector<double>(480, 0.0));
      EXPECT_GE(b.stage.meter_peak, peak);
      EXPECT_NEAR(b.stage.meter_peak, peak, 0.01);
    }
  }
}

TEST(PreampStage, OverloadOffStopsTheCircuitAndKeepsItsState) {
  Bench b(Form::Circuit, 1.0);
  b.run(sine(0.002, 1000, 480));
  const std::vector<double> x = b.stage.preamplifier.main.x;
  const double peak = b.stage.meter_peak;
  b.settings.overload_on = false;
  for (const double v : sine(0.05, 1000, 480)) {
    EXPECT_EQ(preamp_stage_tick(b.stage, b.settings, v), 0.0);
  }
  EXPECT_EQ(b.stage.preamplifier.main.x, x);
  EXPECT_EQ(b.stage.meter_peak, peak);
}

TEST(PreampStage, QualityFeedbackAndKindSelectTheForm) {
  struct Case {
    Quality quality;
    bool feedback;
    PreampKind kind;
    bool economy, twice;
    double tolerance;  // of both circuits
  };
  const Case cases[] = {
      {Quality::Precise, false, PreampKind::Circuit, false, false, 1e-9},
      {Quality::Standard, false, PreampKind::Circuit, false, false, 1e-5},
      {Quality::Economy, false, PreampKind::Circuit, true, false, 1e-5},
      {Quality::Economy, true, PreampKind::Circuit, true, true, 1e-5},
      {Quality::Economy, true, PreampKind::CircuitInFeedback, false, false, 1e-5},
      {Quality::Precise, true, PreampKind::Circuit, false, false, 1e-9},
  };
  Bench b(Form::Circuit, 0.7);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.quality) * 10 + c.feedback);
    b.settings.quality = c.quality;
    b.stage.external_input = c.feedback;
    b.stage.kind = c.kind;
    preamp_stage_tick(b.stage, b.settings, 0.01);
    const Preamp& p = b.stage.preamplifier;
    EXPECT_EQ(p.economy, c.economy);
    EXPECT_EQ(p.twice_active, c.twice);
    for (const Circuit* circuit : {&p.main, &p.lamp}) {
      EXPECT_EQ(circuit->abstol, c.tolerance);
      EXPECT_EQ(circuit->reltol, c.tolerance);
    }
  }
}

TEST(PreampStage, DrivePotIsAppliedOnlyWhenItChanges) {
  Bench b(Form::Circuit, 0.0);
  const Preamp& p = b.stage.preamplifier;
  struct Case {
    double drive, pot_ohms;
  };
  // g = 0 and g = 1 leave only the fixed 1 kOhm; g = 0.5 (drive 0.8423...)
  // is the pot's largest value, 250 kOhm.
  const double half = std::log(41.0) / std::log(81.0);  // pot_taper(half) = 0.5
  const Case cases[] = {{0.0, 0.0}, {1.0, 0.0}, {half, 250e3}, {0.5, 90e3}, {-3.0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drive);
    b.settings.overload_drive = c.drive;
    preamp_stage_tick(b.stage, b.settings, 0.0);
    EXPECT_NEAR(p.drive_resistance, c.pot_ohms, 1e-6 * (1 + c.pot_ohms));
    EXPECT_NEAR(p.main.elements[p.drive_element].params[0], 1000 + c.pot_ohms,
                1e-6 * (1 + c.pot_ohms));
  }
}

TEST(PreampBehavioural, SoftClipsAndIsSilentWhenOff) {
  PreampStage stage(Preamp::build({}, kFs, 0).value(), kFs);
  stage.kind = PreampKind::Behavioural;
  VoiceSettings s;
  s.overload_drive = 1.0;
  s.overload_on = true;
  double largest = 0;
  for (const double v : sine(4.0, 200, 9600)) {
    const double amps = preamp_stage_tick(stage, s, v);
    ASSERT_TRUE(std::isfinite(amps));
    largest = std::fmax(largest, std::fabs(amps * kPreampLoadOhms));
  }
  // o / sqrt(1 + o^2) stays within +-1 around its bias: the output, 0.8 x
  // that less its mean, stays below 1.6 V whatever the input.
  EXPECT_GT(largest, 0.5);
  EXPECT_LT(largest, 1.6);
  EXPECT_NEAR(stage.meter_peak, 1.0, 1e-12);
  s.overload_on = false;
  stage.meter_peak = 0;
  for (const double v : sine(4.0, 200, 480)) EXPECT_EQ(preamp_stage_tick(stage, s, v), 0.0);
  EXPECT_EQ(stage.meter_peak, 0.0);
}

TEST(PreampEconomy, ClipAndMeterLawsAreContinuous) {
  // Continuity at every joint (the slope is below 1, so one side's limit
  // is the other side's value within the step).
  for (const double joint : {10.200000000000001, 9.6, -7.0, -7.6}) {
    SCOPED_TRACE(joint);
    EXPECT_NEAR(preamp_economy_clip(joint - 1e-9), preamp_economy_clip(joint + 1e-9), 3e-9);
  }
  EXPECT_NEAR(preamp_economy_clip(10.200000000000001), 9.9, 1e-12);
  EXPECT_NEAR(preamp_economy_clip(-7.6), -7.3, 1e-12);
  for (const double u : {-7.0, -1.0, 0.0, 9.6}) EXPECT_EQ(preamp_economy_clip(u), u);
  EXPECT_EQ(preamp_economy_meter(1.375), 0.0);
  EXPECT_EQ(preamp_economy_meter(1.0), 0.0);
  EXPECT_NEAR(preamp_economy_meter(1.775), 1.004, 1e-12);
  EXPECT_NEAR(preamp_economy_meter(40.0), 1.004, 1e-12);
}

TEST(PreampResamplers, TwiceRateDelayMatchesTheFourTimesPath) {
  const Preamp p = Preamp::build({}, kFs, 0).value();
  EXPECT_EQ(p.upsampler.latency() + p.output_decimator.latency(), 44.5);
  EXPECT_EQ(p.twice.delay, 11u);
  EXPECT_DEATH(Preamp::build_resamplers(0.0), "a delay of -78 at twice the rate");
  EXPECT_DEATH(Preamp::build_resamplers(39.25), "a delay of 0.5 at twice the rate");
}

}  // namespace
}  // namespace korvel
