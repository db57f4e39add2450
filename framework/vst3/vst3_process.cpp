// The audio callback: checks the host's block, applies its automation,
// turns its note events and mapped MIDI controllers into the block's events
// and renders through the instance's block renderer. Allocates nothing.
#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/vst3/vst3.hpp"
#include "korvel-core/base/numeric.hpp"

namespace fw {
namespace {

using namespace vst3;

// The host's transport; all absent without a process context.
Transport transport_of(const vst3::ProcessContext* context) {
  Transport t;
  if (context == nullptr) return t;
  t.playing = (context->state & kPlaying) != 0;
  if ((context->state & kTempoValid) && std::isfinite(context->tempo) && context->tempo > 0.0)
    t.tempo = context->tempo;
  t.position_samples = context->projectTimeSamples;
  if ((context->state & kProjectTimeMusicValid) && std::isfinite(context->projectTimeMusic))
    t.position_beats = context->projectTimeMusic;
  const double rate = context->sampleRate;
  if (std::isfinite(rate) && rate > 0.0 && rate <= std::numeric_limits<float>::max())
    t.sample_rate = static_cast<float>(rate);
  return t;
}

bool valid_key(int16 channel, int16 pitch) {
  return channel >= 0 && channel <= 15 && pitch >= 0 && pitch <= 127;
}

// A note event of the host's list as ours: only bus 0, channels 0..15,
// keys 0..127 and finite velocities; a note-on of velocity 0 is a note-off.
std::optional<NoteEvent> note_event_of(const Event& e) {
  if (e.busIndex != 0) return std::nullopt;
  NoteEvent n;
  n.time = static_cast<std::uint32_t>(std::max<int32>(e.sampleOffset, 0));
  float velocity = 0.0f;
  if (e.type == kNoteOnEvent) {
    if (!valid_key(e.noteOn.channel, e.noteOn.pitch)) return std::nullopt;
    n.channel = static_cast<std::uint8_t>(e.noteOn.channel);
    n.number = static_cast<std::uint8_t>(e.noteOn.pitch);
    velocity = e.noteOn.velocity;
    n.kind = velocity > 0.0f ? NoteEventKind::note_on : NoteEventKind::note_off;
  } else if (e.type == kNoteOffEvent) {
    if (!valid_key(e.noteOff.channel, e.noteOff.pitch)) return std::nullopt;
    n.channel = static_cast<std::uint8_t>(e.noteOff.channel);
    n.number = static_cast<std::uint8_t>(e.noteOff.pitch);
    velocity = e.noteOff.velocity;
    n.kind = NoteEventKind::note_off;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(velocity)) return std::nullopt;
  n.value = korvel::clamp01(velocity);
  return n;
}

// One bit per channel whose samples are all zero.
std::uint64_t silent_channels(float* const* channels, std::uint32_t count, std::uint32_t frames) {
  std::uint64_t bits = 0;
  for (std::uint32_t c = 0; c < std::min<std::uint32_t>(count, 64); ++c)
    if (const float* s = channels[c];
        s == nullptr || std::all_of(s, s + frames, [](float x) { return x == 0.0f; }))
      bits |= std::uint64_t{1} << c;
  return bits;
}

std::uint64_t all_channels(std::uint32_t count) {
  return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

std::uint32_t channel_count(const AudioBusBuffers& bus) {
  return static_cast<std::uint32_t>(std::max<int32>(bus.numChannels, 0));
}

}  // namespace

tresult Vst3Plugin::process(ProcessData* data) {
  if (data == nullptr || data->numSamples < 0) return kInvalidArgument;
  const auto frames = static_cast<std::uint32_t>(data->numSamples);
  const bool float32 = data->symbolicSampleSize == kSample32;
  AudioBusBuffers* main = data->numOutputs > 0 ? data->outputs : nullptr;
  float* const* channels = nullptr;
  std::uint32_t main_channels = 0;
  if (main != nullptr && float32 && main->channelBuffers32 != nullptr) {
    channels = main->channelBuffers32;
    main_channels = std::min(channel_count(*main), instance_->info().output_channels);
  }
  zero_unused_outputs(*data, frames, main_channels);
  if (!float32) return kInvalidArgument;

  // An unknown mode leaves the current one.
  if (const std::optional<ProcessMode> mode = process_mode_of(data->processMode))
    instance_->set_process_mode(*mode);
  const Transport transport = transport_of(data->processContext);
  tresult result = kResultOk;
  {
    PluginInstance::Block block(*instance_, channels, main_channels, frames, transport);
    if (block.running()) {
      controller_events_.clear();
      apply_parameter_changes(data->inputParameterChanges, true);
      add_events(block, data->inputEvents);
      if (block.finish() == ProcessStatus::error) {
        zero_channels(channels, main_channels, frames);
        result = kResultFalse;
      }
    } else if (block.busy()) {
      // Another thread holds the instance (a state load, an activation):
      // silence, but the automation values still land.
      apply_parameter_changes(data->inputParameterChanges, false);
    } else {
      result = kNotInitialized;  // not active: silence
    }
  }
  if (main != nullptr && float32) {
    const std::uint32_t count = channel_count(*main);
    const std::uint64_t extra = all_channels(count) & ~all_channels(main_channels);
    main->silenceFlags = extra | (channels ? silent_channels(channels, main_channels, frames) : 0);
  }
  return result;
}

void Vst3Plugin::zero_unused_outputs(const ProcessData& data, std::uint32_t frames,
                                     std::uint32_t main_channels) {
  if (data.outputs == nullptr) return;
  const bool float32 = data.symbolicSampleSize == kSample32;
  for (int32 b = 0; b < data.numOutputs; ++b) {
    AudioBusBuffers& bus = data.outputs[b];
    const std::uint32_t count = channel_count(bus);
    // The block renderer zeroes and writes the main channels itself.
    const std::uint32_t first = b == 0 && float32 ? std::min(main_channels, count) : 0;
    if (float32 && bus.channelBuffers32 != nullptr) {
      zero_channels(bus.channelBuffers32 + first, count - first, frames);
    } else if (!float32 && bus.channelBuffers64 != nullptr) {
      zero_channels(bus.channelBuffers64, count, frames);
    }
    if (b > 0 || !float32) bus.silenceFlags = all_channels(count);
  }
}

void Vst3Plugin::apply_parameter_changes(IParameterChanges* changes, bool collect_controllers) {
  const HostParamLayer& params = instance_->params();
  const int32 queues = queue_count(changes);
  for (int32 q = 0; q < queues; ++q) {
    IParamValueQueue* queue = queue_at(changes, q);
    const int32 points = point_count(queue);
    if (points == 0) continue;
    const std::uint32_t id = queue->getParameterId();
    if (const auto index = params.index_of_host_id(id)) {
      // Block accuracy: the value at the block's last point. A refused or
      // non-finite point changes nothing.
      if (const auto point = point_at(queue, points - 1))
        params.set_normalized(*index, point->value);
      continue;
    }
    const auto midi = midi_param_of_id(id);
    if (!midi) continue;  // ids we do not know, such as the host's own
    for (int32 i = 0; i < points; ++i) {
      const auto point = point_at(queue, i);
      if (!point) continue;
      midi_values_[static_cast<std::size_t>(*midi)].store(korvel::clamp01(point->value),
                                                          std::memory_order_relaxed);
      // Each point is one controller message, repeated values included.
      if (collect_controllers)
        controller_events_.push(*midi_event(*midi, point->offset, point->value));
    }
  }
  if (collect_controllers) controller_events_.sort();
}

void Vst3Plugin::add_events(PluginInstance::Block& block, IEventList* events) {
  // Merged in time order; a controller goes before a note at the same
  // offset (a bend or an all-notes-off sent with a note comes first).
  const std::span<const NoteEvent> controllers = std::as_const(controller_events_).events();
  std::size_t next = 0;
  const int32 count = event_count(events);
  Event e;
  for (int32 i = 0; i < count; ++i) {
    if (!event_at(events, i, e)) continue;
    const auto note = note_event_of(e);
    if (!note) continue;
    while (next < controllers.size() && controllers[next].time <= note->time)
      block.add(controllers[next++]);
    block.add(*note);
  }
  while (next < controllers.size()) block.add(controllers[next++]);
}

}  // namespace fw
