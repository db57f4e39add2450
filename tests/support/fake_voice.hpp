// A cheap, deterministic stand-in for the circuit voice, for driving the
// voice engine in tests: it keeps a key list like the circuit voice, outputs
// a level that follows its gate (0.1 while a key is held, halving every
// sample after the last release), logs its key events with the sample they
// came at, counts the samples rendered off the audio thread, and has knobs
// for a non-finite output, for slow renders and for a per-sample hook.
// Nothing in it allocates after construction.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/voice/common/voice_settings.hpp"
#include "korvel-core/voice/preamp/preamp.hpp"
#include "platform/lock.hpp"

namespace korvel::test {

struct FakeNoise {
  std::uint64_t noise_rng_state = 0;
  bool has_spare = true;
};

struct FakeKeyEvent {
  std::uint64_t sample;  // the voice's sample count when the event came
  std::uint32_t note;
  bool on;
};

class FakeVoice {
 public:
  static constexpr double kHeldLevel = 0.1;
  static inline std::atomic<std::uint64_t> built{0};  // voices built, process-wide
  static inline std::atomic<std::int64_t> build_delay_ns{0};

  explicit FakeVoice(double rate) : rate_(rate) { ++built; }

  void key_event(std::uint32_t note, bool on) noexcept {
    if (note > 127) return;
    if (log_count < log.size()) log[log_count++] = {samples, note, on};
    if (down[note] != on) held_count += on ? 1 : -1;
    down[note] = on;
  }

  double process(const VoiceInput& in) noexcept {
    last_input = in;
    ++samples;
    if (!platform::on_audio_thread()) ++worker_samples;
    if (on_process) on_process(*this);
    ++input_counts[saturating_index(in.external_input, input_counts.size())];
    if (spin_ns_per_sample > 0 && !(spin_off_audio_thread_only && platform::on_audio_thread())) {
      const auto end =
          std::chrono::steady_clock::now() + std::chrono::nanoseconds(spin_ns_per_sample);
      while (std::chrono::steady_clock::now() < end) {
      }
    }
    if (nan_from && samples > *nan_from) return std::numeric_limits<double>::quiet_NaN();
    level = held_count > 0 ? kHeldLevel : level * 0.5;
    meter = std::fmax(meter, level * 3);
    return level;
  }

  double sample_rate() const { return rate_; }
  double& meter_peak() { return meter; }
  FakeNoise& noise() { return noise_; }

  // Fields the engine writes, as the circuit voice has them.
  VoiceSettings settings{};
  std::optional<double> super_saw;
  double pitch_offset_1 = 0, pitch_offset_2 = 0, pitch_offset_3 = 0;
  double feedback = 0;
  bool ring = false;
  PreampKind preamp_kind = PreampKind::Circuit;

  // Knobs: NaN output after this many samples; a busy wait per sample.
  std::optional<std::uint64_t> nan_from;
  std::int64_t spin_ns_per_sample = 0;
  bool spin_off_audio_thread_only = false;  // slow only where a worker renders it
  // Called at the start of every sample, on the rendering thread.
  void (*on_process)(FakeVoice&) = nullptr;

  // What the voice saw.
  std::array<bool, 128> down{};
  int held_count = 0;
  std::array<FakeKeyEvent, 256> log{};
  std::size_t log_count = 0;
  std::uint64_t samples = 0;
  std::uint64_t worker_samples = 0;  // rendered outside an AudioThreadScope
  VoiceInput last_input{};
  std::array<std::uint32_t, 1024> input_counts{};  // samples by external input value
  double level = 0;
  double meter = 0;

 private:
  double rate_;
  FakeNoise noise_;
};

inline std::unique_ptr<FakeVoice> build_engine_voice(std::type_identity<FakeVoice>, double rate) {
  if (const auto ns = FakeVoice::build_delay_ns.load(); ns > 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
    while (std::chrono::steady_clock::now() < end) {
    }
  }
  return std::make_unique<FakeVoice>(rate);
}

}  // namespace korvel::test
