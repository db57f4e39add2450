// One plug-in instance as every wrapper holds it: the plug-in object, its
// host parameters and editor, the per-instance lock, the lifecycle state and
// the block renderer that turns a host block into calls of Plugin::process.
// The format wrappers (CLAP, VST3) translate host calls into these and keep
// their own records; this part knows no plug-in format.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "framework/denormals.hpp"
#include "framework/host_params.hpp"
#include "framework/plugin.hpp"
#include "framework/process.hpp"

namespace fw {

// The highest sample rate an instance activates at, Hz: the highest hosts
// offer (the voices' build time grows with the rate).
inline constexpr double kMaxSampleRate = 768000.0;
// Finite, above 0 and at most kMaxSampleRate. [any]
bool valid_sample_rate(double hz);

class PluginInstance {
 public:
  // Creates the plug-in, registers its parameters and creates its editor.
  // [main]
  explicit PluginInstance(const PluginDefinition& definition);
  ~PluginInstance();  // deactivates first when still active
  PluginInstance(const PluginInstance&) = delete;
  PluginInstance& operator=(const PluginInstance&) = delete;

  const PluginInfo& info() const { return info_; }
  const HostParamLayer& params() const { return params_; }
  PluginEditor* editor() const { return editor_.get(); }

  // Lifecycle. Out-of-order calls are refused and change nothing: activate
  // while active or at a rate that valid_sample_rate refuses returns false,
  // so the plug-in's initialize never sees such a rate. [main]
  bool activate(const BufferConfig& config);
  void deactivate();
  bool is_active() const { return active_.load(std::memory_order_acquire); }
  BufferConfig config() const { return config_; }
  // Realtime, buffered or offline from the next block on. [main]
  void set_process_mode(ProcessMode mode) { mode_.store(mode, std::memory_order_relaxed); }
  ProcessMode process_mode() const { return mode_.load(std::memory_order_relaxed); }

  // Processing starts, or the host asks for a reset: the plug-in's reset
  // runs before the next block renders (under the lock, which the audio
  // thread only tries). [audio]
  void request_reset() { reset_pending_.store(true, std::memory_order_release); }

  // Initialize again with the current configuration and reset, when active;
  // the sequence that follows a state restore. [main]
  void reinitialize();

  // Applies a function to the plug-in under the instance lock. [main]
  template <class F>
  auto with_plugin_locked(F&& f) {
    std::lock_guard lock(mutex_);
    return f(*plugin_);
  }
  Plugin& plugin_unlocked() { return *plugin_; }

  class Block;

 private:
  friend class Block;

  PluginInfo info_;
  std::unique_ptr<Plugin> plugin_;
  HostParamLayer params_;
  std::unique_ptr<PluginEditor> editor_;

  std::mutex mutex_;  // the per-instance lock
  std::atomic<bool> active_{false};
  std::atomic<bool> reset_pending_{false};
  std::atomic<ProcessMode> mode_{ProcessMode::realtime};
  BufferConfig config_;  // written under the lock while inactive
  EventBuffer events_;   // the block's events; used under the lock
};

// One host block, on the audio thread: try-locks the instance (a busy
// instance renders silence), sets flush-to-zero for its length, takes the
// block's note events in time order and renders the main output through
// Plugin::process, split where the event buffer fills and into pieces of at
// most the maximum block size. The wrapper applies parameter changes itself,
// in event order, between add() calls; zeroes channels beyond the main pair
// and buffers it cannot use; and returns what finish() answers.
class PluginInstance::Block {
 public:
  static constexpr std::uint32_t kMaxMainChannels = 8;

  // `channels` may be null when `channel_count` is 0; every pointer in it
  // must be valid for `frames` samples. The main channels are zeroed here.
  Block(PluginInstance& instance, float* const* channels, std::uint32_t channel_count,
        std::uint32_t frames, const Transport& transport);
  ~Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Whether the block renders: the lock was taken and the instance is
  // active. When false, the output is silent and add() and finish() do
  // nothing; `busy` tells the lock from the lifecycle.
  bool running() const { return running_; }
  bool busy() const { return busy_; }

  // A note event at `event.time` (clamped into the block). [audio]
  void add(const NoteEvent& event);
  // Renders whatever is left. keep_alive when busy, error when inactive.
  ProcessStatus finish();

 private:
  void render_until(std::uint32_t end);
  void run_piece(std::uint32_t offset, std::uint32_t length, std::span<NoteEvent> events);

  PluginInstance& instance_;
  ScopedFlushToZero flush_to_zero_;
  std::unique_lock<std::mutex> lock_;
  bool running_ = false;
  bool busy_ = false;
  bool finished_ = false;
  bool called_ = false;
  std::array<float*, kMaxMainChannels> channels_{};
  std::uint32_t channel_count_ = 0;
  std::uint32_t frames_ = 0;
  std::uint32_t rendered_ = 0;  // samples rendered so far
  std::uint32_t max_piece_ = 0;
  const Transport& transport_;
  ProcessStatus status_ = ProcessStatus::normal;
};

// Zeroes `count` channels of `frames` samples, skipping null pointers.
void zero_channels(float* const* channels, std::uint32_t count, std::uint32_t frames);
void zero_channels(double* const* channels, std::uint32_t count, std::uint32_t frames);

}  // namespace fw
