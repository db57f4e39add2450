// Part of the voice module: the oscillator section, the three oscillators
// with the super saw and the reverse sawtooth, the modulation bus, the
// oscillators' control networks, the mixer and the cutoff network.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/voice/common/voice_settings.hpp"
#include "korvel-core/voice/modulation/modulation.hpp"
#include "korvel-core/voice/modulation_sources.hpp"
#include "korvel-core/voice/vcf/vcf.hpp"
#include "korvel-core/voice/vco/revsaw.hpp"
#include "korvel-core/voice/vco/vco.hpp"
#include "korvel-core/voice/vco/vco_lanes.hpp"

namespace korvel {

// The triangle's source resistance into its level pot (ohm), 750 Ohm
// parallel 8.2 kOhm; the voice's noise calibration scales the triangle by it.
inline constexpr double kTriangleSourceOhms = 750.0 * 8200 / (750 + 8200);

// What the mixer hands the filter: its Norton current (A) and conductance
// (S), and the ladder's tail current from the cutoff network (A).
struct MixerOutput {
  double current;
  double conductance;
  double cutoff_current;
};

// The cutoff summing node as vcf_cutoff_current takes it: the current its
// control sources drive into it held at 0 V (A) and its conductance (S).
struct CutoffNode {
  double source_current;
  double conductance;
};

// One sample of a voice's oscillator section between its phases: the
// oscillators to tick with their inputs (those of oscillators 1, 2 and 3 that
// run, then the super saw's six cores) and, once ticked, their outputs. The
// entries live in an OscillatorPlanRoom, where the plans of several voices
// sit one after another for one vco_tick_lanes call.
struct OscillatorPlan {
  static constexpr std::size_t kCapacity = 9;
  // begin writes `count` (at most kCapacity) oscillators and inputs from
  // these on; the caller leaves their outputs from `outputs` on.
  Vco** oscillators = nullptr;
  VcoLaneInput* inputs = nullptr;
  VcoOutput* outputs = nullptr;
  std::size_t count = 0;
  std::array<std::int8_t, 3> slots{-1, -1, -1};  // oscillator i's place, -1 when it rests
  std::int8_t first_core = -1;                   // -1 without the super saw
  double bus = 0;                                // modulation bus, V
};

// Room for the plans of up to `Voices` voices, each after the last, so their
// oscillators tick in one vco_tick_lanes call without being gathered.
template <std::size_t Voices>
struct OscillatorPlanRoom {
  static constexpr std::size_t kSize = Voices * OscillatorPlan::kCapacity;
  // The first `used` entries are written (left uninitialised beyond: the
  // plans are built every sample).
  std::array<Vco*, kSize> oscillators;
  std::array<VcoLaneInput, kSize> inputs;
  union {  // keeps the outputs, which zero themselves, from being zeroed for nothing
    std::array<VcoOutput, kSize> outputs;
  };
  std::size_t used = 0;

  OscillatorPlanRoom() {}

  // A plan whose entries follow those in use; take() counts them in once
  // begin has written it. At most Voices plans.
  OscillatorPlan next() {
    return {oscillators.data() + used, inputs.data() + used, outputs.data() + used};
  }
  void take(const OscillatorPlan& plan) { used += plan.count; }

  std::span<Vco* const> ticked() const { return {oscillators.data(), used}; }
  std::span<const VcoLaneInput> ticked_inputs() const { return {inputs.data(), used}; }
  std::span<VcoOutput> ticked_outputs() { return {outputs.data(), used}; }
};

// The oscillators with the modulation bus, the mixer and the cutoff network.
//
// tick runs three phases, which a caller may run itself to gather the
// oscillators of several voices into one vco_tick_lanes call (voices of one
// quality per call, under FastMathScope(quality != precise)): begin writes
// the plan, the plan's oscillators tick once each, finish mixes them.
struct OscillatorSection {
  std::array<Vco, 3> oscillators;
  SuperSaw super_saw;                  // cores of oscillator 1
  RevSaw revsaw;                       // oscillator 3's reverse sawtooth
  OneEntryCache<double> mod_depth;     // ohm
  OneEntryCache<ModMixPoint> mod_mix;  // operating point of the mod-mix knob
  std::shared_ptr<const ModMixTable> mod_mix_table;
  std::shared_ptr<const DriveTable> drive_table;
  double sample_rate;                  // Hz
  std::array<VcoTuning, 3> tunings;    // as the tuning left them
  DriveParams drive_params;            // at 25 C
  double previous_filter_cv_node = 0;  // cutoff summing node of the last sample, V
  double previous_osc3_output = 0;     // oscillator 3 into the mod bus, last sample, V

  // Each oscillator's control network and input current for the inputs it
  // was last built from (bit patterns: the network's inputs but the pitch
  // offset, and the converter components its current reads), so a held note
  // does not rebuild them every sample; a pitch offset moves the range
  // branch alone, and the current is summed again from the branches before
  // it on.
  struct NetworkMemo {
    static constexpr std::size_t kKeys = 12;
    std::array<std::uint64_t, kKeys> key{};
    bool valid = false;
    VcoCvNetwork network;      // without the pitch offset
    double input_current = 0;  // A, without the pitch offset
    double v_sum = 0;          // the converter's summing node, V
    double before = 0;         // the current's sum over the branches before the range branch, A
    bool shifted_valid = false;
    std::uint64_t offset = 0;    // bits of the pitch offset `shifted` is for
    VcoCvNetwork shifted;        // the network with that offset
    double shifted_current = 0;  // A
  };
  std::array<NetworkMemo, 3> networks{};

  // begin's plan while the modulation bus is off, for the bit patterns of
  // the inputs it was built from: the settings from the mod mix on (the
  // bend, the master tune, the oscillators' pots, codes and switches, the
  // quality; the rest of that run of fields rarely moves), the keyboard
  // voltage, the pitch CV and the super saw's detune. While they hold, begin
  // writes the plan again and sums only the currents of the pitch offsets
  // that moved. The tunings and the converter components are the build's and
  // not part of the key; the oscillators' fields that begin writes keep what
  // it wrote. A copy of the section builds its plan anew (the oscillators
  // are the held section's).
  struct HeldPlan {
    static constexpr std::size_t kSettingsWords = 16;  // the settings' last 128 bytes
    static constexpr std::size_t kKeys = kSettingsWords + 4;
    std::array<std::uint64_t, kKeys> key{};
    bool valid = false;
    const OscillatorSection* owner = nullptr;  // the section it was held by
    bool core_sums = false;  // the cores shared oscillator 1's converter components
    std::uint8_t count = 0;
    std::array<std::int8_t, 3> slots{-1, -1, -1};
    std::int8_t first_core = -1;
    std::array<std::uint64_t, 4> offsets{};  // bits of the pitch offsets of `inputs`, then 0
    std::array<Vco*, OscillatorPlan::kCapacity> oscillators{};
    std::array<VcoLaneInput, OscillatorPlan::kCapacity> inputs{};
  };
  HeldPlan held_plan{};

  // What the mixer and the cutoff network compute from held settings alone,
  // for the bit patterns it was computed from, so a held setting does not
  // divide again each sample. A level pot (oscillators 1, 2, 3, the noise)
  // for its level and its source's resistance: the arm r_a, r_a + r_b and
  // the Thevenin resistance (ohm) and its conductance (S).
  struct LevelMemo {
    bool valid = false;
    std::uint64_t level = 0, source_ohms = 0;
    double r_a = 0, r_ab = 0, r_th = 0, g_th = 0;
  };
  std::array<LevelMemo, 4> levels{};
  // Oscillator 3's level pot in parallel with the mod-mix pot's load (ohm),
  // for its level and the mod mix.
  struct Osc3LoadMemo {
    bool valid = false;
    std::uint64_t level = 0, mod_mix = 0;
    double r_x = 0;
  };
  Osc3LoadMemo osc3_load{};
  // The cutoff network for the cutoff pot, the contour amount and the
  // keyboard switches (the drive parameters are fixed when the voice is
  // built): the pot's current into the node (A), the clamped amount, the
  // amount pot's resistance (ohm) and the node's conductance (S).
  struct CutoffMemo {
    bool valid = false;
    bool keyboard_1 = false, keyboard_2 = false;
    std::uint64_t cutoff = 0, amount = 0;
    double pot_current = 0, a = 0, r_k = 0, g = 0;
  };
  CutoffMemo cutoff_network{};

  // The mixer's Norton source, the modulation bus and the tail current for
  // the keyboard voltage k (V), the modulation outputs and the preamplifier
  // current p (A). Sets the fast-math flag to (quality != Precise). [audio]
  MixerOutput tick(const VoiceSettings& settings, const VoiceInput& input, double k,
                   const ModulationOutputs& m, double p) noexcept;

  // The first phase: the modulation bus, the control networks and the
  // oscillators' input currents, the super saw's included, into `plan`.
  // Sets the fast-math flag to (quality != Precise) for its length. [audio]
  void begin(const VoiceSettings& settings, const VoiceInput& input, double k,
             const ModulationOutputs& m, OscillatorPlan& plan) noexcept;

  // begin's work where the held plan does not serve: the plan built from
  // the memos and the networks. [audio]
  void plan_anew(const VoiceSettings& settings, const VoiceInput& input, double k,
                 const ModulationOutputs& m, OscillatorPlan& plan) noexcept;
  // plan_anew, then held for its inputs. [audio]
  void hold_plan_anew(const VoiceSettings& settings, const VoiceInput& input, double k,
                      const ModulationOutputs& m, OscillatorPlan& plan) noexcept;
  // The held plan with the currents of the pitch offsets that moved summed
  // again, written into `plan`. [audio]
  void move_held_offsets(const VoiceSettings& settings, const VoiceInput& input,
                         OscillatorPlan& plan) noexcept;

  // The last phase, with the plan's outputs filled: the waveforms, the super
  // saw's mix, the reverse sawtooth, the mixer and the cutoff network, as
  // tick returns them. The same arguments as begin's. [audio]
  MixerOutput finish(const VoiceSettings& settings, const VoiceInput& input, double k,
                     const ModulationOutputs& m, double p, const OscillatorPlan& plan) noexcept;

  // finish up to the cutoff network's solve, for a caller that solves the
  // nodes of several voices together (vcf_cutoff_lanes.hpp): the mixer's
  // output without the tail current, and the node. end_cutoff takes the
  // solve back (its node voltage is the next sample's). [audio]
  MixerOutput finish_mixer(const VoiceSettings& settings, const VoiceInput& input, double k,
                           const ModulationOutputs& m, double p, const OscillatorPlan& plan,
                           CutoffNode& node) noexcept;
  void end_cutoff(const CutoffCurrent& tail, MixerOutput& mix) noexcept {
    previous_filter_cv_node = tail.node_voltage;
    mix.cutoff_current = tail.tail_current;
  }
};

}  // namespace korvel
