// Building and calibrating a voice, and the process-wide prototype cache.
#include <cmath>
#include <complex>
#include <cstdint>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/linear.hpp"
#include "korvel-core/voice/keyboard/glide_table.hpp"
#include "korvel-core/voice/voice.hpp"

namespace korvel {

namespace {

constexpr double kFallbackVoltsPerKey = 0.0848;  // V, when a key cannot be settled
constexpr std::uint64_t kNoiseSeed = 1299148647;
constexpr double kFilterTrim = 0.782635;  // the ladder's calibrated feedback trim
constexpr double kContourWarmUpSeconds = 2.0;

// The keyboard voltage (V) of a key from the solved table, else the linear
// fallback.
double key_voltage(const std::vector<std::pair<std::uint32_t, double>>& table, std::int32_t key) {
  for (const auto& [k, volts] : table) {
    if (static_cast<std::int32_t>(k) == key) return volts;
  }
  return key * kFallbackVoltsPerKey;
}

// The noise level (V/sqrt(Hz)) that makes the mixer's noise as loud as
// oscillator 1's triangle through the same mixer path: the triangle's RMS at
// the mixer input over the RMS of the noise source's first output for unit
// input density, integrated over 20 Hz .. 20 kHz.
double calibrated_noise_level(const Vco& oscillator_1, const VcoTuning& tuning, double fs) {
  Vco probe = oscillator_1;
  probe.reset_core();
  const VcoCvNetwork network =
      vco_cv_network(VcoCvConfig{0, false, 0}, tuning, 0.3392, VcoCvInputs{6.12, 0, 0}, 5);
  const double current = vco_network_current(probe.params, network);

  // Triangle at the mixer input: through the 25 kOhm level pot into the
  // summing node's 33 kOhm, scaled to the noise path's 11 kOhm. The pot's
  // share of the source, and the conductance from its wiper (the pot's arm
  // parallel the source resistance) into the node.
  constexpr double kPotShare = 25000 / (25000 + kTriangleSourceOhms);
  constexpr double kWiperConductance =
      1 / (25000 * kTriangleSourceOhms / (25000 + kTriangleSourceOhms) + 33000);
  constexpr double kTriangleScale = kPotShare * kWiperConductance;
  constexpr std::uint64_t kSettle = 1000;
  const std::uint64_t recorded = saturating_cast<std::uint64_t>(200 * fs / 440);
  std::vector<double> triangle;
  triangle.reserve(recorded);
  for (std::uint64_t n = 0; n < kSettle + recorded; ++n) {
    const VcoOutput out = probe.tick(current, 0);
    if (n >= kSettle) triangle.push_back(out.triangle * kTriangleScale);
  }
  // Population deviation; NaN without samples.
  const double count = static_cast<double>(triangle.size());
  double mean = 0;
  for (const double v : triangle) mean += v;
  mean /= count;
  double variance = 0;
  for (const double v : triangle) variance += (v - mean) * (v - mean);
  const double rms = std::sqrt(variance / count);

  // Full noise level, mod mix at the oscillator side, white topology: the
  // level pot's 25 kOhm parallel the 11 kOhm input, the mix's 24 kOhm, none.
  const NoiseLoads loads{25000.0 * 11000 / (25000 + 11000), 24000,
                         std::numeric_limits<double>::infinity()};
  Converged<NoiseSource> source = NoiseSource::build(kVoiceNoiseSettings, loads, fs, 0);
  if (!source) return 0;
  const NoiseSource& n = source.value();
  double power = 0;  // integral of |H|^2 over frequency, Hz
  double f_prev = 0, h_prev = 0;
  for (int l = 0; l <= 400; ++l) {
    const double f = 20 * std::pow(1000.0, l / 400.0);
    const double h = std::norm(frequency_response(n.active, n.outputs[0], f));
    if (l > 0) power += (f - f_prev) * (h_prev + h) / 2;
    f_prev = f;
    h_prev = h;
  }
  return rms * std::pow(10.0, -0.3) / (std::sqrt(power) * 25000 / 25000 * (1.0 / 11000));
}

// Starts `task` on a thread of its own, so that the long table builds that do
// not depend on the rest of a voice's build run beside it; where no thread
// can be started it runs when its result is asked for.
template <class Task>
auto start_beside(const Task& task) {
  try {
    return std::async(std::launch::async, task);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, task);
  }
}

}  // namespace

VoiceSettings prototype_voice_settings() {
  VoiceSettings s;
  s.cutoff = 0.5;
  s.emphasis = 0;
  s.contour_amount = 0.5;
  s.filter_attack = 0;
  s.filter_decay = 0.4;
  s.filter_sustain = 0.5;
  s.loudness_attack = 0;
  s.loudness_decay = 0.4;
  s.loudness_sustain = 0.8;
  s.glide = 0;
  s.noise_level = 0.8;
  s.mod_mix = 0;
  s.pitch_bend = 0;
  s.mod_depth = 0;
  s.overload_drive = 0.5;
  s.master_tune = 0;
  for (OscillatorChannel& c : s.channels) c = OscillatorChannel{0.8, 0.5, 3, 3, false};
  s.channels[0].on = true;
  s.quality = Quality::Precise;
  s.osc3_keyboard = true;
  s.filter_keyboard_1 = true;
  s.release_on = true;
  return s;
}

struct Voice::Parts {
  Keyboard keyboard;
  ModulationSources modulation;
  AudioChain audio;
  VcaControl vca_control;
  VoiceSettings settings;
};

Voice::Parts Voice::build(double fs, const VoiceSettings& s) {
  const FastMathScope exact(false);

  // The VCA's trim and operating-point table and the filter's drive table
  // take most of a first build and depend on nothing else in it (the tables
  // are built once per process; later builds find them in their caches).
  // VCA: trimmed once; the filter section keeps one copy, the control side
  // another. Its sub-step count depends on the sample rate alone.
  auto vca_built = start_beside([fs] {
    const FastMathScope exact_here(false);
    Vca vca(vca_trimmed(default_vca_params), fs, 0.0);
    vca_table(vca);
    return vca;
  });
  const DriveParams drive_params{};
  auto drive_built = start_beside([drive_params] {
    const FastMathScope exact_here(false);
    return vcf_drive_table(drive_params, 25.0);
  });

  // Keyboard with the load of the inputs it drives, and the key voltages the
  // tuning plays.
  Keyboard keyboard(KeyboardParams{}, fs);
  const KeyboardLoad load = keyboard_load(s.filter_keyboard_1, s.filter_keyboard_2);
  keyboard.set_scaling(load.ohms, load.volts);
  const auto key_table = key_voltage_table(keyboard, {4, 16, 40});
  const KeyVoltageFunction key_volts = [&key_table](std::int32_t key) {
    return key_voltage(key_table, key);
  };

  // Oscillators: 1 calibrated, 2 and 3 trimmed from its result.
  std::array<Vco, 3> oscillators{Vco(fs, 4), Vco(fs, 4), Vco(fs, 4)};
  std::array<VcoTuning, 3> tunings;
  tunings[0] =
      calibrate_vco_tuning(oscillators[0], fs, kInitialVcoTuning, key_volts, kTuningVcoCvInputs);
  for (std::uint8_t i = 1; i < 3; ++i) {
    tunings[i] = tunings[0];
    tune_trims(VcoCvConfig{i, true, 0.5}, key_volts, fs, kTuningVcoCvInputs, oscillators[i],
               tunings[i]);
    oscillators[i].params.r_offset_trim = tunings[i].offset_trim;
    oscillators[i].params.scale_wiper = tunings[i].scale_trim;
  }

  RevSaw revsaw = RevSaw::build_or_stop(RevSawParams{}, fs);
  const double noise_level = calibrated_noise_level(oscillators[0], tunings[0], fs);
  for (Vco& o : oscillators) o.set_oversampling(1);

  NoiseSource noise =
      NoiseSource::build_or_stop(kVoiceNoiseSettings, noise_loads(s), fs, kNoiseSeed);
  noise.set_density(noise_level);
  const auto mix_table = std::make_shared<const ModMixTable>(mod_mix_table_or_stop());

  // Contours, warmed up for 2 s of circuit time with the gate off.
  Contours contours(fs);
  std::array<OneEntryCache<double>, 4> contour_pots;
  const ContourControls controls = contour_pot_resistances(s, false, contour_pots);
  const std::uint64_t warm_up = saturating_cast<std::uint64_t>(kContourWarmUpSeconds / contours.dt);
  for (std::uint64_t n = 0; n < warm_up; ++n) contours.tick(0, controls);
  const ContourOutputs rest = contours.tick(0, controls);

  ModulationSources modulation{std::move(noise),
                               contour_pots,
                               {},
                               mix_table,
                               contours,
                               2,
                               fs,
                               0,
                               {rest.filter, rest.loudness},
                               {rest.filter, rest.loudness},
                               {}};

  keyboard.prev_output = keyboard.output = keyboard.output_voltage();
  keyboard.volts_per_key = (key_voltage(key_table, 40) - key_voltage(key_table, 4)) / 36;
  keyboard.glide_table = keyboard_glide_table(keyboard);

  Vca vca = vca_built.get();
  VcaControl vca_control{vca.params.v_src, vca.params.r_src, vca.substeps, vca};

  const double g = pot_taper(s.overload_drive);
  PreampStage preamp(Preamp::build_or_stop(PreampParams{}, fs, (1 - g) * g * 1e6), fs);

  SuperSaw super_saw = derive_supersaw_cores(oscillators[0]);
  std::shared_ptr<const DriveTable> drive_table = drive_built.get();
  OscillatorSection section{std::move(oscillators),
                            std::move(super_saw),
                            std::move(revsaw),
                            {},
                            {},
                            mix_table,
                            std::move(drive_table),
                            fs,
                            tunings,
                            drive_params,
                            0,
                            0};

  Vcf vcf(fs, 4);
  vcf.params.trim_position = kFilterTrim;  // every other component at its default
  vcf.set_oversampling(2);
  FilterSection filter{std::move(vcf), {}, A440(fs), std::move(vca)};

  return Parts{std::move(keyboard), std::move(modulation),
               AudioChain{std::move(preamp), std::move(section), std::move(filter)},
               std::move(vca_control), s};
}

Voice::Voice(double fs, const VoiceSettings& s) : Voice(build(fs, s)) {}

Voice::Voice(Parts&& p)
    : keyboard(std::move(p.keyboard)),
      modulation(std::move(p.modulation)),
      audio(std::move(p.audio)),
      keys(modulation.sample_rate),
      settings(p.settings),
      vca_control(std::move(p.vca_control)) {}

namespace {

struct PrototypeEntry {
  std::uint64_t rate_bits;
  Voice voice;
};

struct PrototypeCache {
  std::mutex mutex;
  std::deque<PrototypeEntry> entries;  // appended to, never emptied
};

PrototypeCache& prototype_cache() {
  static PrototypeCache cache;
  return cache;
}

}  // namespace

Voice voice_prototype(double fs) {
  PrototypeCache& cache = prototype_cache();
  const std::uint64_t bits = bits_of(fs);
  {
    std::lock_guard lock(cache.mutex);
    for (const PrototypeEntry& e : cache.entries) {
      if (e.rate_bits == bits) return e.voice;
    }
  }
  // Built outside the lock: a build takes long and the cache serves other
  // rates meanwhile. Two first requests for one rate may both build.
  Voice built(fs, prototype_voice_settings());
  {
    std::lock_guard lock(cache.mutex);
    cache.entries.push_back(PrototypeEntry{bits, built});
  }
  return built;
}

}  // namespace korvel
