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
#include "korvel-core/voice/common/voice_settings.hpp"
#include "korvel-core/voice/filter_section.hpp"
#include "korvel-core/voice/keyboard/key_list.hpp"
#include "korvel-core/voice/keyboard/keyboard.hpp"
#include "korvel-core/voice/modulation_sources.hpp"
#include "korvel-core/voice/oscillator_section.hpp"
#include "korvel-core/voice/preamp/preamp.hpp"
#include "korvel-core/voice/vca/vca.hpp"

namespace korvel {

// The settings a prototype voice is built with (quality precise). [any]
VoiceSettings prototype_voice_settings();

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

class VoiceGroup;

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
  // Several voices stepped side by side over a run of samples (voice_group.hpp).
  using Group = VoiceGroup;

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
  // voices; inputs and outputs as many. A run of samples goes faster through
  // a VoiceGroup (voice_group.hpp), which keeps lane state between samples. [audio]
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
  PreampKind preamp_kind = PreampKind::Circuit;

 private:
  friend class VoiceGroup;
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
  // The economy oscillators in `held` keep their state in its lanes (voice
  // i in lane i); without it they are gathered every sample.
  static void tick_to_filter_lanes(std::span<Voice* const> voices,
                                   std::span<const VoiceInput> inputs, std::span<FilterFeed> feeds,
                                   VcoLaneGroup* held = nullptr) noexcept;
  double tick_after_filter(const FilterFeed& feed, double y) noexcept;
};

// A voice for the sample rate (Hz): a copy of the process-wide prototype for
// that rate (matched by its bit pattern), which the first request builds
// outside the cache's lock with prototype_voice_settings(). Never on the audio
// thread. [main]
Voice voice_prototype(double sample_rate);

}  // namespace korvel
