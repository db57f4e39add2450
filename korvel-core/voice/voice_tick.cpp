// The voice tick: effective input, key assignment, keyboard, contours and
// noise at the control rate, the VCA's control side and the audio chain with
// the behavioural preamplifier's overload shaper.
#include <algorithm>
#include <cmath>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/numeric.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/voice/vca/vca_lanes.hpp"
#include "korvel-core/voice/vcf/vcf_cutoff_lanes.hpp"
#include "korvel-core/voice/vcf/vcf_lanes.hpp"
#include "korvel-core/voice/voice.hpp"
#include "korvel-core/voice/voice_group.hpp"

namespace korvel {

namespace {

constexpr std::uint8_t kTopWaveform = 6;
constexpr std::uint8_t kTopRange = 5;

// The settings with every code limited to its range, so no block reads past
// a table with a code from outside.
VoiceSettings limited(const VoiceSettings& s) {
  VoiceSettings out = s;
  for (OscillatorChannel& c : out.channels) {
    c.waveform = std::min(c.waveform, kTopWaveform);
    c.range = std::min(c.range, kTopRange);
  }
  out.quality = quality_from_byte(static_cast<std::uint8_t>(s.quality));
  return out;
}

// Whether `limited` would change the settings.
bool out_of_range(const VoiceSettings& s) {
  // Every test taken, without a branch per code.
  bool out = s.quality > Quality::Economy;
#pragma GCC unroll 3
  for (const OscillatorChannel& c : s.channels) {
    out |= (c.waveform > kTopWaveform) | (c.range > kTopRange);
  }
  return out;
}

// The behavioural preamplifier's overload shaper: replaces the mixer current
// by a soft-clipped, drive-weighted blend of the mixer node voltage while the
// overload switch is on, and raises the overload meter while the loudness
// contour is open.
void overload_shaper(PreampStage& st, const VoiceSettings& s, double loudness,
                     MixerOutput& mix) noexcept {
  const double v = mix.current / std::max(mix.conductance, 1e-9) / 0.2;
  const double e = st.smoothed_drive * st.note_ramp;
  const double g = (12 * e * e + 1) * v;
  const double h = 0.04 + g;
  const double p = st.overload_shaper_memory;
  // 0.0399680... is the first term at p = h = 0.04, so b is 0 at rest.
  const double b = soft_clip_step(p, h) - 0.039968038348871575;
  st.overload_shaper_memory = h;
  st.overload_dc += (b - st.overload_dc) * st.dc_coefficient;
  st.overload_peak = nan_max(st.overload_peak * st.peak_decay, std::fabs(g));
  double m = 0;
  if (s.overload_on) {
    mix.current = mix.conductance * (0.2 * e * (b - st.overload_dc) + 0.2 * (1 - e) * v);
    m = meter_curve((st.overload_peak - 0.8) / 2.2);
  }
  const double raised = nan_max(st.meter_peak, loudness > 0.05 ? m : 0.0);
  if (!std::isnan(raised)) st.meter_peak = raised;
}

}  // namespace

[[gnu::always_inline]] inline MixerOutput AudioChain::to_filter(
    const VoiceSettings& s, const VoiceInput& input, double k,
    const ModulationOutputs& m) noexcept {
  const double p = preamp_stage_tick(preamp, s, input.external_input);
  MixerOutput mix = oscillators.tick(s, input, k, m, p);
  if (preamp.kind == PreampKind::Behavioural) overload_shaper(preamp, s, m.loudness_contour, mix);
  return mix;
}

[[gnu::always_inline]] inline double AudioChain::begin_to_filter(const VoiceSettings& s,
                                                                 const VoiceInput& input, double k,
                                                                 const ModulationOutputs& m,
                                                                 OscillatorPlan& plan) noexcept {
  const double p = preamp_stage_tick(preamp, s, input.external_input);
  oscillators.begin(s, input, k, m, plan);
  return p;
}

[[gnu::always_inline]] inline MixerOutput AudioChain::mix_to_filter(
    const VoiceSettings& s, const VoiceInput& input, double k, const ModulationOutputs& m, double p,
    const OscillatorPlan& plan, CutoffNode& node) noexcept {
  MixerOutput mix = oscillators.finish_mixer(s, input, k, m, p, plan, node);
  if (preamp.kind == PreampKind::Behavioural) overload_shaper(preamp, s, m.loudness_contour, mix);
  return mix;
}

[[gnu::always_inline]] inline void Voice::effective_input(const VoiceInput& in,
                                                          VoiceInput& e) noexcept {
  e = in;
  if (super_saw) e.super_saw = super_saw;
  e.pitch_offset_1 = in.pitch_offset_1 + pitch_offset_1;
  e.pitch_offset_2 = in.pitch_offset_2 + pitch_offset_2;
  e.pitch_offset_3 = in.pitch_offset_3 + pitch_offset_3;
  e.ring = in.ring || ring;
  audio.preamp.external_input = feedback > 0;
  audio.preamp.kind = preamp_kind;
  if (feedback > 0) e.external_input = in.external_input + feedback * last_output;
}

KORVEL_HOT double Voice::process(const VoiceInput& in) noexcept {
  VoiceInput e;
  effective_input(in, e);
  const FilterFeed feed = tick_to_filter(e);
  const double y =
      audio.filter.vcf.tick(feed.mix.current, feed.mix.conductance, feed.mix.cutoff_current);
  const double out = tick_after_filter(feed, y);
  last_output = out;
  return out;
}

void Voice::process_lanes(std::span<Voice* const> voices, std::span<const VoiceInput> inputs,
                          std::span<double> outputs) noexcept {
  if (voices.size() > kFilterLanes || inputs.size() != voices.size() ||
      outputs.size() != voices.size()) {
    stop("Voice::process_lanes: at most four voices, one input and output each");
  }
  VoiceGroup group;
  group.begin(voices);
  group.process(inputs, outputs);
  group.end();
}

[[gnu::always_inline]] inline bool Voice::settings_in_place() const noexcept {
  return quality_override == 0xFF && !out_of_range(settings);
}

// The voices' ticks up to their filters, their oscillators ticked in shared
// lane calls and their cutoff nodes solved in one: the plans of the voices
// that read their settings in place go into one room per fast-math flag,
// whose oscillators tick in one call. Each oscillator and node gets the bits
// it gets alone, so every voice's feed is that of its own tick_to_filter.
KORVEL_HOT void Voice::tick_to_filter_lanes(std::span<Voice* const> voices,
                                            std::span<const VoiceInput> inputs,
                                            std::span<FilterFeed> feeds,
                                            VcoLaneGroup* held) noexcept {
  const std::size_t n = voices.size();
  // Every field of a pending feed is written before it is read, so the
  // array is left uninitialised (a union keeps the members' defaults out).
  union Pending {
    std::array<PendingFeed, kFilterLanes> feeds;
    Pending() {}
  } kept;
  std::array<PendingFeed, kFilterLanes>& pending = kept.feeds;
  std::array<std::uint8_t, kFilterLanes> shared;  // the voices of `pending`, in order
  std::size_t shared_count = 0;
  std::array<OscillatorPlanRoom<kFilterLanes>, 2> rooms;  // exact, fast
  for (std::size_t i = 0; i < n; ++i) {
    Voice& v = *voices[i];
    PendingFeed& f = pending[shared_count];
    v.effective_input(inputs[i], f.input);
    const bool in_place = v.settings_in_place();
    // Only economy oscillators stay in lanes; any other steps (and may
    // change its oversampling) with its own state.
    if (held && !(in_place && v.settings.quality == Quality::Economy)) held->release_lane(i);
    if (!in_place) {
      feeds[i] = v.tick_to_filter(f.input);
      continue;
    }
    shared[shared_count++] = static_cast<std::uint8_t>(i);
    f.k = v.begin_feed(f.input, v.settings, v.settings, f.m);
    OscillatorPlanRoom<kFilterLanes>& room = rooms[v.settings.quality != Quality::Precise];
    f.plan = room.next();
    f.p = v.audio.begin_to_filter(v.settings, f.input, f.k, f.m, f.plan);
    room.take(f.plan);
  }
  {
    // Their VCA control copies side by side.
    std::array<Vca*, kVcaLanes> copies;
    std::array<double, kVcaLanes> contours;
    std::array<VcaOperatingPoint*, kVcaLanes> points;
    for (std::size_t j = 0; j < shared_count; ++j) {
      copies[j] = &voices[shared[j]]->vca_control.vca;
      contours[j] = pending[j].m.loudness_contour;
      points[j] = &feeds[shared[j]].control;
    }
    vca_control_lanes(std::span(copies.data(), shared_count),
                      std::span(contours.data(), shared_count),
                      std::span(points.data(), shared_count));
  }
  for (std::size_t fast = 0; fast < rooms.size(); ++fast) {
    OscillatorPlanRoom<kFilterLanes>& room = rooms[fast];
    if (room.used == 0) continue;
    const FastMathScope scope(fast != 0);
    if (held && fast != 0) {
      held->tick(room.ticked(), room.ticked_inputs(), room.ticked_outputs());
    } else {
      vco_tick_lanes(room.ticked(), room.ticked_inputs(), room.ticked_outputs());
    }
  }
  // The mixers, then the cutoff nodes of the voices solved together.
  std::array<CutoffLaneInput, kFilterLanes> nodes;
  for (std::size_t j = 0; j < shared_count; ++j) {
    Voice& v = *voices[shared[j]];
    PendingFeed& f = pending[j];
    CutoffNode node;
    feeds[shared[j]].mix = v.audio.mix_to_filter(v.settings, f.input, f.k, f.m, f.p, f.plan, node);
    nodes[j] = {v.audio.oscillators.drive_table.get(), node.source_current, node.conductance,
                v.settings.quality != Quality::Precise};
  }
  std::array<CutoffCurrent, kFilterLanes> tails;
  vcf_cutoff_current_lanes(std::span(nodes.data(), shared_count),
                           std::span(tails.data(), shared_count));
  for (std::size_t j = 0; j < shared_count; ++j) {
    Voice& v = *voices[shared[j]];
    FilterFeed& feed = feeds[shared[j]];
    v.audio.oscillators.end_cutoff(tails[j], feed.mix);
    v.end_feed(v.settings, feed);
  }
}

KORVEL_HOT Voice::FilterFeed Voice::tick_to_filter(const VoiceInput& e) noexcept {
  // The settings are read in place unless a code needs limiting or the
  // control blocks run at another quality.
  if (settings_in_place()) {
    return tick_to_filter(e, settings, settings);
  }
  const VoiceSettings s = limited(settings);
  VoiceSettings control_settings = s;  // keyboard, contours and noise
  if (quality_override != 0xFF) control_settings.quality = quality_from_byte(quality_override);
  return tick_to_filter(e, s, control_settings);
}

KORVEL_HOT Voice::FilterFeed Voice::tick_to_filter(const VoiceInput& e, const VoiceSettings& s,
                                                   const VoiceSettings& control_settings) noexcept {
  FilterFeed feed;
  ModulationOutputs m;
  const double k = begin_feed(e, s, control_settings, m);
  feed.control = vca_control.vca.control(m.loudness_contour);
  feed.mix = audio.to_filter(s, e, k, m);
  end_feed(s, feed);
  return feed;
}

double Voice::begin_feed(const VoiceInput& e, const VoiceSettings& s,
                         const VoiceSettings& control_settings, ModulationOutputs& m) noexcept {
  KeyAssignment a = keys.assign();
  a.retrigger = e.retrigger;
  const bool note_start = e.retrigger || a.gate;
  if (note_start && !audio.preamp.note_edge) audio.preamp.note_ramp = 0;
  audio.preamp.note_edge = note_start;

  const double k = keyboard.drive(control_settings, a);
  m = modulation.tick(control_settings, a);
  filter_contour_out = m.filter_contour;
  loudness_contour_out = m.loudness_contour;

  Vca& v = vca_control.vca;
  const double volts = e.vca_source ? *e.vca_source : vca_control.source_volts;
  const double ohms = e.vca_source ? 0.0 : vca_control.source_ohms;
  if (!(volts == v.params.v_src) || !(ohms == v.params.r_src)) {
    v.params.v_src = volts;
    v.params.r_src = ohms;
  }
  v.economy = s.quality == Quality::Economy;
  v.fast = s.quality != Quality::Precise;
  v.substeps = s.quality == Quality::Economy || !e.vca_source ? vca_control.substeps : 1;
  return k;
}

void Voice::end_feed(const VoiceSettings& s, FilterFeed& feed) noexcept {
  feed.quality = s.quality;
  feed.a440_on = s.a440_on;
  audio.filter.prepare(s);
}

double Voice::tick_after_filter(const FilterFeed& feed, double y) noexcept {
  return audio.filter.finish(feed.quality, feed.a440_on, y, feed.control);
}

}  // namespace korvel
