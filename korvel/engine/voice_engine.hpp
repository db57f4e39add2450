// The voice engine: eight voice slots of circuit voices, the engine's events
// (notes, pitch bend, modulation wheel, reset controllers, all notes off, all
// sound off), voice allocation and stealing, the monophonic path on slot 0,
// the settings push to the voices, spare voices swapped in for broken ones
// and after an all-sound-off, and the stereo render with its start and stop
// ramp and meters.
//
// Everything runs on the audio thread except construction and
// prepare_voices (the initializing thread, while process does not run). The
// audio thread reaches a voice only through a try-lock of that voice's lock:
// a busy voice gets its key events queued, its settings caught up at its next
// delivery through a version number, and is left out of the chunk's mix. The
// audio path allocates nothing, never blocks and never frees a voice (a
// swap exchanges owners; the used voice is freed off the audio thread).
//
// Generic over the circuit voice type V (EngineVoiceType); the program uses
// VoiceEngine = BasicVoiceEngine<Voice>, instantiated in voice_engine.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvel-core/voice/resample/resample.hpp"
#include "korvel-core/voice/voice.hpp"
#include "korvel/engine/engine_settings.hpp"
#include "korvel/engine/engine_voice.hpp"
#include "korvel/engine/events.hpp"
#include "korvel/engine/pool_control.hpp"
#include "korvel/engine/thread_budget.hpp"
#include "platform/clock.hpp"

namespace korvel {

// Request bits for the helper thread.
inline constexpr std::uint32_t kRebuildVoices = 1;  // refill used spare voices
inline constexpr std::uint32_t kRebuildPool = 2;    // build, drop or stop pools

// What the engine takes from its surroundings; tests replace the clock and
// the thread budget (and with it the processor count).
struct EngineEnvironment {
  platform::ClockFn now = &platform::monotonic_now;
  ThreadBudget* budget = nullptr;  // none: the process-wide budget
  PoolProbe probe{};
  // Called with the length of every chunk the chunked path renders (tests).
  void (*on_chunk)(std::size_t samples) = nullptr;
};

// The resamplers of a host rate below 8000 Hz: the voices run at a power of
// two times the host rate.
struct EngineResamplers {
  explicit EngineResamplers(std::uint64_t factor) : up(factor), left(factor), right(factor) {}
  Interpolator up;
  Decimator left, right;
};

template <EngineVoiceType V>
class BasicVoiceEngine {
 public:
  using Slot = VoiceSlot<V>;
  using EVoice = EngineVoice<V>;

  // No voices yet; a placeholder settings record; eight empty spare cells.
  // [main]
  explicit BasicVoiceEngine(EngineEnvironment env = {});
  ~BasicVoiceEngine();
  BasicVoiceEngine(const BasicVoiceEngine&) = delete;
  BasicVoiceEngine& operator=(const BasicVoiceEngine&) = delete;

  // ---- Events and settings ------------------------------------------------

  // Applies one event word (events.hpp). [audio]
  void handle_event(EngineEvent event) noexcept;
  // Takes the block's settings when they differ from the held ones: a change
  // of polyphony releases every slot, a smaller voice count releases the
  // slots beyond it, and the voices get the new settings. [audio], [main]
  void apply_settings(const EngineSettings& settings) noexcept;
  // Bumps the settings version and hands the push copy to every voice whose
  // lock is free now; the others catch up at their next delivery. [audio]
  void push_settings() noexcept;
  // The voice settings the voices get: the held ones with economy quality,
  // the pitch bend scaled into `pitch_bend` and the wheel into `mod_depth`.
  // [audio]
  VoiceSettings push_copy() const noexcept;

  // ---- Voices ---------------------------------------------------------------

  // Makes the engine ready for host rate `rate_hz` with `seed`: the same
  // rate keeps the voices (re-seeded), another rebuilds all eight and the
  // spares; below 8000 Hz the voices run at 2, 4 or 8 times the rate behind
  // resamplers. May wait for locks and builds voices. [main]
  void prepare_voices(double rate_hz, std::uint64_t seed);

  // ---- Rendering --------------------------------------------------------------

  // Renders min(left, right) samples of the stereo output; `input` may be
  // empty. Frees each released slot right after the chunk in which its voice
  // finished (kQuietSpan). [audio]
  void render_block(std::span<const float> input, std::span<float> left,
                    std::span<float> right) noexcept;
  // Frees the slots a monophonic mode left over, reads and clears the
  // voices' preamplifier meters and returns the decaying voice meter.
  // (Polyphonic slots are freed as their voices finish: kQuietSpan.) [audio]
  float peak_level(std::size_t block_samples) noexcept;

  // The time by which the current block must be rendered; none offline.
  // [audio]
  void set_deadline(std::optional<platform::Instant> deadline) noexcept { deadline_ = deadline; }

  // The helper-thread requests gathered since the last call (kRebuildVoices,
  // kRebuildPool), cleared. [audio]
  std::uint32_t take_rebuild_requests() noexcept;

  // ---- Worker pool ------------------------------------------------------------

  // Configures the pool for `workers` and the block period: keeps a running
  // pool of the same configuration in a polyphonic mode, else stops it (on
  // this thread) and, with workers, voices and a polyphonic mode, builds the
  // first pool of the new configuration here. Returns the workers in use.
  // [main]
  std::uint32_t prepare(std::uint32_t workers, std::optional<std::chrono::nanoseconds> period);
  // Stops the pool and clears the configuration (deactivation). [main]
  void release_pool();
  // The per-block hand-over with the helper thread (take_prepared_pool);
  // sets the kRebuildPool request when the helper has pool work. [audio]
  void take_prepared_pool() noexcept;

  // ---- Shared with the helper thread ----------------------------------------
  const std::shared_ptr<SpareVoiceList<V>>& spare_voices() const { return spares_; }
  const std::shared_ptr<PoolControl<V>>& pool_control() const { return pool_control_; }

  // ---- Read access, for the plug-in object and tests ------------------------
  const EngineSettings& settings() const { return settings_; }
  std::span<const Slot> slots() const { return slots_; }
  std::span<Slot> slots() { return slots_; }
  const std::array<bool, 128>& held() const { return held_; }
  double sample_rate() const { return sample_rate_; }
  std::uint64_t seed() const { return seed_; }
  std::uint64_t oversampling() const { return oversampling_; }
  double voice_rate() const { return sample_rate_ * static_cast<double>(oversampling_); }
  double ramp() const { return ramp_; }
  bool stopping() const { return stopping_; }
  std::uint64_t settings_version() const { return settings_version_; }
  float pitch_bend() const { return pitch_bend_; }
  float mod_wheel() const { return mod_wheel_; }
  double level() const { return level_; }
  // The render parameters of the next call.
  VoiceRenderParams render_params() const noexcept;
  const VoicePool<V>* pool() const { return pool_.get(); }
  VoicePool<V>* pool() { return pool_.get(); }
  std::uint64_t pool_generation() const { return pool_generation_; }
  PoolRequest pool_request() const { return pool_request_; }

  // Test hook: a drift depth in place of the settings' (0 turns the drift
  // off, so pitches can be measured exactly). [main]
  void force_drift_depth(std::optional<double> depth) { forced_drift_ = depth; }

 private:
  // Events
  void note(std::uint8_t key, bool on) noexcept;
  void all_notes_off() noexcept;
  void all_sound_off() noexcept;
  void allocate_voice(std::uint8_t key) noexcept;
  void mono_note(std::uint8_t key, bool on) noexcept;
  void release_all_for_mode_change(bool old_polyphonic) noexcept;
  bool slot_unusable(std::size_t i) noexcept;

  // Delivery
  void flush_voice_events(std::size_t i, EVoice& ev) noexcept;
  void apply_voice_settings(EVoice& ev, const VoiceSettings& v) noexcept;
  bool swap_rebuilt_voice(std::size_t i, EVoice& ev) noexcept;
  void flush_idle_slots(std::size_t first) noexcept;

  // Voices
  void build_voices(double voice_rate);
  void rebuild_voices_at_rate(double voice_rate);
  void reseed(std::size_t i, EVoice& ev, bool new_character);

  // Rendering
  void finish_stop() noexcept;
  bool move_ramp() noexcept;  // true when the output may sound at this sample
  std::size_t samples_until_silent(std::size_t limit, double step) const noexcept;
  void render_voices(std::size_t n, const double* input, double rate_hz,
                     const VoiceRenderParams& params, bool allow_pool, double* mix_left,
                     double* mix_right) noexcept;
  std::pair<float, float> render_sample_resampled(float x) noexcept;
  std::pair<double, double> render_sample(double x, double rate_hz) noexcept;
  std::pair<double, double> render_mono_sample(double x, double rate_hz,
                                               const VoiceRenderParams& params) noexcept;

  void drop_pool();

  EngineEnvironment env_;
  EngineSettings settings_;
  std::vector<Slot> slots_;
  std::optional<EngineResamplers> resamplers_;
  std::uint64_t oversampling_ = 1;
  std::optional<platform::Instant> deadline_;
  std::array<bool, 128> held_{};
  std::shared_ptr<SpareVoiceList<V>> spares_;
  double sample_rate_ = 0;
  std::uint64_t seed_ = 0;
  double level_ = 1;
  std::uint64_t age_counter_ = 0;
  double ramp_ = 1;
  double ramp_up_step_ = 1;
  double ramp_down_step_ = 1;
  std::uint64_t silent_samples_ = 0;
  std::uint64_t settings_version_ = 0;
  float pitch_bend_ = 0;
  float mod_wheel_ = 0;
  float voice_meter_ = 0;
  bool stopping_ = false;
  bool rebuild_voices_requested_ = false;
  bool rebuild_pool_requested_ = false;
  PreampKind preamp_type_ = PreampKind::Behavioural;
  std::optional<double> forced_drift_;
  std::shared_ptr<PoolControl<V>> pool_control_;
  std::unique_ptr<VoicePool<V>> pool_;
  std::uint32_t pool_workers_ = 0;
  std::optional<std::chrono::nanoseconds> pool_period_;
  std::uint64_t pool_generation_ = 0;
  PoolRequest pool_request_ = PoolRequest::none;
};

extern template class BasicVoiceEngine<Voice>;
using VoiceEngine = BasicVoiceEngine<Voice>;

}  // namespace korvel
