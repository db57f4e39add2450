// Part of the voice module: the records that cross a voice's boundary and the
// two small helpers that the voice blocks and the synth engine share.
//
// The voice blocks (keyboard, preamplifier, ...) include this header alone;
// voice.hpp (the Voice and its tick) includes it too. The records are plain
// values with one owner: the engine replaces a voice's VoiceSettings between
// samples and builds a VoiceInput for every sample; the blocks that read a
// field decide what it does. Pot positions are 0..1 and every reader clamps
// them itself (max with 0, then min with 1).
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/quality.hpp"

namespace korvel {

// One oscillator's panel settings.
struct OscillatorChannel {
  double level = 0;  // mixer level pot (25 kOhm)
  double tune = 0;   // tune pot, 0.5 is the centre (oscillators 2 and 3 only)
  // 0 triangle, 1 shark, 2 reverse sawtooth, 3 sawtooth, 4 square,
  // 5 pulse 25 % (offset -1.5), 6 pulse 10 % (offset -2.5).
  std::uint8_t waveform = 0;
  std::uint8_t range = 0;  // 0..5, index into the range octaves; 0 the low range
  bool on = false;         // mixer switch

  bool operator==(const OscillatorChannel&) const = default;
};

// The complete panel state of a voice; the doubles first, then the channels,
// then the switches.
struct VoiceSettings {
  double cutoff = 0;          // 5 kOhm pot between -10 V and +10 V
  double emphasis = 0;        // 50 kOhm reverse audio taper
  double contour_amount = 0;  // filter contour into the cutoff (5 kOhm)
  double filter_attack = 0;   // contour time pots, 1 MOhm audio taper
  double filter_decay = 0;
  double filter_sustain = 0;  // sustain level
  double loudness_attack = 0;
  double loudness_decay = 0;
  double loudness_sustain = 0;
  double glide = 0;        // 5 MOhm audio taper
  double noise_level = 0;  // mixer noise pot (25 kOhm)
  double mod_mix = 0;      // oscillator 3 (0) .. noise (1) into the modulation bus
  double pitch_bend = 0;   // -1..1: 6.12 V + 2 V x bend into the 150 kOhm inputs
  double mod_depth = 0;
  double overload_drive = 0;                    // preamplifier drive pot, audio taper
  double master_tune = 0;                       // -1..1: adds 250/101 V x value to the tune voltage
  std::array<OscillatorChannel, 3> channels{};  // oscillators 1, 2, 3 (3 is the LFO)
  Quality quality = Quality::Precise;
  bool osc3_keyboard = false;      // oscillator 3 follows the keyboard
  bool filter_keyboard_1 = false;  // keyboard into the cutoff through 300 kOhm
  bool filter_keyboard_2 = false;  // keyboard into the cutoff through 150 kOhm
  bool glide_on = false;
  bool release_on = false;  // release time follows decay
  bool noise_on = false;
  bool noise_color = false;  // false white, true pink
  bool osc_mod = false;      // modulation bus into the oscillators
  bool filter_mod = false;   // modulation bus into the cutoff
  bool overload_on = false;  // preamplifier output into the mixer
  bool a440_on = false;      // reference tone

  bool operator==(const VoiceSettings&) const = default;
};

// Pitch CV in volts on the oscillators' third 51.1 kOhm input when the input
// carries none.
inline constexpr double kDefaultPitchCv = 0.10659560293137914;

// What the engine hands a voice for one sample; built afresh for every sample.
struct VoiceInput {
  std::optional<double> super_saw;   // detune 0..1; the voice's own value wins
  std::optional<double> pitch_cv;    // volts; absent means kDefaultPitchCv
  std::optional<double> filter_cv;   // volts into the cutoff through 100 kOhm
  std::optional<double> vca_source;  // volts forced onto the VCA's control source
  double external_input = 0;         // preamplifier input (x 5 V); feedback is added
  double pitch_offset_1 = 0;         // cents, oscillators 1, 2, 3
  double pitch_offset_2 = 0;
  double pitch_offset_3 = 0;
  double filter_offset = 0;  // nonzero: 0.98 x offset joins filter_cv
  bool ring = false;         // ring modulation of oscillator 2 by oscillator 1
  bool retrigger = false;    // contour retrigger; counts as a note start
};

// What the key list passes to the keyboard circuit every sample. A key is a
// MIDI note number minus 41; keys 0..43 are the keyboard's 44 keys.
struct KeyAssignment {
  bool key_down = false;     // a key is held or still releasing
  std::int64_t lowest = 0;   // 0..43, meaningful only while key_down
  std::int64_t highest = 0;  // 0..43, meaningful only while key_down
  std::int32_t offset = 0;   // whole-key offset for keys outside 0..43
  bool gate = false;         // some key is held (releasing keys do not count)
  bool retrigger = false;    // the input's retrigger of this sample

  bool operator==(const KeyAssignment&) const = default;
};

// Voices are copied and swapped as whole values; none of the records may own
// heap storage.
static_assert(std::is_trivially_copyable_v<VoiceSettings>);
static_assert(std::is_trivially_copyable_v<VoiceInput>);
static_assert(std::is_trivially_copyable_v<KeyAssignment>);

// Audio-taper pot law (81^x - 1) / 80 with x clamped to 0..1: 0 -> 0,
// 0.5 -> 0.1, 1 -> 1; a NaN position reads as 0. [any]
inline double pot_taper(double x) {
  return (std::pow(81.0, clamp01(x)) - 1) / 80;
}

// The processor and scheduler operations a SpinWait uses.
struct SystemSpinOps {
  static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  static void pause();      // one processor pause hint
  static void yield_now();  // gives up the rest of the thread's time slice
};

// One step of a busy wait: pauses the processor, and once about 20 us have
// passed yields the thread instead. The clock is read only on every 64th step.
// A value owned by the waiting thread. `Ops` exists so tests can watch the
// steps; the program uses SystemSpinOps.
template <class Ops = SystemSpinOps>
class BasicSpinWait {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kSpinBeforeYield{20000};

  BasicSpinWait() = default;
  explicit BasicSpinWait(Ops ops) : ops_(ops) {}

  // [audio]
  void spin() {
    ++count_;  // wraps
    if (count_ % 64 == 0) {
      const Clock::time_point now = ops_.now();
      if (!start_) start_ = now;
      if (now - *start_ >= kSpinBeforeYield) {
        ops_.yield_now();
        return;
      }
    }
    ops_.pause();
  }

  std::uint32_t count() const { return count_; }

 private:
  [[no_unique_address]] Ops ops_{};
  std::optional<Clock::time_point> start_;
  std::uint32_t count_ = 0;
};

using SpinWait = BasicSpinWait<>;

}  // namespace korvel
