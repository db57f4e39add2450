#include "korvel/fx/stereo_delay.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "korvel-core/circuit/dispatch.hpp"
#include "korvel-core/circuit/numeric.hpp"
#include "korvel/fx/fast_trig.hpp"

// The four-lane taps below stay inside StereoDelay::process (inlined into its
// two compiled forms), so the note that 32-byte vectors pass differently
// without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvel {
namespace {

using FourLanes = double __attribute__((vector_size(32)));

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Tempo divisions in beats (quarter notes), by division index.
constexpr double kDivisionBeats[11] = {2, 1, 0.75, 0.5, 0.375, 0.25, 1.0 / 3.0, 0.125, 1.5, 4, 8};

double channel_time_s(double sync_on, double division, double seconds, double beat_s) {
  if (sync_on > 0.5) return beat_s * kDivisionBeats[saturating_index(division, 11)];
  return seconds;
}

std::size_t cells_for(double seconds, double sample_rate, double stretch) {
  return saturating_cast<std::size_t>(seconds * sample_rate * stretch) + 1;
}

// Keeps a phase in 0..2 pi.
double wrap_phase(double phase) {
  if (phase >= kTwoPi) phase = std::fmod(phase, kTwoPi);
  return phase < 0.0 ? phase + kTwoPi : phase;
}

}  // namespace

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
  diffusion_lines_[2] = DelayLine(cells_for(0.0037, sample_rate, 1.17));
  diffusion_lines_[3] = DelayLine(cells_for(0.0071, sample_rate, 1.17));
  duck_attack_ = std::exp(-1.0 / (0.005 * sample_rate));
  duck_release_ = std::exp(-1.0 / (0.18 * sample_rate));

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
    pending_change_ = false;
  } else if (time_fade_.idle()) {
    old_times_ = new_times_;
    new_times_ = times;
    time_fade_.value = 0.0;
    time_fade_.set_target(1.0, n);
  } else {
    pending_times_ = times;
    pending_change_ = true;
  }
}

KORVEL_HOT Stereo StereoDelay::process(Stereo in, double input_gain) noexcept {
  if (mix_ramp_.idle() && !on_) {
    needs_clear_ = true;
    return in;
  }
  if (needs_clear_) clear();

  if (!time_fade_.idle()) {
    time_fade_.advance();
  } else if (pending_change_) {
    pending_change_ = false;
    old_times_ = new_times_;
    new_times_ = pending_times_;
    time_fade_.value = 0.0;
    time_fade_.set_target(1.0, std::max<std::size_t>(ramp_length_, 1));
    time_fade_.advance();
  }
  const double a = time_fade_.value;

  if (ramping_) {
    ramping_ = false;
    for (Ramp* r : {&mix_ramp_, &feedback_ramp_, &width_ramp_, &duck_ramp_, &drive_ramp_,
                    &mod_depth_ramp_, &wow_ramp_, &diffusion_ramp_, &mod_rate_ramp_}) {
      r->advance();
      ramping_ = ramping_ || !r->idle();
    }
  }
  const double mix = mix_ramp_.value;
  const double feedback = feedback_ramp_.value;
  const double width = width_ramp_.value;
  const double duck = duck_ramp_.value;
  const double drive = drive_ramp_.value;
  const double mod_depth = mod_depth_ramp_.value;  // ms
  const double wow = wow_ramp_.value;
  const double diffusion = diffusion_ramp_.value;
  const double mod_rate = mod_rate_ramp_.value;  // Hz

  const double peak = std::max(std::fabs(in.left), std::fabs(in.right));
  duck_envelope_ =
      peak + (duck_envelope_ - peak) * (peak > duck_envelope_ ? duck_attack_ : duck_release_);

  // Read-position modulation in samples; the right channel's LFOs run ahead by
  // pi/2, 0.4 and 0.7 rad. The wow pair swings up to 2.18 ms. Without depth
  // and wow it is 0 and adds nothing to the times.
  StereoLanes old_t = {old_times_.left, old_times_.right};
  StereoLanes new_t = {new_times_.left, new_times_.right};
  if (mod_depth != 0.0 || wow != 0.0) {
    const double ms = sample_rate_ / 1000.0;
    const StereoLanes mod =
        (mod_depth * fast_sin(mod_phase_ + StereoLanes{0.0, std::numbers::pi / 2.0}) +
         wow * (2.0 * fast_sin(wow_phase_ + StereoLanes{0.0, 0.4}) +
                0.18 * fast_sin(flutter_phase_ + StereoLanes{0.0, 0.7}))) *
        ms;
    old_t += mod;
    new_t += mod;
  }
  // While no time change is fading, only the new taps sound.
  StereoLanes raw;
  if (a == 1.0) {
    raw = echo_lines_.read(new_t);
  } else {
    const FourLanes taps = echo_lines_.read(FourLanes{old_t[0], old_t[1], new_t[0], new_t[1]});
    raw = (1.0 - a) * StereoLanes{taps[0], taps[1]} + a * StereoLanes{taps[2], taps[3]};
  }
  double echo[2];
  for (std::size_t c = 0; c < 2; ++c)
    echo[c] = filter_states_[c].process(raw[c], low_coefficient_, high_coefficient_);

  const double k = 1.0 + 24.0 * drive;
  const auto shape = [drive, k](double v) { return drive > 0.0 ? std::tanh(k * v) / k : v; };
  const double duck_gain = 1.0 / (1.0 + 16.0 * duck * duck_envelope_);
  StereoLanes feed;
  if (ping_) {
    feed[0] = (in.left + in.right) / 2.0 * input_gain +
              feedback * shape(width * echo[1] + (1.0 - width) * echo[0]);
    feed[1] = feedback * shape(width * echo[0] + (1.0 - width) * echo[1]);
  } else {
    feed[0] = in.left * input_gain + feedback * shape(echo[0]);
    feed[1] = in.right * input_gain + feedback * shape(echo[1]);
  }
  echo_lines_.write(feed);
  // Two all-pass stages per channel, then the mix.
  const double dry[2] = {in.left, in.right};
  double outputs[2];
  for (std::size_t c = 0; c < 2; ++c) {
    DelayLine& first = diffusion_lines_[2 * c];
    DelayLine& second = diffusion_lines_[2 * c + 1];
    const double e = echo[c];
    const double q1 = first.oldest() - 0.55 * e;
    first.write(e + 0.55 * q1);
    const double q2 = second.oldest() - 0.55 * q1;
    second.write(q1 + 0.55 * q2);
    outputs[c] = dry[c] + mix * duck_gain * (e + diffusion * (q2 - e));
  }

  mod_phase_ = wrap_phase(mod_phase_ + kTwoPi * mod_rate / sample_rate_);
  wow_phase_ = wrap_phase(wow_phase_ + kTwoPi * 0.37 / sample_rate_);
  flutter_phase_ = wrap_phase(flutter_phase_ + kTwoPi * 7.13 / sample_rate_);
  return Stereo{outputs[0], outputs[1]};
}

}  // namespace korvel
