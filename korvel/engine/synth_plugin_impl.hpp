// BasicSynthPlugin's definitions (described in synth_plugin.hpp), for the
// file that instantiates it per voice type: synth_plugin.cpp for the circuit
// voice, and tests for their own voices.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "korvel-core/base/numeric.hpp"
#include "korvel/editor/editor.hpp"
#include "korvel/engine/migration.hpp"
#include "korvel/engine/sample_blocks.hpp"
#include "korvel/engine/synth_plugin.hpp"
#include "korvel/engine/voice_engine_impl.hpp"

namespace korvel {

// Indices of the parameters process reads directly.
struct PluginParamIndices {
  std::size_t volume, arp_on, arp_sync;
};
const PluginParamIndices& plugin_param_indices();

// The host's position in beats: given, or from seconds or samples with the
// tempo; none otherwise. [audio]
std::optional<double> host_beat_position(const fw::Transport& transport) noexcept;

template <EngineVoiceType V>
BasicSynthPlugin<V>::BasicSynthPlugin(SynthPluginEnvironment env)
    : env_(env),
      params_(SynthParams::make_default()),
      engine_(std::make_unique<Engine>(env.engine)),
      fx_(std::make_unique<FxChain>()) {}

template <EngineVoiceType V>
BasicSynthPlugin<V>::~BasicSynthPlugin() {
  helper_.reset();  // stop flag, wake, join: nothing builds while the rest goes
  params_.reset();
  engine_.reset();  // stops its worker pool
  fx_.reset();
  cells_ = {};
}

template <EngineVoiceType V>
fw::HostParamSet BasicSynthPlugin<V>::host_params() {
  return {params_, host_param_map(*params_)};
}

template <EngineVoiceType V>
std::unique_ptr<fw::PluginEditor> BasicSynthPlugin<V>::create_editor() {
  return make_panel_editor(params_, cells_);
}

template <EngineVoiceType V>
bool BasicSynthPlugin<V>::initialize(const fw::AudioLayout&, const fw::BufferConfig& config) {
  sample_rate_ = static_cast<double>(config.sample_rate);
  engine_->apply_settings(engine_settings_from_params(*params_));
  engine_->prepare_voices(sample_rate_, kSynthEngineSeed);
  fx_->prepare(sample_rate_, *params_);
  coupling_.prepare(sample_rate_);
  if (!helper_ && env_.start_helper)
    helper_ = HelperThread<V>::spawn(engine_->spare_voices(), engine_->pool_control());
  const std::uint32_t p = env_.processors ? env_.processors() : 1;
  requested_workers_ = plugin_worker_count(p == 0 ? 1 : p);
  block_period_ = plugin_block_period(config.max_block_size, sample_rate_);
  engine_->prepare(requested_workers_, block_period_);
  return true;
}

template <EngineVoiceType V>
void BasicSynthPlugin<V>::all_notes_off() noexcept {
  engine_event(plain_event(EngineEventKind::all_notes_off));
}

template <EngineVoiceType V>
void BasicSynthPlugin<V>::reset() {
  fx_->reset();
  coupling_.reset();
  arp_.reset(*engine_);
  all_notes_off();
  engine_event(plain_event(EngineEventKind::reset_controllers));
  prev_transport_playing_ = false;
  last_beat_position_.reset();
  prev_note_mask_ = 0;
}

template <EngineVoiceType V>
void BasicSynthPlugin<V>::deactivate() {
  engine_->release_pool();
}

template <EngineVoiceType V>
void BasicSynthPlugin<V>::migrate_host_state(fw::HostState& state) {
  korvel::migrate_host_state(state);
}

template <EngineVoiceType V>
std::map<std::string, std::string> BasicSynthPlugin<V>::serialize_fields() const {
  return serialize_persisted_fields(*params_);
}

template <EngineVoiceType V>
void BasicSynthPlugin<V>::deserialize_fields(const std::map<std::string, std::string>& fields) {
  deserialize_persisted_fields(*params_, fields);
}

// CC 120 and a panic: the effects fade out, the arpeggiator forgets every
// key, the engine releases everything and fades its voices out.
template <EngineVoiceType V>
void BasicSynthPlugin<V>::all_sound_off_and_fade() noexcept {
  fx_->start_panic_fade(sample_rate_);
  arp_.reset(*engine_);
  all_notes_off();
  engine_event(plain_event(EngineEventKind::all_sound_off));
}

template <EngineVoiceType V>
void BasicSynthPlugin<V>::handle_note_event(const fw::NoteEvent& e) noexcept {
  using K = fw::NoteEventKind;
  switch (e.kind) {
    case K::note_on:
      arp_.note_input(e.channel, e.number, e.value > 0.0f, *engine_);  // NaN is false
      return;
    case K::note_off:
    case K::choke:
      if (e.number < 128) arp_.note_input(e.channel, e.number, false, *engine_);
      return;
    case K::pitch_bend:
      engine_event(value_event(EngineEventKind::pitch_bend, 2.0f * e.value - 1.0f));
      return;
    case K::control_change:
      switch (e.number) {
        case 1:
          engine_event(value_event(EngineEventKind::mod_wheel, e.value));
          return;
        case 120:
          all_sound_off_and_fade();
          return;
        case 121:
          engine_event(plain_event(EngineEventKind::reset_controllers));
          return;
        case 123:
          arp_.reset(*engine_);
          all_notes_off();
          return;
        default:
          return;
      }
  }
}

template <EngineVoiceType V>
void BasicSynthPlugin<V>::render_chunk(const fw::AudioOutput& out, std::uint32_t start,
                                       std::uint32_t end, float gain) noexcept {
  if (out.channel_count < 2) return;
  float* left = out.channels[0] + start;
  float* right = out.channels[1] + start;
  const std::size_t n = end - start;
  engine_->render_block({}, {left, n}, {right, n});
  coupling_.process({left, n}, {right, n});
  fx_->process({left, n}, {right, n});
  detail::scale_block({left, n}, gain);
  detail::scale_block({right, n}, gain);
}

template <EngineVoiceType V>
fw::ProcessStatus BasicSynthPlugin<V>::process(const fw::AudioOutput& out,
                                               const fw::ProcessContext& context) noexcept {
  const SynthParams& params = *params_;
  const PluginParamIndices& ix = plugin_param_indices();
  const fw::Transport& transport = *context.transport;
  const std::optional<double> host_tempo = transport.tempo;
  const std::uint32_t frames = out.frames;

  // Channels the plug-in does not render hold no stale samples.
  for (std::uint32_t c = out.channel_count < 2 ? 0 : 2; c < out.channel_count; ++c)
    std::fill_n(out.channels[c], frames, 0.0f);

  // 1-2. Settings and effects parameters, once per block.
  engine_->apply_settings(engine_settings_from_params(params));
  fx_->update_params(params, host_tempo);

  // 3-5. Transport: a stop or a jump back restarts a host-synced arpeggio.
  const std::optional<double> beat = host_beat_position(transport);
  if (params[ix.arp_sync].value() > 0.5f && params[ix.arp_on].value() > 0.5f) {
    const bool stopped = prev_transport_playing_ && !transport.playing;
    const bool jumped =
        transport.playing && last_beat_position_ && beat && *beat < *last_beat_position_ - 0.001;
    if (stopped || jumped) {
      arp_.reset(*engine_);
      all_notes_off();
    }
  }
  prev_transport_playing_ = transport.playing;
  last_beat_position_ = beat;

  // 6. Arpeggiator parameters.
  arp_.update_params(params, sample_rate_, host_tempo, *engine_);

  // 7. A voice-mode change releases everything; with the arpeggiator off,
  // keys still held sound again in the new mode.
  const VoiceMode mode = voice_mode(params[kParamMode].value());
  if (mode != prev_voice_mode_) {
    all_notes_off();
    arp_.sounding_note.reset();  // the engine has released it already
    arp_.samples_to_gate_end = std::numeric_limits<double>::infinity();
    arp_.step_counter = 0;
    arp_.samples_to_next_step = 0;
    if (!arp_.on)
      for (std::size_t k = 0; k < 128; ++k)
        if (arp_.channel_masks[k] != 0)
          engine_event(note_event(static_cast<std::uint8_t>(k), true));
    prev_voice_mode_ = mode;
  }

  // 8-9. Editor keyboard and panic.
  std::uint32_t mask = cells_.note_mask->load(std::memory_order_relaxed);
  if (cells_.panic_request->exchange(false, std::memory_order_acq_rel)) {
    all_sound_off_and_fade();
    prev_note_mask_ = 0;
    mask = 0;
  }
  if ((mask ^ prev_note_mask_) & 0x00FFFFFF) {
    for (std::uint32_t i = 0; i < 24; ++i) {
      const bool now = (mask >> i & 1) != 0;
      if (now != ((prev_note_mask_ >> i & 1) != 0))
        arp_.note_input(15, static_cast<std::uint8_t>(48 + i), now, *engine_);
    }
  }
  prev_note_mask_ = mask & 0x00FFFFFF;

  // 10-11. The pool's deadline (none offline) and its hand-over.
  if (context.mode == fw::ProcessMode::offline) {
    engine_->set_deadline(std::nullopt);
  } else {
    const auto budget = std::chrono::duration<double>(0.75 * frames / sample_rate_);
    const platform::ClockFn now = env_.engine.now ? env_.engine.now : &platform::monotonic_now;
    engine_->set_deadline(now() + std::chrono::duration_cast<platform::Clock::duration>(budget));
  }
  engine_->take_prepared_pool();

  // 12. Master gain.
  const float gain = master_gain(params[ix.volume].value());

  // 13-15. Chunks of at most 128 samples, cut at events and at the
  // arpeggiator's steps and gate ends.
  const std::span<const fw::NoteEvent> events = context.events;
  std::size_t next = 0;
  std::uint32_t start = 0;
  while (start < frames) {
    while (next < events.size() && events[next].time <= start) handle_note_event(events[next++]);
    arp_.step(*engine_);
    std::uint32_t end = frames;
    if (next < events.size()) end = std::min(end, events[next].time);
    end = std::min(end, start + kPluginChunkMax);
    if (const auto due = arp_.samples_until_due(); due && *due < end - start)
      end = start + static_cast<std::uint32_t>(*due);
    render_chunk(out, start, end, gain);
    arp_.advance(end - start);
    start = end;
  }
  while (next < events.size()) handle_note_event(events[next++]);

  // 16. Peaks for the editor.
  cells_.voice_peak->store(engine_->peak_level(frames));
  float peak = 0.0f;
  for (std::uint32_t c = 0; c < out.channel_count; ++c)
    peak = detail::block_peak({out.channels[c], frames}, peak);
  cells_.output_peak->store(peak);

  // 17. Rebuild requests for the helper thread; dropped without one.
  const std::uint32_t requests = engine_->take_rebuild_requests();
  if (helper_ && requests != 0) {
    helper_->request(requests);
    ++helper_requests_;
  }
  return fw::ProcessStatus::keep_alive;
}

}  // namespace korvel
