// The stereo effects chain between the summed voices and the master gain: six
// slots in the order that `fx_order` names, the effects parameters the slots
// read from `current()` gliding toward the block's snapshot with a 20 ms
// one-pole (the others taken at once), slots skipped and cleared
// while switched off, an 8 ms crossfade through the dry signal when the order
// changes, an output guard, and a 5 ms fade that ends in clearing every tail.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "korvel/fx/chorus.hpp"
#include "korvel/fx/eq.hpp"
#include "korvel/fx/inflator.hpp"
#include "korvel/fx/phaser.hpp"
#include "korvel/fx/reverb.hpp"
#include "korvel/fx/settings.hpp"
#include "korvel/fx/stereo_delay.hpp"
#include "korvel/params.hpp"

namespace korvel {

class FxChain {
 public:
  // At 48 kHz with every line at 4 cells and a snapshot of zeros; each chain
  // in the process gets its own drift seed. [main]
  FxChain();

  // Sizes and clears every line for `sample_rate` (Hz) and jumps to the
  // parameters without a glide. Allocates. [main]
  void prepare(double sample_rate, const SynthParams& params);
  // The same from a snapshot and the value of the `tempo` parameter. [main]
  void prepare(double sample_rate, const FxSettings& snapshot, double tempo_parameter);

  // Takes the block's snapshot; the host tempo is used when it is finite and
  // above 0, else the `tempo` parameter. [audio]
  void update_params(const SynthParams& params, std::optional<double> host_tempo) noexcept;
  // The same from a snapshot already taken. A non-finite entry (or tempo) is
  // refused and the last good value kept, so no glide ever turns NaN. [audio]
  void update(const FxSettings& snapshot, double tempo_parameter,
              std::optional<double> host_tempo) noexcept;

  // One stereo sample through the chain; a non-finite input channel enters
  // as 0. [audio]
  StereoFloat process(StereoFloat in) noexcept;
  // A block in place, with the bits of process on each sample; whether the
  // chain passes the dry signal alone is decided once for the block. [audio]
  void process(std::span<float> left, std::span<float> right) noexcept;

  // Clears one kind's state and its active flag. [main] [audio]
  void reset_slot(FxKind kind);
  // Clears every slot, ends any fade and puts the requested order in force.
  // [main] [audio]
  void reset();
  // Fades the output out over 5 ms (trunc(0.005 x rate) samples), then clears
  // every tail. [audio]
  void start_panic_fade(double sample_rate) noexcept;

  // [audio] (and tests)
  const FxOrder& order() const { return order_; }
  std::uint64_t panic_counter() const { return panic_counter_; }
  double tempo_bpm() const { return tempo_bpm_; }
  const FxSettings& target() const { return target_; }
  const FxSettings& current() const { return current_; }
  bool active(FxKind kind) const { return active_[static_cast<std::size_t>(kind)]; }

 private:
  explicit FxChain(std::uint64_t drift_seed);
  void accept(const FxSettings& snapshot) noexcept;
  void take_tempo(double tempo_parameter, std::optional<double> host_tempo) noexcept;
  void glide() noexcept;
  // Every effect off and cleared, the delay faded out, nothing gliding or
  // fading: the chain gives the dry signal alone. Nothing that process does
  // in this state changes it. [audio]
  bool dry_only() noexcept {
    return !gliding_ && slots_off_ && fade_gain_ == 1.0 && !order_changed_ && panic_counter_ == 0 &&
           !any_active() && delay_.bypassed();
  }
  // The dry signal as the whole chain gives it: guarded, each zero positive.
  // [audio]
  StereoFloat dry_output(StereoFloat in) const noexcept;
  // Hands the moved settings to the slots: their gains and the effects'
  // controls. [audio]
  void take_settings() noexcept;
  // process with the slots, the glide, the order fade and the panic fade.
  // [audio]
  StereoFloat process_slots_and_fades(StereoFloat in) noexcept;
  bool any_active() const noexcept {
    static_assert(sizeof(bool) == 1 && kFxKindCount <= 8);
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, active_.data(), kFxKindCount);
    return bytes != 0;
  }

  StereoDelay delay_;
  Chorus chorus_;
  Reverb reverb_;
  Inflator inflator_;
  Phaser phaser_;
  TiltEq eq_;
  double sample_rate_ = 48000.0;
  FxSettings target_{};
  FxSettings current_{};
  FxSettings accepted_snapshot_{};  // the snapshot accept took last, as given
  bool accepted_ = false;
  double smoothing_ = 0.001;  // per-sample glide coefficient
  // The order fade's step per sample over 8 ms and the residue that counts as
  // arrived; the panic fade's length, samples (not truncated).
  double order_fade_step_ = 1.0 / (0.008 * 48000.0);
  double order_fade_residue_ = order_fade_step_ * 1e-6;
  double panic_fade_samples_ = 0.005 * 48000.0;
  FxOrder order_ = decode_fx_order(0);
  FxOrder requested_order_ = decode_fx_order(0);
  std::uint64_t last_fx_order_ = 0;
  double fade_gain_ = 1.0;  // wet share during an order change
  std::uint64_t panic_counter_ = 0;
  double tempo_bpm_ = 120.0;
  std::array<bool, kFxKindCount> active_{};
  // Each kind's on x mix from current_, taken whenever current_ changes.
  std::array<double, kFxKindCount> slot_gain_{};
  bool slots_off_ = false;  // every slot's gain but the delay's below audibility
  bool order_changed_ = false;
  bool gliding_ = false;  // some entry of current_ has not reached target_
};

}  // namespace korvel
