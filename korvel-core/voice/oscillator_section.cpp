// The voice's oscillator section: control networks, modulation bus, mixer,
// cutoff network.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/voice/common/lane_vectors.hpp"
#include "korvel-core/voice/oscillator_section.hpp"

namespace korvel {

namespace {

constexpr double kMixerInput = 33000;       // ohm, each source's resistor into the mixer node
constexpr double kNoiseInput = 11000;       // ohm, the noise source's
constexpr double kLevelPot = 25000;         // ohm, the level pots
constexpr double kMinPotArm = 0.001;        // ohm, a level pot's arm at 0
constexpr double kTuneShift = 250.0 / 101;  // V on the tune branch per unit of master tune

// Source resistances (ohm) of the waveforms into their level pots: the
// triangle's and the saw's output networks (the saw's a 4.3 kOhm / 4.7 kOhm
// divider), the saw behind the reverse-saw stage's 33 kOhm input, and the
// pulse's 4.7 kOhm, falling to 4.7 kOhm parallel 6.2 kOhm as the pulse goes
// low.
constexpr double kTriangleOhms = kTriangleSourceOhms;
constexpr double kSawOhms = 4300.0 * 4700 / (4300 + 4700);
constexpr double kShapedSawOhms = kSawOhms * 33000 / (kSawOhms + 33000);
constexpr double kPulseOhms = 4700;
constexpr double kPulseLowDrop = kPulseOhms - kPulseOhms * 6200 / (kPulseOhms + 6200);

// The triangle/saw blend of waveforms 1 and 2 on oscillators 1 and 2: the
// saw through 47 kOhm and the triangle through 10 kOhm (conductances, S),
// and the blend's source resistance.
constexpr double kBlendSaw = 1 / (kSawOhms + 47000);
constexpr double kBlendTriangle = 1 / (kTriangleOhms + 10000);
constexpr double kBlendTotal = kBlendSaw + kBlendTriangle;
constexpr double kBlendOhms = 1 / kBlendTotal;

// Modulation bus: the oscillators' and the cutoff's loads and the clamp
// that holds the bus when its source saturates.
constexpr double kOscModConductance = 8.901144517582874e-05;  // S
constexpr double kOscModCurrent = 9.488228666310863e-06;      // A
constexpr double kBusToCutoff = 33000;                        // ohm
constexpr double kModMixSeries = 1000;                        // ohm

struct Source {
  double volts;
  double ohms;
};

// A source into the mixer node through its level pot (wiper to the input
// resistor, 33 kOhm unless given): the Norton current and conductance it
// adds, the pot's resistances from the memo while the level and the
// source's resistance hold.
[[gnu::always_inline]] inline void add_through_level(OscillatorSection::LevelMemo& memo,
                                                     double level, Source src, double& current,
                                                     double& conductance,
                                                     double input_ohms = kMixerInput) {
  if (!memo.valid || bits_of(level) != memo.level || bits_of(src.ohms) != memo.source_ohms) {
    const double l = clamp01(level);
    const double r_b = kLevelPot * (1 - l) + src.ohms;
    const double r_a = nan_max(kLevelPot * l, kMinPotArm);
    const double r_th = r_a * r_b / (r_a + r_b) + input_ohms;
    memo = {true, bits_of(level), bits_of(src.ohms), r_a, r_a + r_b, r_th, 1 / r_th};
  }
  current += src.volts * memo.r_a / memo.r_ab / memo.r_th;
  conductance += memo.g_th;
}

}  // namespace

namespace {

using NetworkKey = std::array<std::uint64_t, OscillatorSection::NetworkMemo::kKeys>;
static_assert(OscillatorSection::NetworkMemo::kKeys == 3 * lanes::L);

// A network key as three vectors, built in registers: a key written to
// memory word by word and read back as vectors would wait for its stores.
struct KeyVectors {
  lanes::U part[3];
};

// The bits of four doubles as one key vector.
[[gnu::always_inline]] inline lanes::U key_bits(double a, double b, double c, double d) {
  return (lanes::U)lanes::V{a, b, c, d};
}

// Whether a kept key holds the same bits, three vector compares.
[[gnu::always_inline]] inline bool same_key(const KeyVectors& key, const NetworkKey& kept) {
  lanes::U d{};
  for (std::size_t q = 0; q < 3; ++q) {
    lanes::U x;
    __builtin_memcpy(&x, kept.data() + q * lanes::L, sizeof x);
    d |= key.part[q] ^ x;
  }
  std::uint64_t any = 0;
  for (std::size_t l = 0; l < lanes::L; ++l) any |= d[l];
  return any == 0;
}

}  // namespace

KORVEL_HOT MixerOutput OscillatorSection::tick(const VoiceSettings& s, const VoiceInput& e,
                                               double k, const ModulationOutputs& m,
                                               double p) noexcept {
  OscillatorPlanRoom<1> room;
  OscillatorPlan plan = room.next();
  begin(s, e, k, m, plan);
  room.take(plan);
  {
    const FastMathScope fast(s.quality != Quality::Precise);
    vco_tick_lanes(room.ticked(), room.ticked_inputs(), room.ticked_outputs());
  }
  return finish(s, e, k, m, p, plan);
}

namespace {

// The input current of a memo's network moved by a pitch offset (cents) on
// its range branch, and the network it is for: vco_network_current's sum
// with the range branch moved, the branches before it taken from the memo.
[[gnu::always_inline]] inline double offset_current(OscillatorSection::NetworkMemo& memo,
                                                    double offset, double range_step,
                                                    const VcoCvNetwork*& net) {
  if (offset == 0) {
    net = &memo.network;
    return memo.input_current;
  }
  if (!memo.shifted_valid || bits_of(offset) != memo.offset) {
    // The network is copied once after a rebuild; a new offset moves only
    // the range branch.
    if (!memo.shifted_valid) memo.shifted = memo.network;
    memo.shifted.branches[kVcoRangeBranch].voltage =
        memo.network.branches[kVcoRangeBranch].voltage + offset / 1200 * range_step;
    double current = memo.before;
    for (std::size_t b = kVcoRangeBranch; b < memo.shifted.branches.size(); ++b) {
      const VcoCvBranch& branch = memo.shifted.branches[b];
      if (!std::isinf(branch.resistance))
        current += (branch.voltage - memo.v_sum) / branch.resistance;
    }
    memo.shifted_current = current;
    memo.offset = bits_of(offset);
    memo.shifted_valid = true;
  }
  net = &memo.shifted;
  return memo.shifted_current;
}

// The super saw's cores prepared for oscillator 1's network `net`, their
// inputs written to `inputs`: with oscillator 1's sums when `core_sums`
// (the cores keep its converter components); only their currents when
// `ready` (prepared for this detune, quality and a network that differs only
// in its range branch).
[[gnu::always_inline]] inline void core_inputs(SuperSaw& super_saw,
                                               const OscillatorSection::NetworkMemo& memo,
                                               const VcoCvNetwork& net, bool core_sums,
                                               double detune, double range_step, Quality quality,
                                               VcoLaneInput* inputs, bool ready = false) {
  std::array<double, 6> currents;
  if (ready && core_sums) {
    super_saw.currents(net, range_step, {memo.v_sum, memo.before}, currents);
  } else if (core_sums) {
    super_saw.prepare(detune, net, range_step, quality, currents, {memo.v_sum, memo.before});
  } else {
    super_saw.prepare(detune, net, range_step, quality, currents);
  }
#pragma GCC unroll 6
  for (std::size_t c = 0; c < currents.size(); ++c) inputs[c] = {currents[c], 0};
}

// Where the held plan's key starts in the settings: their last
// kSettingsWords words, which hold every setting begin reads with the bus off.
constexpr std::size_t kHeldSettingsOffset =
    sizeof(VoiceSettings) - sizeof(std::uint64_t) * OscillatorSection::HeldPlan::kSettingsWords;
static_assert(kHeldSettingsOffset <= offsetof(VoiceSettings, pitch_bend) &&
              kHeldSettingsOffset <= offsetof(VoiceSettings, master_tune) &&
              kHeldSettingsOffset <= offsetof(VoiceSettings, channels) &&
              kHeldSettingsOffset <= offsetof(VoiceSettings, quality) &&
              kHeldSettingsOffset <= offsetof(VoiceSettings, osc3_keyboard));

constexpr std::size_t kHeldKeyVectors = OscillatorSection::HeldPlan::kKeys / lanes::L;
static_assert(kHeldKeyVectors * lanes::L == OscillatorSection::HeldPlan::kKeys);

// The held plan's key: the settings' words as they lie in memory, then the
// keyboard voltage, the pitch CV, the detune and whether the super saw is on.
struct HeldKey {
  lanes::U part[kHeldKeyVectors];
};

[[gnu::always_inline]] inline HeldKey held_key(const VoiceSettings& s, const VoiceInput& e,
                                               double k) {
  HeldKey key;
  const char* const settings = reinterpret_cast<const char*>(&s) + kHeldSettingsOffset;
#pragma GCC unroll 8
  for (std::size_t q = 0; q + 1 < kHeldKeyVectors; ++q) {
    __builtin_memcpy(&key.part[q], settings + q * sizeof(lanes::U), sizeof(lanes::U));
  }
  key.part[kHeldKeyVectors - 1] =
      key_bits(k, e.pitch_cv ? *e.pitch_cv : kDefaultPitchCv, e.super_saw ? *e.super_saw : 0.0,
               std::bit_cast<double>(std::uint64_t{e.super_saw.has_value()}));
  return key;
}

// Whether the vectors hold the bits of the words at `kept`.
template <std::size_t N>
[[gnu::always_inline]] inline bool same_bits(const lanes::U (&parts)[N],
                                             const std::uint64_t* kept) {
  lanes::U d{};
#pragma GCC unroll 8
  for (std::size_t q = 0; q < N; ++q) {
    lanes::U x;
    __builtin_memcpy(&x, kept + q * lanes::L, sizeof x);
    d |= parts[q] ^ x;
  }
  return !lanes::any_of((lanes::M)(d != 0));
}

// The held plan written into `plan`.
[[gnu::always_inline]] inline void write_held(const OscillatorSection::HeldPlan& held,
                                              OscillatorPlan& plan) {
  plan.bus = 0;
  plan.slots = held.slots;
  plan.first_core = held.first_core;
  plan.count = held.count;
  for (std::size_t n = 0; n < held.count; ++n) {
    plan.oscillators[n] = held.oscillators[n];
    plan.inputs[n] = held.inputs[n];
  }
}

}  // namespace

// The held plan serves without a call, so its path needs no frame; the
// others leave by tail calls.
KORVEL_HOT void OscillatorSection::begin(const VoiceSettings& s, const VoiceInput& e, double k,
                                         const ModulationOutputs& m,
                                         OscillatorPlan& plan) noexcept {
  HeldPlan& held = held_plan;
  // A bus moves the networks from sample to sample: no plan is held.
  if (s.osc_mod || s.filter_mod) {
    held.valid = false;
    return plan_anew(s, e, k, m, plan);
  }
  const HeldKey key = held_key(s, e, k);
  if (!held.valid || held.owner != this || !same_bits(key.part, held.key.data())) {
    return hold_plan_anew(s, e, k, m, plan);
  }
  const lanes::U offsets[1] = {key_bits(e.pitch_offset_1, e.pitch_offset_2, e.pitch_offset_3, 0)};
  if (!same_bits(offsets, held.offsets.data())) return move_held_offsets(s, e, plan);
  write_held(held, plan);
}

KORVEL_HOT void OscillatorSection::hold_plan_anew(const VoiceSettings& s, const VoiceInput& e,
                                                  double k, const ModulationOutputs& m,
                                                  OscillatorPlan& plan) noexcept {
  plan_anew(s, e, k, m, plan);
  HeldPlan& held = held_plan;
  const HeldKey key = held_key(s, e, k);
  __builtin_memcpy(held.key.data(), key.part, sizeof key.part);
  held.valid = true;
  held.owner = this;
  held.count = static_cast<std::uint8_t>(plan.count);
  held.slots = plan.slots;
  held.first_core = plan.first_core;
  held.offsets = {bits_of(e.pitch_offset_1), bits_of(e.pitch_offset_2), bits_of(e.pitch_offset_3),
                  0};
  for (std::size_t n = 0; n < plan.count; ++n) {
    held.oscillators[n] = plan.oscillators[n];
    held.inputs[n] = plan.inputs[n];
  }
}

KORVEL_HOT void OscillatorSection::move_held_offsets(const VoiceSettings& s, const VoiceInput& e,
                                                     OscillatorPlan& plan) noexcept {
  HeldPlan& held = held_plan;
  const std::array<double, 3> offsets{e.pitch_offset_1, e.pitch_offset_2, e.pitch_offset_3};
#pragma GCC unroll 3
  for (std::size_t i = 0; i < 3; ++i) {
    if (held.slots[i] < 0 || bits_of(offsets[i]) == held.offsets[i]) continue;
    const VcoCvNetwork* net;
    NetworkMemo& memo = networks[i];
    const double range_step = tunings[i].range_step;
    held.inputs[static_cast<std::size_t>(held.slots[i])].input_current =
        offset_current(memo, offsets[i], range_step, net);
    if (i == 0 && held.first_core >= 0) {
      core_inputs(super_saw, memo, *net, held.core_sums, *e.super_saw, range_step, s.quality,
                  held.inputs.data() + held.first_core, true);
    }
  }
  held.offsets = {bits_of(offsets[0]), bits_of(offsets[1]), bits_of(offsets[2]), 0};
  write_held(held, plan);
}

KORVEL_HOT void OscillatorSection::plan_anew(const VoiceSettings& s, const VoiceInput& e, double k,
                                             const ModulationOutputs& m,
                                             OscillatorPlan& plan) noexcept {
  const FastMathScope fast(s.quality != Quality::Precise);
  const bool economy = s.quality == Quality::Economy;
  const std::array<double, 3> offsets{e.pitch_offset_1, e.pitch_offset_2, e.pitch_offset_3};

  // The modulation bus feeds only the oscillators' and the cutoff's
  // modulation inputs; with both off it is not computed (plan.bus stays 0).
  const bool modulating = s.osc_mod || s.filter_mod;
  double bus = 0;
  if (modulating) {
    // Modulation mix and the noise routing of the colour switch.
    const ModMixPoint mix =
        mod_mix.get(s.mod_mix, [this](double v) { return mod_mix_read(*mod_mix_table, v); });
    const double bus_noise = s.noise_color ? m.noise[2] : m.noise[1];

    // Modulation bus voltage from the mod-mix output through the depth pot.
    const double r_depth = mod_depth.get(s.mod_depth, [](double d) {
      return 1200 * (std::pow(81.0, clamp01(d) / 3) - 1) / (std::pow(81.0, 1.0 / 3) - 1);
    });
    const double g0 = 1 / nan_max(r_depth, 0.1) + (s.osc_mod ? kOscModConductance : 0) +
                      (s.filter_mod ? 1 / kBusToCutoff : 0);
    const double i0 = (s.filter_mod ? previous_filter_cv_node / kBusToCutoff : 0) +
                      (s.osc_mod ? kOscModCurrent : 0);
    const double u = mix.offset + mix.gain_a * bus_noise + mix.gain_b * previous_osc3_output;
    const double r_s = mix.output_resistance + kModMixSeries;
    bus = (i0 + u / r_s) / (g0 + 1 / r_s);
    if ((u + 10) / 10000 + (u - bus) / r_s < 0) {
      bus = (0.0011 * i0 - 1e-6) / (0.0011 * (g0 + 0.001) - 1e-6);
    }
  }
  plan.bus = bus;

  const VcoCvInputs inputs{s.pitch_bend > 1 ? 8.12 : 6.12 + 2 * nan_max(s.pitch_bend, -1.0),
                           s.osc_mod ? bus : 0.0, e.pitch_cv ? *e.pitch_cv : kDefaultPitchCv};
  const double tune_shift =
      s.master_tune > 1 ? kTuneShift : kTuneShift * nan_max(s.master_tune, -1.0);
  const std::uint64_t factor = economy ? 1 : 4;
  const auto add = [&plan](Vco& osc, double current, double width) {
    plan.oscillators[plan.count] = &osc;
    plan.inputs[plan.count] = {current, width};
    return static_cast<std::int8_t>(plan.count++);
  };
  bool core_sums = false;

  // The part of the networks' keys all three share.
  const lanes::U shared_key =
      key_bits(k, inputs.bend_voltage, inputs.mod_voltage, inputs.aux_voltage);
#pragma GCC unroll 3
  for (std::uint8_t i = 0; i < 3; ++i) {
    const OscillatorChannel& ch = s.channels[i];
    if (!ch.on && !(i == 2 && modulating)) continue;
    Vco& osc = oscillators[i];
    // The tuning with the master tune's shift, copied only to build a network.
    const VcoTuning& tuning = tunings[i];
    const double tune_voltage = tuning.tune_voltage + tune_shift;
    NetworkMemo& memo = networks[i];
    const ExpoParams& p = osc.params;
    const std::uint64_t codes = std::uint64_t{s.osc3_keyboard} | std::uint64_t{ch.range} << 8;
    const KeyVectors key{
        {key_bits(std::bit_cast<double>(codes), ch.tune, tune_voltage, tuning.range_step),
         shared_key, key_bits(p.v_ref, p.r_ref_in, p.i_bias, p.v_offset)}};
    if (!memo.valid || !same_key(key, memo.key)) {
      memo.network = vco_cv_network(
          VcoCvConfig{i, s.osc3_keyboard, ch.tune},
          VcoTuning{tuning.offset_trim, tuning.scale_trim, tuning.range_step, tune_voltage}, k,
          inputs, ch.range);
      memo.input_current = vco_network_current(osc.params, memo.network);
      memo.v_sum = expo_summing_voltage(osc.params);
      memo.before = 0;
      for (std::size_t b = 0; b < kVcoRangeBranch; ++b) {
        const VcoCvBranch& branch = memo.network.branches[b];
        if (!std::isinf(branch.resistance)) {
          memo.before += (branch.voltage - memo.v_sum) / branch.resistance;
        }
      }
      memo.shifted_valid = false;
      __builtin_memcpy(memo.key.data(), key.part, sizeof key.part);
      memo.valid = true;
    }
    const VcoCvNetwork* shifted;
    const double input_current = offset_current(memo, offsets[i], tuning.range_step, shifted);
    const VcoCvNetwork& net = *shifted;
    // What vco_network_current writes besides the current.
    osc.params.v_ext = net.v_ext;
    osc.params.g_ext = net.g_ext;
    osc.params.offset_on = net.offset_on;
    if (osc.factor != factor) osc.swap_oversampling(factor);
    osc.use_table = economy;
    const std::uint8_t w = ch.waveform;
    // finish reads the triangle for waveform 0 and the blends of oscillators
    // 1 and 2.
    osc.triangle_wanted = w == 0 || ((w == 1 || w == 2) && i != 2);
    plan.slots[i] = add(osc, input_current, w == 6 ? -2.5 : w == 5 ? -1.5 : 0.0);
    if (i == 0 && e.super_saw) {
      // The cores' summing node is oscillator 1's while they keep its
      // converter components; then the memo's sums serve them.
      const ExpoParams& q = super_saw.cores[0].params;
      core_sums =
          bits_of(q.v_ref) == bits_of(p.v_ref) && bits_of(q.r_ref_in) == bits_of(p.r_ref_in) &&
          bits_of(q.i_bias) == bits_of(p.i_bias) && bits_of(q.v_offset) == bits_of(p.v_offset);
      // The six cores after oscillator 1, the count written once.
      plan.first_core = static_cast<std::int8_t>(plan.count);
      Vco** const cores = plan.oscillators + plan.count;
      core_inputs(super_saw, memo, net, core_sums, *e.super_saw, tuning.range_step, s.quality,
                  plan.inputs + plan.count);
#pragma GCC unroll 6
      for (std::size_t c = 0; c < super_saw.cores.size(); ++c) cores[c] = &super_saw.cores[c];
      plan.count += super_saw.cores.size();
    }
  }

  held_plan.core_sums = core_sums;
}

namespace {

// finish up to the cutoff solve, inlined into finish and finish_mixer.
[[gnu::always_inline]] inline MixerOutput mix(OscillatorSection& o, const VoiceSettings& s,
                                              const VoiceInput& e, double k,
                                              const ModulationOutputs& m, double p,
                                              const OscillatorPlan& plan, CutoffNode& node) {
  const double mixer_noise = s.noise_color ? m.noise[1] : m.noise[0];
  const double noise_series = s.noise_color ? 24000 : 0;

  double current = s.overload_on ? p : 0.0;
  double conductance = 1 / kMixerInput;
  double v3 = 0;
  double ring_source = 0;

#pragma GCC unroll 3
  for (std::uint8_t i = 0; i < 3; ++i) {
    const OscillatorChannel& ch = s.channels[i];
    if (plan.slots[i] < 0) {
      conductance += 1 / kMixerInput;
      continue;
    }
    const Vco& osc = o.oscillators[i];
    const VcoOutput& out = plan.outputs[static_cast<std::size_t>(plan.slots[i])];
    const std::uint8_t w = ch.waveform;

    Source src;
    if (i == 2 && w >= 1 && w <= 3) {
      o.revsaw.set_quality(s.quality);
      const RevSawOutput r = o.revsaw.tick(out.saw);
      src = w == 3 ? Source{r.saw, kShapedSawOhms} : Source{r.inverted, r.output_resistance};
    } else if (w == 0) {
      src = {out.triangle, kTriangleOhms};
    } else if (w == 3) {
      src = {out.saw, kSawOhms};
    } else if (w == 1 || w == 2) {
      src = {(out.saw * kBlendSaw + out.triangle * kBlendTriangle) / kBlendTotal, kBlendOhms};
    } else {
      src = {out.pulse, kPulseOhms - kPulseLowDrop * clamp01(out.pulse / -4.3)};
    }

    if (i == 0) {
      if (plan.first_core >= 0) {
        std::array<double, 6> saws;
#pragma GCC unroll 6
        for (std::size_t c = 0; c < saws.size(); ++c) {
          saws[c] = plan.outputs[static_cast<std::size_t>(plan.first_core) + c].saw;
        }
        src.volts =
            o.super_saw.mix(src.volts, osc.last_reset_time, osc.reset_count, o.sample_rate, saws);
      }
      if (e.ring) {
        ring_source = src.volts;  // oscillator 1 feeds the ring modulator only
        conductance += 1 / kMixerInput;
        continue;
      }
    } else if (i == 1 && e.ring) {
      src.volts = src.volts * ring_source / 1.2;
    } else if (i == 2) {
      OscillatorSection::Osc3LoadMemo& load = o.osc3_load;
      if (!load.valid || bits_of(ch.level) != load.level || bits_of(s.mod_mix) != load.mod_mix) {
        // The level pot in parallel with the mod-mix pot's load.
        const double l = clamp01(ch.level);
        const double r_a = kLevelPot * l, r_b = kLevelPot * (1 - l);
        const double r_p = r_a * kMixerInput / (r_a + kMixerInput) + r_b;
        // Oscillator 3 into the mod bus sees the mod-mix pot's other side.
        const double r_load = mod_mix_arm_load((1 - clamp01(s.mod_mix)) * kLevelPot);
        load = {true, bits_of(ch.level), bits_of(s.mod_mix), r_load * r_p / (r_p + r_load)};
      }
      v3 = src.volts * load.r_x / (load.r_x + src.ohms);
      if (ch.on) {
        add_through_level(o.levels[2], ch.level, Source{v3, 0}, current, conductance);
      } else {
        conductance += 1 / kMixerInput;
      }
      continue;
    }
    add_through_level(o.levels[i], ch.level, src, current, conductance);
  }
  o.previous_osc3_output = v3;

  if (s.noise_on) {
    add_through_level(o.levels[3], s.noise_level, Source{mixer_noise, noise_series}, current,
                      conductance, kNoiseInput);
  } else {
    conductance += 1 / kNoiseInput;
  }

  // Cutoff summing node: the cutoff pot between -10 V and +10 V, the filter
  // contour through the amount pot, the keyboard, the mod bus and the CV.
  OscillatorSection::CutoffMemo& net = o.cutoff_network;
  if (!net.valid || bits_of(s.cutoff) != net.cutoff || bits_of(s.contour_amount) != net.amount ||
      s.filter_keyboard_1 != net.keyboard_1 || s.filter_keyboard_2 != net.keyboard_2) {
    const double c = clamp01(s.cutoff);
    const double a = clamp01(s.contour_amount);
    const double r_c = 5000 * c * (1 - c) + 200000;
    const double r_k = 5000 * a * (1 - a) + 47000;
    double g = 1 / r_c + 1 / r_k + 1 / kBusToCutoff + 1e-5 +
               1 / (o.drive_params.summing_trim_resistance + o.drive_params.summing_resistance);
    if (s.filter_keyboard_1) g += 1.0 / 300000;
    if (s.filter_keyboard_2) g += 1.0 / 150000;
    net = {true,
           s.filter_keyboard_1,
           s.filter_keyboard_2,
           bits_of(s.cutoff),
           bits_of(s.contour_amount),
           (20 * c - 10) / r_c,
           a,
           r_k,
           g};
  }
  double cv = e.filter_cv ? *e.filter_cv : 0.0;
  if (e.filter_offset != 0) cv = 0.98 * e.filter_offset + cv;
  double sources = net.pot_current + net.a * m.filter_contour / net.r_k + cv / 100000;
  if (s.filter_keyboard_1) sources += k / 300000;
  if (s.filter_keyboard_2) sources += k / 150000;
  if (s.filter_mod) sources += plan.bus / kBusToCutoff;
  node = {sources, net.g};
  return MixerOutput{current, conductance, 0};
}

}  // namespace

KORVEL_HOT MixerOutput OscillatorSection::finish(const VoiceSettings& s, const VoiceInput& e,
                                                 double k, const ModulationOutputs& m, double p,
                                                 const OscillatorPlan& plan) noexcept {
  const FastMathScope fast(s.quality != Quality::Precise);
  CutoffNode node;
  MixerOutput out = mix(*this, s, e, k, m, p, plan, node);
  end_cutoff(vcf_cutoff_current(*drive_table, node.source_current, node.conductance), out);
  return out;
}

KORVEL_HOT MixerOutput OscillatorSection::finish_mixer(const VoiceSettings& s, const VoiceInput& e,
                                                       double k, const ModulationOutputs& m,
                                                       double p, const OscillatorPlan& plan,
                                                       CutoffNode& node) noexcept {
  const FastMathScope fast(s.quality != Quality::Precise);
  return mix(*this, s, e, k, m, p, plan, node);
}

}  // namespace korvel
