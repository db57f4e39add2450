/*
 * Keeps a plug-in's lifecycle and its rendering apart with one mutex: activate, deactivate and
 * reinitialize wait for it, while a Block only tries it and falls back to silence. During a block,
 * add() gathers note events in the instance's buffer, render_until() sorts them and deals them out
 * to pieces, and run_piece() makes the actual process call. finish() renders what is left and
 * returns the merged status. rendered_ marks how far the block has come and only moves forward, so
 * no sample is rendered twice.
 */
#include "framework/instance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "korvel-core/base/stop.hpp"

namespace fw {
namespace {

std::unique_ptr<Plugin> create_plugin(const PluginDefinition& definition) {
  if (definition.create == nullptr) korvel::stop("plug-in definition without a constructor");
  auto plugin = definition.create();
  if (!plugin) korvel::stop("plug-in constructor returned nothing");
  return plugin;
}

// The transport at `offset` samples into the block: a playing transport's
// positions advance with the samples.
Transport advanced(const Transport& t, std::uint32_t offset, double sample_rate) {
  if (offset == 0 || !t.playing) return t;
  Transport out = t;
  if (out.position_samples) *out.position_samples += offset;
  // At 48000 Hz an offset of 24000 gives 0.5 s, and at a tempo of 120 that is 0.5 / 60 * 120 = 1
  // beat. Without a tempo the beat position stays at the block's start.
  const double seconds = offset / sample_rate;
  if (out.position_seconds) *out.position_seconds += seconds;
  if (out.position_beats && out.tempo) *out.position_beats += seconds / 60.0 * *out.tempo;
  return out;
}

// Merges two statuses by rank: error beats keep_alive, which beats normal, so one failing piece
// marks the whole block.
ProcessStatus combine(ProcessStatus a, ProcessStatus b) {
  if (a == ProcessStatus::error || b == ProcessStatus::error) return ProcessStatus::error;
  if (a == ProcessStatus::keep_alive || b == ProcessStatus::keep_alive)
    return ProcessStatus::keep_alive;
  return ProcessStatus::normal;
}

}  // namespace

bool valid_sample_rate(double hz) {
  return std::isfinite(hz) && hz > 0.0 && hz <= kMaxSampleRate;
}

// Members initialize in their declared order, which matters here: the parameters and the editor
// both come from plugin_, so it must be declared before them. Destruction runs the other way,
// editor first.
PluginInstance::PluginInstance(const PluginDefinition& definition)
    : info_(definition.info),
      plugin_(create_plugin(definition)),
      params_(plugin_->host_params()),
      editor_(plugin_->create_editor()) {}

PluginInstance::~PluginInstance() {
  deactivate();
}

bool PluginInstance::activate(const BufferConfig& config) {
  if (!valid_sample_rate(config.sample_rate)) return false;
  std::lock_guard lock(mutex_);
  if (active_.load(std::memory_order_relaxed)) return false;
  // Written only after the active check, so a refused second activate cannot change the
  // configuration that blocks and reinitialize() use.
  config_ = config;
  if (!plugin_->initialize(AudioLayout{info_.output_channels}, config_)) return false;
  // A reset requested before this point is dropped; one requested later runs at the start of the
  // next block.
  reset_pending_.store(false, std::memory_order_relaxed);
  active_.store(true, std::memory_order_release);
  return true;
}

void PluginInstance::deactivate() {
  std::lock_guard lock(mutex_);
  if (!active_.load(std::memory_order_relaxed)) return;
  // is_active() reads the flag without the lock, so it already answers false while the plug-in is
  // still deactivating.
  active_.store(false, std::memory_order_release);
  plugin_->deactivate();
}

void PluginInstance::reinitialize() {
  std::lock_guard lock(mutex_);
  if (!active_.load(std::memory_order_relaxed)) return;
  if (!plugin_->initialize(AudioLayout{info_.output_channels}, config_)) {
    // A failed initialize ends the active state: later blocks stay silent and finish with error
    // until activate succeeds again.
    active_.store(false, std::memory_order_release);
    plugin_->deactivate();
    return;
  }
  ScopedFlushToZero flush_to_zero;
  plugin_->reset();
  // The reset just done also serves any request still pending, so the next block does not repeat
  // it.
  reset_pending_.store(false, std::memory_order_relaxed);
}

PluginInstance::Block::Block(PluginInstance& instance, float* const* channels,
                             std::uint32_t channel_count, std::uint32_t frames,
                             const Transport& transport)
    : instance_(instance), lock_(instance.mutex_, std::try_to_lock), transport_(transport) {
  const std::uint32_t count =
      channels == nullptr
          ? 0
          : std::min({channel_count, kMaxMainChannels, instance.info_.output_channels});
  // Comes before the lock and the active flag are checked, so the early returns below leave
  // silence rather than stale samples.
  zero_channels(channels, count, frames);
  // A main pair with a missing channel is no pair: it stays zeroed.
  const bool whole = std::all_of(channels, channels + count, [](float* c) { return c != nullptr; });
  channel_count_ = whole ? count : 0;
  for (std::uint32_t i = 0; i < channel_count_; ++i) channels_[i] = channels[i];
  frames_ = frames;
  if (!lock_.owns_lock()) {
    busy_ = true;
    return;
  }
  if (!instance.active_.load(std::memory_order_acquire)) return;
  running_ = true;
  const std::uint32_t max = instance.config_.max_block_size;
  // A maximum block size of 0 means no limit, and the block is then not split by size.
  max_piece_ = max > 0 ? max : std::numeric_limits<std::uint32_t>::max();
  instance.events_.clear();
  // Reading and clearing in one step means that a request arriving during the reset is kept for
  // the next block.
  if (instance.reset_pending_.exchange(false, std::memory_order_acq_rel)) instance.plugin_->reset();
}

void PluginInstance::Block::add(const NoteEvent& event) {
  if (!running_ || finished_) return;
  NoteEvent e = event;
  // An event earlier than the rendered part moves up to the first unrendered sample: with 256
  // samples done, time 100 becomes 256.
  e.time = std::clamp(e.time, rendered_, frames_);
  // render_until() empties the buffer, which makes room for the push. When e.time equals
  // rendered_, it does so with a piece of length 0.
  if (instance_.events_.full()) render_until(e.time);
  instance_.events_.push(e);
}

void PluginInstance::Block::run_piece(std::uint32_t offset, std::uint32_t length,
                                      std::span<NoteEvent> events) {
  float* piece[kMaxMainChannels];
  for (std::uint32_t c = 0; c < channel_count_; ++c) piece[c] = channels_[c] + offset;
  // Event times become relative to the piece: at offset 512, time 600 turns into 88. The min keeps
  // the unsigned subtraction from wrapping.
  for (NoteEvent& e : events) e.time -= std::min(e.time, offset);
  const Transport transport = advanced(transport_, offset, instance_.config_.sample_rate);
  const AudioOutput output{piece, channel_count_, length};
  const ProcessContext context{events, &transport, instance_.process_mode()};
  const ProcessStatus s = instance_.plugin_->process(output, context);
  status_ = called_ ? combine(status_, s) : s;
  called_ = true;
}

void PluginInstance::Block::render_until(std::uint32_t end) {
  EventBuffer& buffer = instance_.events_;
  // The scan below stops at the first event beyond the piece, so it needs the events in time
  // order.
  buffer.sort();
  const std::span<NoteEvent> events = buffer.events();
  std::size_t first = 0;
  while (rendered_ < end) {
    // With end at 600 and a maximum of 256 the pieces are 256, 256 and 88 samples long. An event
    // at 256 goes to the second piece as time 0; the last piece takes all remaining events,
    // including one at 600.
    const std::uint32_t length = std::min(end - rendered_, max_piece_);
    const std::uint32_t piece_end = rendered_ + length;
    const bool last = piece_end == end;
    std::size_t stop = first;
    while (stop < events.size() && (last || events[stop].time < piece_end)) ++stop;
    run_piece(rendered_, length, events.subspan(first, stop - first));
    first = stop;
    rendered_ = piece_end;
  }
  // Events at the very end, or all events of a block of length 0.
  if (first < events.size()) run_piece(rendered_, 0, events.subspan(first));
  buffer.clear();
}

ProcessStatus PluginInstance::Block::finish() {
  if (!running_) return busy_ ? ProcessStatus::keep_alive : ProcessStatus::error;
  if (!finished_) {
    // Set first, so a later add() is ignored and a second finish() only returns the same status.
    finished_ = true;
    render_until(frames_);
    // A block of length 0 without events still runs the plug-in's per-block work.
    if (!called_) run_piece(0, 0, {});
  }
  return status_;
}

void zero_channels(float* const* channels, std::uint32_t count, std::uint32_t frames) {
  if (channels == nullptr) return;
  for (std::uint32_t c = 0; c < count; ++c)
    if (channels[c] != nullptr) std::memset(channels[c], 0, sizeof(float) * frames);
}

void zero_channels(double* const* channels, std::uint32_t count, std::uint32_t frames) {
  if (channels == nullptr) return;
  for (std::uint32_t c = 0; c < count; ++c)
    if (channels[c] != nullptr) std::memset(channels[c], 0, sizeof(double) * frames);
}

}  // namespace fw
