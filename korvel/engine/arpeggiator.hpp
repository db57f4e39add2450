// The arpeggiator: every key event of the synthesizer enters the engine
// through it. Off, it merges a key held on several MIDI channels and passes
// first presses and last releases on. On, it collects the held keys and at
// each step plays one note of the chord, spread over one to three octaves,
// up, down, up/down or at random, for a gate fraction of the step. Steps are
// counted on the sample clock at the tempo parameter or the host's tempo.
//
// Everything runs on the audio thread (construction on the main thread);
// nothing allocates. The arpeggiator reaches the engine only through note on,
// note off and all-notes-off event words (events.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "korvel/engine/events.hpp"
#include "korvel/params.hpp"

namespace korvel {

// Beats per step by the `arp_rate` index 0..5 ("1/4", "1/8", "1/8T", "1/16",
// "1/16T", "1/32").
inline constexpr std::array<double, 6> kArpRateBeats = {1.0,       1.0 / 2.0, 1.0 / 3.0,
                                                        1.0 / 4.0, 1.0 / 6.0, 1.0 / 8.0};
// The random direction's xorshift32 seed ("Kor" "v").
inline constexpr std::uint32_t kArpRandomSeed = 0x4B6F7276;

// Where the arpeggiator sends its engine events: any object with
// handle_event(EngineEvent) (the voice engine, a test's spy). A non-owning
// reference; build it at the call.
class EngineEventSink {
 public:
  template <class Engine>
  requires requires(Engine& engine, EngineEvent event) { engine.handle_event(event); }
  EngineEventSink(Engine& engine) noexcept  // NOLINT: implicit by design
      : target_(&engine), send_([](void* target, EngineEvent event) noexcept {
          static_cast<Engine*>(target)->handle_event(event);
        }) {}

  void operator()(EngineEvent event) const noexcept { send_(target_, event); }

 private:
  void* target_;
  void (*send_)(void*, EngineEvent) noexcept;
};

class Arpeggiator {
 public:
  // Directions.
  static constexpr std::uint32_t kUp = 0, kDown = 1, kUpDown = 2, kRandom = 3;

  // Off, no key, 6000 samples per step, gate 0.55. [main]
  Arpeggiator() noexcept;

  // One key event; channels from 0, 15 and above share one mask bit (the
  // editor's keys come on 15); notes of 128 and above are ignored. [audio]
  void note_input(std::uint8_t channel, std::uint8_t note, bool on,
                  EngineEventSink engine) noexcept;
  // Ends a due gate and plays a due step; at the start of every chunk.
  // [audio]
  void step(EngineEventSink engine) noexcept;
  // Reads the arpeggiator's parameters once per block, before the chunks:
  // switches, direction, octaves, the step length at `sample_rate_hz` from
  // the tempo parameter or, with host sync, a finite positive host tempo
  // (beats per minute), the gate; switching on or off restarts. [audio]
  void update_params(const SynthParams& params, double sample_rate_hz,
                     std::optional<double> host_tempo_bpm, EngineEventSink engine) noexcept;
  // Transport stop or jump, panic, CC 120 / 123, plug-in reset: no key held
  // or active, the sounding note released, the count and countdowns back to
  // the start. Switches, direction, octaves, step, gate and the random
  // state stay. [audio]
  void reset(EngineEventSink engine) noexcept;

  // Whether the countdowns run: on, with at least one active key. [audio]
  bool counting() const noexcept;
  // Counts `samples` rendered samples off both countdowns while counting.
  // [audio]
  void advance(std::size_t samples) noexcept;
  // Samples until process must end its chunk for the next step or gate end:
  // the ceiling of the nearer countdown (a NaN one ignored), at least 1, so
  // a countdown already due gives 1. None while not counting or with nothing
  // pending. [audio]
  std::optional<std::uint64_t> samples_until_due() const noexcept;

  // ---- State (read by process and tests; changed only by the calls above) --
  std::array<bool, 128> active{};                  // keys taking part in the arpeggio
  std::array<std::uint16_t, 128> channel_masks{};  // bit min(channel, 15) per held key
  std::uint32_t direction = kUp;
  std::uint32_t octaves = 1;          // 1..3
  double step_length = 6000.0;        // samples per step, at least 1
  double gate = 0.55;                 // fraction of a step a note sounds
  std::uint64_t step_counter = 0;     // steps since the last restart
  double samples_to_next_step = 0.0;  // a step is due at 0 or less (or NaN)
  double samples_to_gate_end;         // +infinity: no release pending
  std::uint32_t rng_state = kArpRandomSeed;
  std::optional<std::uint8_t> sounding_note;  // held on in the engine by the arpeggiator
  bool on = false;
  bool latch = false;

 private:
  bool any_active() const noexcept;
  bool any_held() const noexcept;
  void release_sounding(EngineEventSink engine) noexcept;
  void stop_countdowns() noexcept;
};

}  // namespace korvel
