#include "korvel/fx/chain.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/numeric.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/base/text.hpp"

// The effects' four-lane steps are inlined into the two compiled forms of
// FxChain::process, so the note that 32-byte vectors pass differently without
// AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvel {
namespace {

// Every chain in the process draws a different EQ drift seed.
std::atomic<std::uint64_t> fx_drift_seed_counter{0x9134125A38E1ULL};

std::uint64_t next_drift_seed() {
  return fx_drift_seed_counter.fetch_add(0x791934AFULL, std::memory_order_relaxed);
}

std::size_t tempo_param_index() {
  static const std::size_t index = [] {
    const auto i = param_index("tempo");
    if (!i) stop("parameter `tempo` missing");
    return *i;
  }();
  return index;
}

// The on and mix positions of each kind (the delay keeps its own).
struct SlotControls {
  std::size_t on;
  std::size_t mix;
};
constexpr SlotControls kSlotControls[kFxKindCount] = {
    {kFxEqOn, kFxEqMix},         {kFxInflOn, kFxInflMix},   {kFxPhaserOn, kFxPhaserMix},
    {kFxChorusOn, kFxChorusMix}, {kFxDelayOn, kFxDelayMix}, {kFxReverbOn, kFxReverbMix},
};

// The entries the slots read from the glided snapshot. The EQ and the delay ramp
// their own from the target; the inflator's clip and split switches and the
// chorus mode are read from the target; the order code is not smoothed.
constexpr std::size_t kGlided[] = {
    kFxEqOn,           kFxEqMix,      kFxInflOn,       kFxInflInput,      kFxInflAmount,
    kFxInflCurve,      kFxInflOutput, kFxInflMix,      kFxPhaserOn,       kFxPhaserRate,
    kFxPhaserDepth,    kFxPhaserFreq, kFxPhaserStages, kFxPhaserFeedback, kFxPhaserSpread,
    kFxPhaserMix,      kFxChorusOn,   kFxChorusRate,   kFxChorusDepth,    kFxChorusWidth,
    kFxChorusMix,      kFxDelayOn,    kFxReverbOn,     kFxReverbSize,     kFxReverbDecay,
    kFxReverbPredelay, kFxReverbLow,  kFxReverbHigh,   kFxReverbWidth,    kFxReverbMix,
};

constexpr std::array<bool, kFxSettingCount> kIsGlided = [] {
  std::array<bool, kFxSettingCount> glided{};
  for (const std::size_t i : kGlided) glided[i] = true;
  return glided;
}();

double finite_or_zero(float x) {
  return std::isfinite(x) ? static_cast<double>(x) : 0.0;
}

// The output guard on both channels: a non-finite sample gives 0, the rest
// is held to +-32 and rounded to float.
StereoFloat guard(StereoLanes x) {
  using Mask = decltype(x < x);
  const Mask finite = ((Mask)x & 0x7FFFFFFFFFFFFFFF) <= 0x7FEFFFFFFFFFFFFF;  // |x| <= max
  const StereoLanes raised = x > -32.0 ? x : StereoLanes{} - 32.0;
  const StereoLanes held = raised < 32.0 ? raised : StereoLanes{} + 32.0;
  const StereoFloatLanes y =
      __builtin_convertvector(finite ? held : StereoLanes{}, StereoFloatLanes);
  return StereoFloat{y[0], y[1]};
}

// The chain's dry output of one channel, in place: a non-finite sample gives
// 0, the rest gets the dry sum's zero (each zero positive) and the guard's
// +-32. In floats, which every step here leaves exact, four at a time.
void dry_output_block(std::span<float> x) noexcept {
  using Floats = float __attribute__((vector_size(16)));
  using Bits = std::uint32_t __attribute__((vector_size(16)));
  constexpr std::size_t kWidth = 4;
  const std::size_t whole = x.size() / kWidth * kWidth;
  for (std::size_t i = 0; i < whole; i += kWidth) {
    Floats v;
    std::memcpy(&v, x.data() + i, sizeof v);
    const auto finite = ((Bits)v & 0x7FFFFFFFu) < 0x7F800000u;
    v = (finite ? v : Floats{}) + 0.0f;
    v = v > -32.0f ? v : Floats{} - 32.0f;
    v = v < 32.0f ? v : Floats{} + 32.0f;
    std::memcpy(x.data() + i, &v, sizeof v);
  }
  for (std::size_t i = whole; i < x.size(); ++i) {
    float v = (std::isfinite(x[i]) ? x[i] : 0.0f) + 0.0f;
    v = v > -32.0f ? v : -32.0f;
    x[i] = v < 32.0f ? v : 32.0f;
  }
}

StereoLanes lanes(Stereo x) {
  return StereoLanes{x.left, x.right};
}

Stereo stereo(StereoLanes x) {
  return Stereo{x[0], x[1]};
}

}  // namespace

FxChain::FxChain() : FxChain(next_drift_seed()) {}

FxChain::FxChain(std::uint64_t drift_seed) : eq_(drift_seed, drift_seed ^ 0x5389AD27ULL) {
  tempo_param_index();
}

void FxChain::prepare(double sample_rate, const SynthParams& params) {
  prepare(sample_rate, fx_settings_from_params(params),
          static_cast<double>(params[tempo_param_index()].value()));
}

void FxChain::prepare(double sample_rate, const FxSettings& snapshot, double tempo_parameter) {
  sample_rate_ = sample_rate;
  smoothing_ = 1.0 - std::exp(-1.0 / (0.02 * sample_rate));  // 20 ms time constant
  order_fade_step_ = 1.0 / (0.008 * sample_rate);
  order_fade_residue_ = order_fade_step_ * 1e-6;
  panic_fade_samples_ = 0.005 * sample_rate;
  chorus_.prepare(sample_rate);
  reverb_.prepare(sample_rate);
  accept(snapshot);
  current_ = target_;
  gliding_ = false;
  take_settings();
  eq_.reset(sample_rate_, eq_settings_from(target_));
  last_fx_order_ = saturating_cast<std::uint64_t>(target_[kFxOrder]);
  order_ = requested_order_ = decode_fx_order(last_fx_order_);
  update(snapshot, tempo_parameter, std::nullopt);
  delay_.prepare(sample_rate_, target_, tempo_bpm_);
  phaser_.clear();
  inflator_.clear();
  chorus_.clear();
  reverb_.clear();
  active_ = {};
  panic_counter_ = 0;
  fade_gain_ = 1.0;
  order_changed_ = false;
}

void FxChain::accept(const FxSettings& snapshot) noexcept {
  // The snapshot last taken again, nothing gliding: every entry is where
  // taking it would put it, and the slots hold what it gives them.
  if (accepted_ && !gliding_ && std::memcmp(&snapshot, &accepted_snapshot_, sizeof snapshot) == 0)
    return;
  accepted_snapshot_ = snapshot;
  accepted_ = true;
  for (std::size_t i = 0; i < kFxSettingCount; ++i)
    if (std::isfinite(snapshot[i])) target_[i] = snapshot[i];
  current_[kFxOrder] = target_[kFxOrder];
  // Any other change runs at least one glide step, which puts every glided
  // entry that has arrived exactly on its target (a zero's sign included).
  gliding_ = current_ != target_;
  for (std::size_t i = 0; i < kFxSettingCount; ++i)
    if (!kIsGlided[i]) current_[i] = target_[i];
  take_settings();
}

void FxChain::take_settings() noexcept {
  slots_off_ = true;
  for (std::size_t k = 0; k < kFxKindCount; ++k) {
    slot_gain_[k] = current_[kSlotControls[k].on] * current_[kSlotControls[k].mix];
    if (k != static_cast<std::size_t>(FxKind::kDelay) && slot_gain_[k] >= 1e-9) slots_off_ = false;
  }
  inflator_.take(current_, target_, sample_rate_);
  phaser_.take(current_, sample_rate_);
  chorus_.take(current_, target_, sample_rate_);
  reverb_.take(current_, sample_rate_);
}

void FxChain::take_tempo(double tempo_parameter, std::optional<double> host_tempo) noexcept {
  double tempo = tempo_parameter;
  if (host_tempo && std::isfinite(*host_tempo) && *host_tempo > 0.0) tempo = *host_tempo;
  if (std::isfinite(tempo)) tempo_bpm_ = clamp_nan(tempo, 20.0, 400.0);
}

void FxChain::update_params(const SynthParams& params, std::optional<double> host_tempo) noexcept {
  update(fx_settings_from_params(params), static_cast<double>(params[tempo_param_index()].value()),
         host_tempo);
}

void FxChain::update(const FxSettings& snapshot, double tempo_parameter,
                     std::optional<double> host_tempo) noexcept {
  accept(snapshot);
  take_tempo(tempo_parameter, host_tempo);
  // Every change of the code restarts the order fade, even to the same order.
  const std::uint64_t code = saturating_cast<std::uint64_t>(target_[kFxOrder]);
  if (code != last_fx_order_) {
    last_fx_order_ = code;
    requested_order_ = decode_fx_order(code);
    order_changed_ = true;
  }
  delay_.update_params(target_, tempo_bpm_);
  eq_.update_params(eq_settings_from(target_));
}

void FxChain::glide() noexcept {
  if (!gliding_) return;
  bool moving = false;
  for (const std::size_t i : kGlided) {
    double c = current_[i];
    const double t = target_[i];
    c += (t - c) * smoothing_;
    if (std::fabs(t - c) < 1e-10) c = t;
    current_[i] = c;
    moving = moving || c != t;
  }
  gliding_ = moving;
  take_settings();
}

inline StereoFloat FxChain::dry_output(StereoFloat in) const noexcept {
  const StereoLanes dry = {finite_or_zero(in.left), finite_or_zero(in.right)};
  return guard(dry + (dry - dry) * fade_gain_);
}

StereoFloat FxChain::process(StereoFloat in) noexcept {
  if (dry_only()) return dry_output(in);
  return process_slots_and_fades(in);
}

void FxChain::process(std::span<float> left, std::span<float> right) noexcept {
  const std::size_t n = std::min(left.size(), right.size());
  if (n == 0) return;
  if (dry_only()) {
    dry_output_block(left.first(n));
    dry_output_block(right.first(n));
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const StereoFloat out = process({left[i], right[i]});
    left[i] = out.left;
    right[i] = out.right;
  }
}

KORVEL_HOT StereoFloat FxChain::process_slots_and_fades(StereoFloat in) noexcept {
  glide();
  // A non-finite input sample would stay in the effects' states for as long
  // as the instance runs and silence everything, the dry signal included: it
  // enters as 0.
  const StereoLanes dry = {finite_or_zero(in.left), finite_or_zero(in.right)};
  StereoLanes run = dry;
  // What the chorus, the reverb and the delay write into their lines fades in
  // with their on switch and with the order fade, so that a line never records
  // a step (a switch-on or an order swap) that it would replay as a click.
  for (const FxKind kind : order_) {
    if (kind == FxKind::kDelay) {
      run = lanes(delay_.process(stereo(run), fade_gain_ * current_[kFxDelayOn]));
      continue;
    }
    const std::size_t k = static_cast<std::size_t>(kind);
    const double g = slot_gain_[k];
    if (!(g >= 1e-9)) {
      if (active_[k]) reset_slot(kind);
      continue;
    }
    active_[k] = true;
    StereoLanes wet;
    switch (kind) {
      case FxKind::kEq:
        // The EQ runs on float values.
        wet = eq_.process(round_to_float(run));
        break;
      case FxKind::kInflator:
        wet = lanes(inflator_.process(stereo(run)));
        break;
      case FxKind::kPhaser:
        wet = lanes(phaser_.process(stereo(run)));
        break;
      case FxKind::kChorus:
        wet = lanes(chorus_.process(stereo(run), fade_gain_ * current_[kFxChorusOn]));
        break;
      default:
        wet = lanes(reverb_.process(stereo(run), fade_gain_ * current_[kFxReverbOn]));
        break;
    }
    run += (wet - run) * g;
  }

  // Order change: the effects fade out to the dry signal over 8 ms, the order
  // swaps at zero, and they fade back in.
  // A remainder below a millionth of a step is rounding residue of the
  // repeated steps and counts as arrived: 384 steps each way at 48 kHz.
  const double step = order_fade_step_;
  const double residue = order_fade_residue_;
  if (order_changed_) {
    fade_gain_ = fade_gain_ - step;
    if (!(fade_gain_ > residue)) {
      fade_gain_ = 0.0;
      order_ = requested_order_;
      order_changed_ = false;
    }
  } else if (fade_gain_ < 1.0) {
    fade_gain_ = fade_gain_ + step;
    if (!(fade_gain_ < 1.0 - residue)) fade_gain_ = 1.0;
  }
  const StereoLanes faded = dry + (run - dry) * fade_gain_;
  StereoFloat out = guard(faded);

  if (panic_counter_ > 0) {
    const float gain = static_cast<float>(
        std::fmin(static_cast<double>(panic_counter_) / panic_fade_samples_, 1.0));
    out.left *= gain;
    out.right *= gain;
    if (--panic_counter_ == 0) reset();
  }
  return out;
}

void FxChain::reset_slot(FxKind kind) {
  switch (kind) {
    case FxKind::kEq:
      eq_.reset(sample_rate_, eq_settings_from(target_));
      break;
    case FxKind::kInflator:
      inflator_.clear();
      break;
    case FxKind::kPhaser:
      phaser_.clear();
      break;
    case FxKind::kChorus:
      chorus_.clear();
      break;
    case FxKind::kDelay:
      delay_.clear();
      break;
    case FxKind::kReverb:
      reverb_.clear();
      break;
    default:
      stop(format("effect kind {} out of range 0..5", static_cast<unsigned>(kind)));
  }
  active_[static_cast<std::size_t>(kind)] = false;
}

void FxChain::reset() {
  for (std::size_t k = 0; k < kFxKindCount; ++k) reset_slot(static_cast<FxKind>(k));
  panic_counter_ = 0;
  fade_gain_ = 1.0;
  order_changed_ = false;
  order_ = requested_order_;
}

void FxChain::start_panic_fade(double sample_rate) noexcept {
  panic_counter_ = saturating_cast<std::uint64_t>(std::trunc(0.005 * sample_rate));
}

}  // namespace korvel
