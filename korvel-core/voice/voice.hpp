// One synthesizer voice: keyboard and glide circuit, three oscillators (the
// super-saw cores of oscillator 1, the reverse-sawtooth shaper of oscillator
// 3, which doubles as the low-frequency oscillator), noise source, modulation
// mix, two contour generators, mixer, preamplifier, ladder filter, A-440 tone
// and VCA, built and calibrated for one sample rate.
//
// Building a voice takes long (operating points, oscillator tuning, shared
// tables, a noise calibration and a 2 s contour warm-up), so voices come from
// `voice_prototype`, which builds one per sample rate and process and hands
// out copies. A Voice is a plain value with one owner: copying it copies every
// block and shares the immutable tables; a copy and a swap never allocate
// later. The owner may write `settings`, `super_saw`, the pitch offsets,
// `feedback`, `ring`, `quality_override`, `preamp_kind` and the noise
// generator's state between samples.
//
// Per sample `process` steps, in this order: the key list, the keyboard
// circuit, the contours (every 2nd sample, every 8th in economy, interpolated
// in between) and the noise, the VCA's control side, the preamplifier, the
// oscillators with the modulation bus, the mixer and the cutoff network, the
// ladder filter, the A-440 tone and the VCA's audio side. Nothing on that path
// allocates or locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/voice/a440/a440.hpp"
#include "korvel-core/voice/contour/contour.hpp"
#include "korvel-core/voice/modulation/modulation.hpp"
#include "korvel-core/voice/noise/noise.hpp"
#include "korvel-core/voice/preamp/preamp.hpp"
#include "korvel-core/voice/vco/revsaw.hpp"
#include "korvel-core/voice/vca/vca.hpp"
#include "korvel-core/voice/vcf/vcf.hpp"
#include "korvel-core/voice/vco/vco.hpp"
#include "korvel-core/voice/vco/vco_lanes.hpp"
#include "korvel-core/voice/keyboard/keyboard.hpp"
#include "korvel-core/voice/common/voice_settings.hpp"

namespace korvel {

// The settings a prototype voice is built with (quality precise). [any]
VoiceSettings prototype_voice_settings();

// ---------------------------------------------------------------------------
// Keys

// Held and releasing keys with the sample clock. A key is a MIDI note minus
// 41. Every note 0..127 is in at most one of the two lists at a time, so 128
// entries each always suffice; the storage is inline, so copies never
// allocate.
struct KeyList {
  static constexpr std::size_t kCapacity = 128;
  struct Releasing {
    std::int32_t key;
    std::uint64_t end;  // sample at which the key stops sounding
  };

  explicit KeyList(double sample_rate_hz) : sample_rate(sample_rate_hz) {}

  // Presses or releases a note; notes above 127 are ignored. A released key
  // keeps sounding for round(0.002 fs) more samples. [audio]
  void note(std::uint32_t note, bool on) noexcept;
  // The assignment of this sample; advances the clock by one. [audio]
  KeyAssignment assign() noexcept;

  std::array<std::int32_t, kCapacity> held{};  // in pressing order
  std::size_t held_count = 0;
  std::array<Releasing, kCapacity> releasing{};  // in release order
  std::size_t releasing_count = 0;
  double sample_rate;
  std::uint64_t now = 0;
  std::int32_t last_offset = 0;  // of the last assignment that had keys
  // The last assignment holds unchanged while the clock is below
  // `stable_until` (the first releasing key's end; 0 after a note event).
  KeyAssignment last{};
  std::uint64_t stable_until = 0;
};

// ---------------------------------------------------------------------------
// The voice's sections

// Contour outputs (V) and the noise source's three outputs (V) of a sample.
struct ModulationOutputs {
  double filter_contour = 0;
  double loudness_contour = 0;
  std::array<double, 3> noise{};
};

// The contour pot resistances for the contours (1 MOhm audio taper), each
// through its own cache. [audio]
ContourControls contour_pot_resistances(const VoiceSettings& settings, bool retrigger,
                                        std::array<OneEntryCache<double>, 4>& caches) noexcept;

// The noise source's output loads (ohm) for the settings' noise level, mod
// mix and colour: the mixer's level pot, the mod-mix pot and, for pink noise,
// the colouring network's series resistor. [any]
NoiseLoads noise_loads(const VoiceSettings& settings) noexcept;

// The load (ohm) on an arm of `arm` ohm of the mod-mix pot: 43 kOhm to ground
// behind it, then 24 kOhm in series. [any]
inline double mod_mix_arm_load(double arm) noexcept {
  return arm > 0 ? arm * 43000 / (43000 + arm) + 24000 : 24000;
}

// Noise source and contour generators with their control-rate state.
struct ModulationSources {
  NoiseSource noise;                                  // the engine re-seeds its generator per voice
  std::array<OneEntryCache<double>, 4> contour_pots;  // ohm
  OneEntryCache<double> mod_mix_cache;                // noise weight of the mod mix
  std::shared_ptr<const ModMixTable> mod_mix_table;   // shared by the voice's copies
  Contours contours;
  std::uint64_t control_rate = 2;  // samples per contour step: 2, 8 in economy
  double sample_rate;              // Hz
  std::uint64_t counter = 0;       // samples since the last contour step, below control_rate
  std::array<double, 2> previous{}, current{};  // (filter, loudness) of the last two steps, V
  std::array<double, 3> noise_out{};            // V, kept while the noise is idle
  double control_inverse = 0.5;  // 1 / control_rate, exact: the rates are powers of two

  // Steps the contours on control samples and the noise when the mixer or a
  // modulation route uses it. Sets the fast-math flag to (quality != 0)
  // while they step. [audio]
  ModulationOutputs tick(const VoiceSettings& settings, const KeyAssignment& keys) noexcept {
    if (counter == 0) control_step(settings, keys);
    const std::uint64_t c = counter;
    counter = c + 1 == control_rate ? 0 : c + 1;
    if (settings.noise_on || settings.osc_mod || settings.filter_mod) noise_step(settings);
    // (c + 1) / control_rate: the same bits, as the rate is a power of two.
    const double f = static_cast<double>(c + 1) * control_inverse;
    return ModulationOutputs{previous[0] + (current[0] - previous[0]) * f,
                             previous[1] + (current[1] - previous[1]) * f, noise_out};
  }
  // tick's parts: the contour step and the noise. [audio]
  void control_step(const VoiceSettings& settings, const KeyAssignment& keys) noexcept;
  void noise_step(const VoiceSettings& settings) noexcept;
};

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
  // current p (A). Sets the fast-math flag to (quality != 0). [audio]
  MixerOutput tick(const VoiceSettings& settings, const VoiceInput& input, double k,
                   const ModulationOutputs& m, double p) noexcept;

  // The first phase: the modulation bus, the control networks and the
  // oscillators' input currents, the super saw's included, into `plan`.
  // Sets the fast-math flag to (quality != 0) for its length. [audio]
  void begin(const VoiceSettings& settings, const VoiceInput& input, double k,
             const ModulationOutputs& m, OscillatorPlan& plan) noexcept;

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

// The ladder filter, the A-440 tone and the audio side of the VCA.
struct FilterSection {
  Vcf vcf;
  OneEntryCache<double> emphasis;  // ohm
  A440 a440;
  Vca vca;

  // Before the filter's tick: the emphasis pot and the filter's quality.
  // [audio]
  void prepare(const VoiceSettings& settings) noexcept;
  // After it: the A-440 tone and the VCA's audio side on the filter's output
  // y (V); the voice's output sample (VCA volts / 5). Sets the fast-math
  // flag to (quality != 0). [audio]
  double finish(Quality quality, bool a440_on, double y, const VcaOperatingPoint& control) noexcept;
  // The part of finish before the VCA's audio side, for callers that run it
  // themselves (vca_lanes.hpp): the A-440 tone into the VCA and its fast
  // flag. [audio]
  void begin_finish(Quality quality, bool a440_on) noexcept;
};

struct AudioChain {
  PreampStage preamp;
  OscillatorSection oscillators;
  FilterSection filter;

  // Preamplifier and mixer (with the overload shaper of the behavioural
  // preamplifier): what the filter takes. [audio]
  MixerOutput to_filter(const VoiceSettings& settings, const VoiceInput& input, double k,
                        const ModulationOutputs& m) noexcept;
  // The same in two phases around the oscillators' lane call, for a caller
  // that ticks the plans of several voices together: begin returns the
  // preamplifier's output, mix takes it back with the ticked plan and
  // returns the mix without the tail current, which the caller solves from
  // the node (OscillatorSection::finish_mixer).
  double begin_to_filter(const VoiceSettings& settings, const VoiceInput& input, double k,
                         const ModulationOutputs& m, OscillatorPlan& plan) noexcept;
  MixerOutput mix_to_filter(const VoiceSettings& settings, const VoiceInput& input, double k,
                            const ModulationOutputs& m, double p, const OscillatorPlan& plan,
                            CutoffNode& node) noexcept;
};

// The VCA copy that follows the loudness contour, with its default control
// source (10 V through 33 kOhm).
struct VcaControl {
  double source_volts;
  double source_ohms;
  std::uint64_t substeps;  // samples per full solve with the default source
  Vca vca;
};

// ---------------------------------------------------------------------------
// The voice

class Voice {
 public:
  // Builds and calibrates a voice for the sample rate (Hz). Stops the program
  // when the reverse sawtooth, the noise generator, the modulation mix or the
  // preamplifier has no operating point. Only voice_prototype and tests call
  // it. [main]
  Voice(double sample_rate, const VoiceSettings& settings);

  // Presses or releases a MIDI note (the keyboard's key is note - 41; notes
  // above 127 are ignored). [audio]
  void key_event(std::uint32_t note, bool on) noexcept { keys.note(note, on); }

  // One output sample (VCA volts / 5), which may be non-finite. Adds the
  // voice's own pitch offsets, ring switch and super-saw detune to the
  // input's and feeds `feedback` x the previous output back into the
  // external input. [audio]
  double process(const VoiceInput& input) noexcept;

  // One output sample of each voice, bit for bit what process would return
  // for each alone: the ladder filters and the VCAs' audio sides of up to
  // four voices run side by side in vector lanes (vcf_lanes.hpp,
  // vca_lanes.hpp), the rest of each voice alone. At most four distinct
  // voices; inputs and outputs as many. [audio]
  static void process_lanes(std::span<Voice* const> voices, std::span<const VoiceInput> inputs,
                            std::span<double> outputs) noexcept;

  double sample_rate() const { return modulation.sample_rate; }
  // The largest preamplifier overload value since it was last set to 0.
  double& meter_peak() { return audio.preamp.meter_peak; }
  // The noise generator, for re-seeding.
  NoiseSource& noise() { return modulation.noise; }

  std::optional<double> super_saw;  // the voice's own detune; wins over the input's
  Keyboard keyboard;
  ModulationSources modulation;
  AudioChain audio;
  KeyList keys;
  VoiceSettings settings;
  VcaControl vca_control;
  double pitch_offset_1 = 0, pitch_offset_2 = 0, pitch_offset_3 = 0;  // cents
  double filter_contour_out = 0, loudness_contour_out = 0;            // V, of the last sample
  double feedback = 0;     // output into the external input, 0 off, 0..1
  double last_output = 0;  // the last sample process returned
  bool ring = false;       // ring modulation of oscillator 2 by oscillator 1
  // 0xFF none; else the keyboard, the contours and the noise run at this
  // quality while the other blocks follow the settings.
  std::uint8_t quality_override = 0xFF;
  std::uint8_t preamp_kind = 0;  // 0, 1 the preamplifier circuits; 2 the behavioural stage

 private:
  struct Parts;
  explicit Voice(Parts&& parts);
  static Parts build(double sample_rate, const VoiceSettings& settings);
  // The tick up to the filter's input, and from its output on.
  struct FilterFeed {
    MixerOutput mix;
    VcaOperatingPoint control;
    Quality quality;
    bool a440_on;
  };
  // The input with the voice's own offsets, ring, detune and feedback,
  // written into `effective` (not the input itself).
  void effective_input(const VoiceInput& input, VoiceInput& effective) noexcept;
  FilterFeed tick_to_filter(const VoiceInput& input) noexcept;
  // The same with the limited settings and those of the control blocks.
  FilterFeed tick_to_filter(const VoiceInput& input, const VoiceSettings& settings,
                            const VoiceSettings& control_settings) noexcept;
  // tick_to_filter's phases: the keys, keyboard, modulation and the VCA
  // control copy's source and quality (the caller runs its control step into
  // the feed), returning the keyboard's drive; and the filter's preparation
  // after the mix.
  double begin_feed(const VoiceInput& input, const VoiceSettings& settings,
                    const VoiceSettings& control_settings, ModulationOutputs& m) noexcept;
  void end_feed(const VoiceSettings& settings, FilterFeed& feed) noexcept;
  // A voice whose settings are read in place (no limiting, no quality
  // override) part way through its tick: its oscillators' plan is waiting
  // for a lane call shared with other voices.
  struct PendingFeed {
    VoiceInput input;
    ModulationOutputs m;
    double k;
    double p;
    OscillatorPlan plan;
  };
  bool settings_in_place() const noexcept;
  static void tick_to_filter_lanes(std::span<Voice* const> voices,
                                   std::span<const VoiceInput> inputs,
                                   std::span<FilterFeed> feeds) noexcept;
  double tick_after_filter(const FilterFeed& feed, double y) noexcept;
};

// A voice for the sample rate (Hz): a copy of the process-wide prototype for
// that rate (matched by its bit pattern), which the first request builds
// outside the cache's lock with prototype_voice_settings(). Never on the audio
// thread. [main]
Voice voice_prototype(double sample_rate);

}  // namespace korvel
