// The plug-in object: one per instance, driven by the framework in CLAP and
// VST3 hosts and in the standalone program alike. It owns the voice engine,
// the effects chain, the arpeggiator and the transport-sync state, creates
// the parameter set and the editor cells, and starts the helper thread.
//
// Life: constructed (48 kHz, no thread), initialize (activation; again for a
// new rate or block size and after a state restore), reset when processing
// starts, process per block, deactivate, destruction. The framework calls
// initialize, reset, process and deactivate under its per-instance lock, so
// they never overlap.
//
// Generic over the circuit voice type so that tests can drive the whole
// object over a cheap voice; the program uses SynthPlugin (the circuit
// voice), instantiated in synth_plugin.cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "framework/plugin.hpp"
#include "korvel-core/voice/voice.hpp"
#include "korvel/editor/cells.hpp"
#include "korvel/engine/arpeggiator.hpp"
#include "korvel/engine/helper.hpp"
#include "korvel/engine/output_coupling.hpp"
#include "korvel/engine/thread_budget.hpp"
#include "korvel/engine/voice_engine.hpp"
#include "korvel/fx/chain.hpp"
#include "korvel/params.hpp"
#include "korvel/voice_mode.hpp"

namespace korvel {

// The engine seed every instance passes to its voices (48 bits).
inline constexpr std::uint64_t kSynthEngineSeed = 0x4B6F7276656C;
// The longest chunk the block is cut into, samples.
inline constexpr std::uint32_t kPluginChunkMax = 128;

// What the plug-in takes from its surroundings; tests replace them.
struct SynthPluginEnvironment {
  EngineEnvironment engine{};
  // The processors the process may use (1 when unknown).
  std::uint32_t (*processors)() noexcept = &platform::processor_count;
  // Whether initialize starts the helper thread (tests without one).
  bool start_helper = true;
};

// Workers requested for `processors`: min(max(p - 2, 0) / 3, 4). [any]
constexpr std::uint32_t plugin_worker_count(std::uint32_t processors) {
  return voice_worker_count(processors);
}
// The block period of `max_block_size` samples at `sample_rate` (Hz); a
// maximum of 0 counts as one sample. [any]
std::chrono::nanoseconds plugin_block_period(std::uint32_t max_block_size, double sample_rate);
// The master gain of `volume` (0..10): loaded_pot_gain of volume / 10, as a
// float; 10 gives 1, 0 gives 0. [any]
float master_gain(float volume);

template <EngineVoiceType V>
class BasicSynthPlugin final : public fw::Plugin {
 public:
  using Engine = BasicVoiceEngine<V>;

  explicit BasicSynthPlugin(SynthPluginEnvironment env = {});
  // Stops the helper thread first, then releases the parameters, the engine
  // (and its pool), the effects and the cells. [main]
  ~BasicSynthPlugin() override;
  BasicSynthPlugin(const BasicSynthPlugin&) = delete;
  BasicSynthPlugin& operator=(const BasicSynthPlugin&) = delete;

  // ---- The framework's operations --------------------------------------------
  fw::HostParamSet host_params() override;                     // [main]
  std::unique_ptr<fw::PluginEditor> create_editor() override;  // [main]
  // Settings, voices and effects for the rate, the helper thread (once),
  // the worker pool for the block period. Never fails. [main]
  bool initialize(const fw::AudioLayout& layout, const fw::BufferConfig& config) override;
  // Clears the effects, the arpeggiator, the notes, the controllers and the
  // transport state; the remembered voice mode stays. [audio] [main]
  void reset() override;
  fw::ProcessStatus process(const fw::AudioOutput& output,
                            const fw::ProcessContext& context) noexcept override;  // [audio]
  // Releases the worker pool; the helper thread and the voices stay. [main]
  void deactivate() override;
  void migrate_host_state(fw::HostState& state) override;  // [main]
  std::map<std::string, std::string> serialize_fields() const override;
  void deserialize_fields(const std::map<std::string, std::string>& fields) override;

  // One note event of the block. [audio]
  void handle_note_event(const fw::NoteEvent& event) noexcept;

  // ---- Read access, for the editor, the standalone program and tests ---------
  const std::shared_ptr<SynthParams>& params() const { return params_; }
  const EditorCells& cells() const { return cells_; }
  Engine& engine() { return *engine_; }
  const Engine& engine() const { return *engine_; }
  FxChain& fx() { return *fx_; }
  const Arpeggiator& arp() const { return arp_; }
  double sample_rate() const { return sample_rate_; }
  // The remembered voice mode's index (0 POLY .. 6 MONO).
  std::int32_t prev_voice_mode() const { return static_cast<std::int32_t>(prev_voice_mode_); }
  std::uint32_t prev_note_mask() const { return prev_note_mask_; }
  bool prev_transport_playing() const { return prev_transport_playing_; }
  std::optional<double> last_beat_position() const { return last_beat_position_; }
  bool has_helper() const { return helper_ != nullptr; }
  // Blocks that handed rebuild requests to the helper thread so far.
  std::uint64_t helper_requests() const { return helper_requests_; }
  std::uint32_t requested_workers() const { return requested_workers_; }
  std::chrono::nanoseconds block_period() const { return block_period_; }

 private:
  void engine_event(EngineEvent e) noexcept { engine_->handle_event(e); }
  void all_notes_off() noexcept;
  void all_sound_off_and_fade() noexcept;
  void render_chunk(const fw::AudioOutput& output, std::uint32_t start, std::uint32_t end,
                    float gain) noexcept;

  SynthPluginEnvironment env_;
  std::shared_ptr<SynthParams> params_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<FxChain> fx_;
  OutputCoupling coupling_;  // between the engine's mix and the effects
  Arpeggiator arp_;
  std::optional<double> last_beat_position_;
  bool prev_transport_playing_ = false;
  double sample_rate_ = 48000.0;
  std::uint32_t prev_note_mask_ = 0;
  VoiceMode prev_voice_mode_ = VoiceMode::mono;  // the parameter's default
  EditorCells cells_;
  std::unique_ptr<HelperThread<V>> helper_;
  std::uint64_t helper_requests_ = 0;
  std::uint32_t requested_workers_ = 0;
  std::chrono::nanoseconds block_period_{0};
};

extern template class BasicSynthPlugin<Voice>;
using SynthPlugin = BasicSynthPlugin<Voice>;

}  // namespace korvel
