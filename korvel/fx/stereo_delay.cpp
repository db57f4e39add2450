/*
 * Does the delay's set-up and once-per-block work, while process does the work for each sample.
 * prepare must come first: it sizes the lines and sets the rate and ramp length that update_params
 * uses. update_params turns settings into ramp targets, filter coefficients and echo times, and
 * process moves the ramps and the tap crossfade towards them. A time change that arrives during a
 * crossfade waits in pending_times_ until process can start it.
 */
#include "korvel/fx/stereo_delay.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "korvel-core/base/numeric.hpp"

namespace korvel {
namespace {

// Tempo divisions in beats (quarter notes), by division index.
constexpr double kDivisionBeats[11] = {2, 1, 0.75, 0.5, 0.375, 0.25, 1.0 / 3.0, 0.125, 1.5, 4, 8};

double channel_time_s(double sync_on, double division, double seconds, double beat_s) {
  if (sync_on > 0.5) return beat_s * kDivisionBeats[saturating_index(division, 11)];
  return seconds;
}

std::size_t cells_for(double seconds, double sample_rate, double stretch) {
  return saturating_cast<std::size_t>(seconds * sample_rate * stretch) + 1;
}

}  // namespace

// At 120 bpm a beat lasts 0.5 s, so division 3 (0.5 beats) gives 0.25 s, or 12000 samples at 48000
// Hz. At 40 bpm division 10 asks for 12 s and is held to 8, the time the echo lines are sized for.
Stereo delay_times(const FxSettings& s, double sample_rate, double tempo_bpm) noexcept {
  const double beat_s = 60.0 / std::max(tempo_bpm, 1.0);
  const bool link = s[kFxDelayLink] > 0.5;
  const double sync = s[kFxDelaySync];
  const double left = channel_time_s(sync, s[kFxDelayDivL], s[kFxDelayTimeL], beat_s);
  const double right =
      link ? left : channel_time_s(sync, s[kFxDelayDivR], s[kFxDelayTimeR], beat_s);
  return Stereo{clamp_nan(left, 0.01, 8.0) * sample_rate,
                clamp_nan(right, 0.01, 8.0) * sample_rate};
}

void StereoDelay::prepare(double sample_rate, const FxSettings& s, double tempo_bpm) {
  sample_rate_ = sample_rate;
  ramp_length_ = saturating_cast<std::size_t>(std::round(0.02 * sample_rate));
  // Echo lines hold 8 s at no less than 8000 Hz; the diffusion lines' length is
  // their delay, so they follow the true rate (at least 4 cells).
  const double line_rate = std::max(sample_rate, kMinLineRate);
  const std::size_t echo_cells = saturating_cast<std::size_t>(8.0 * line_rate) + 4;
  echo_lines_ = LineBank<2>(echo_cells);
  diffusion_lines_[0] = DelayLine(cells_for(0.0037, sample_rate, 1.0));
  diffusion_lines_[1] = DelayLine(cells_for(0.0071, sample_rate, 1.0));
  // The right channel's lines are 1.17 times as long, so its diffusion repeats at other times than
  // the left's.
  diffusion_lines_[2] = DelayLine(cells_for(0.0037, sample_rate, 1.17));
  diffusion_lines_[3] = DelayLine(cells_for(0.0071, sample_rate, 1.17));
  // Per-sample decay factors: after 5 ms of attack, 240 samples at 48000 Hz, about 37 % of the gap
  // to a steady peak is left.
  duck_attack_ = std::exp(-1.0 / (0.005 * sample_rate));
  duck_release_ = std::exp(-1.0 / (0.18 * sample_rate));

  // Starting at zero makes the final update_params call glide the level up if the delay is on.
  mix_ramp_.jump(0.0);
  feedback_ramp_.jump(s[kFxDelayFeedback]);
  width_ramp_.jump(s[kFxDelayWidth]);
  duck_ramp_.jump(s[kFxDelayDuck]);
  drive_ramp_.jump(s[kFxDelayDrive]);
  mod_depth_ramp_.jump(s[kFxDelayModDepth]);
  wow_ramp_.jump(s[kFxDelayWow]);
  diffusion_ramp_.jump(s[kFxDelayDiffusion]);
  mod_rate_ramp_.jump(s[kFxDelayModRate]);

  old_times_ = new_times_ = delay_times(s, sample_rate, tempo_bpm);
  time_fade_.jump(1.0);
  pending_change_ = false;
  clear();
  update_params(s, tempo_bpm);
}

void StereoDelay::clear() noexcept {
  echo_lines_.clear();
  for (DelayLine& line : diffusion_lines_) line.clear();
  filter_states_ = {};
  mod_phase_ = wow_phase_ = flutter_phase_ = 0.0;
  duck_envelope_ = 0.0;
  needs_clear_ = false;
}

void StereoDelay::update_params(const FxSettings& s, double tempo_bpm) noexcept {
  const std::size_t n = std::max<std::size_t>(ramp_length_, 1);
  on_ = s[kFxDelayOn] > 0.5;
  ping_ = s[kFxDelayPing] > 0.5;
  const auto glide = [this, n](Ramp& ramp, double wanted) {
    // Compared with the target, not the value, so an unchanged setting doesn't restart a running
    // glide each block.
    if (wanted != ramp.target) {
      ramp.set_target(wanted, n);
      ramping_ = true;
    }
  };
  glide(mix_ramp_, on_ ? s[kFxDelayMix] : 0.0);
  glide(feedback_ramp_, clamp_nan(s[kFxDelayFeedback], 0.0, 0.92));
  glide(width_ramp_, s[kFxDelayWidth]);
  glide(duck_ramp_, s[kFxDelayDuck]);
  glide(drive_ramp_, s[kFxDelayDrive]);
  glide(mod_depth_ramp_, s[kFxDelayModDepth]);
  glide(wow_ramp_, s[kFxDelayWow]);
  glide(diffusion_ramp_, s[kFxDelayDiffusion]);
  glide(mod_rate_ramp_, clamp_nan(s[kFxDelayModRate], 0.05, 8.0));

  const double h = 0.45 * sample_rate_;
  const double low = clamp_nan(s[kFxDelayLow], 0.0, h);
  const double high = clamp_nan(s[kFxDelayHigh], 1.0, h);
  low_coefficient_ = one_pole_coefficient(low, sample_rate_);
  high_coefficient_ = one_pole_coefficient(high, sample_rate_);

  const Stereo times = delay_times(s, sample_rate_, tempo_bpm);
  const bool differs = std::fabs(times.left - new_times_.left) > 0.01 ||
                       std::fabs(times.right - new_times_.right) > 0.01;
  if (!differs) {
    // The settings came back to the times already in use or being faded to, so a waiting change is
    // dropped.
    pending_change_ = false;
  } else if (time_fade_.idle()) {
    old_times_ = new_times_;
    new_times_ = times;
    time_fade_.value = 0.0;
    time_fade_.set_target(1.0, n);
  } else {
    // Only the latest request is kept; swapping the taps in mid-fade would make the output jump.
    pending_times_ = times;
    pending_change_ = true;
  }
}

}  // namespace korvel
