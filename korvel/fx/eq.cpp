/*
 * Turns equaliser settings into filter coefficients and glides between them when they change.
 * update_params only records a target and a step count; process then calls ramp_step once per
 * sample until the count runs out, moving current_ toward target_ and calling design at intervals
 * to rebuild the filters from current_. The analog offsets take the same path: drift_step chooses
 * them, ramp_step glides drift_current_ toward them, and design adds them to the shelf gains.
 * reset skips the ramp and sets everything at once.
 */
#include "korvel/fx/eq.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "korvel-core/base/numeric.hpp"

namespace korvel {
namespace {

enum class Shelf { kLow, kHigh };

// Audio-EQ-cookbook shelving filter with slope given by Q.
Biquad shelf(Shelf kind, double frequency_hz, double gain_db, double q, double sample_rate) {
  // The shelf's full gain is a squared, hence 40 and not 20: 12 dB gives a = 1.995 and a gain of
  // 3.98. At 0 dB a is 1, the numerator equals the denominator and the filter passes its input
  // unchanged.
  const double a = std::pow(10.0, gain_db / 40.0);
  const double w0 = 2.0 * std::numbers::pi * frequency_hz / sample_rate;
  const double cw = std::cos(w0);
  const double two_sqrt_a_alpha = std::sqrt(a) * std::sin(w0) / q;
  double b0, b1, b2, a0, a1, a2;
  if (kind == Shelf::kLow) {
    b0 = a * ((a + 1.0) - (a - 1.0) * cw + two_sqrt_a_alpha);
    b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * cw);
    b2 = a * ((a + 1.0) - (a - 1.0) * cw - two_sqrt_a_alpha);
    a0 = (a + 1.0) + (a - 1.0) * cw + two_sqrt_a_alpha;
    a1 = -2.0 * ((a - 1.0) + (a + 1.0) * cw);
    a2 = (a + 1.0) + (a - 1.0) * cw - two_sqrt_a_alpha;
  } else {
    b0 = a * ((a + 1.0) + (a - 1.0) * cw + two_sqrt_a_alpha);
    b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * cw);
    b2 = a * ((a + 1.0) + (a - 1.0) * cw - two_sqrt_a_alpha);
    a0 = (a + 1.0) - (a - 1.0) * cw + two_sqrt_a_alpha;
    a1 = 2.0 * ((a - 1.0) - (a + 1.0) * cw);
    a2 = (a + 1.0) - (a - 1.0) * cw - two_sqrt_a_alpha;
  }
  return Biquad{a1 / a0, a2 / a0, b0 / a0, b1 / a0, b2 / a0};
}

// With w = 1/n and n counting down, repeated calls draw a straight line: 0 to 12 in three steps
// uses 1/3, 1/2 and 1, giving 4, 8 and 12.
double move(double from, double to, double w) {
  return from + (to - from) * w;
}

}  // namespace

EqSettings eq_settings_from(const FxSettings& s) {
  EqSettings e;
  e.tilt = s[kFxEqTilt];
  e.pivot = s[kFxEqPivot];
  e.bass = s[kFxEqBass];
  e.q = s[kFxEqQ];
  e.bass_q = s[kFxEqBassQ];
  e.low = s[kFxEqLow];
  e.high = s[kFxEqHigh];
  e.output = s[kFxEqOutput];
  e.analog = s[kFxEqAnalog];
  e.saturation = s[kFxEqSaturation];
  e.low_slope = saturating_index(s[kFxEqLowSlope], kCutSlopeCount);
  e.high_slope = saturating_index(s[kFxEqHighSlope], kCutSlopeCount);
  return e;
}

TiltEq::TiltEq(std::uint64_t seed_left, std::uint64_t seed_right)
    : drift_rng_{seed_left, seed_right} {
  reset(48000.0, EqSettings{});
}

void TiltEq::reset(double sample_rate, const EqSettings& settings) {
  sample_rate_ = sample_rate;
  current_ = settings;
  target_ = settings;
  ramp_remaining_ = 0;
  redesign_counter_ = 0;
  shelf_states_ = {};
  flush_countdown_ = kFlushInterval;
  low_cut_.clear_states();
  high_cut_.clear_states();
  // Offsets start at zero even when the settings have analog on; they are drawn only when
  // update_params later changes a gain.
  drift_offsets_ = {};
  drift_current_ = {};
  saturation_history_ = StereoLanes{};
  low_cut_.select(settings.low_slope);
  high_cut_.select(settings.high_slope);
  // Reads current_, drift_current_ and sample_rate_, so it has to come after they are set.
  design();
  take_amounts();
}

void TiltEq::design() noexcept {
  const double sr = sample_rate_;
  const double fp = std::min(current_.pivot, 0.45 * sr);
  const double fb = std::min(300.0, 0.45 * sr);
  for (std::size_t c = 0; c < 2; ++c) {
    const auto& drift = drift_current_[c];
    // The tilt shelves get opposite gains: a tilt of 3 dB lowers the band below the pivot by 3 and
    // raises the one above by 3. Only the drift makes the two channels differ.
    const double low_db = -current_.tilt + current_.analog * drift[0];
    const double high_db = current_.tilt + current_.analog * drift[1];
    const double bass_db = current_.bass + current_.analog * drift[2];
    const Biquad shelves[3] = {shelf(Shelf::kLow, fp, low_db, current_.q, sr),
                               shelf(Shelf::kHigh, fp, high_db, current_.q, sr),
                               shelf(Shelf::kLow, fb, bass_db, current_.bass_q, sr)};
    for (std::size_t k = 0; k < 3; ++k) {
      StereoBiquad& w = shelf_coefficients_[k];
      w.a1[c] = shelves[k].a1;
      w.a2[c] = shelves[k].a2;
      w.b0[c] = shelves[k].b0;
      w.b1[c] = shelves[k].b1;
      w.b2[c] = shelves[k].b2;
    }
  }
  low_cut_.design(current_.low, sr);
  high_cut_.design(current_.high, sr);
  output_gain_ = std::pow(10.0, current_.output / 20.0);
}

void TiltEq::take_amounts() noexcept {
  // Fades each cut in over a small range beside its bypass value, so leaving bypass does not
  // switch abruptly: low 20.5 Hz gives 0.5 and 21 Hz gives 1, while high 21950 Hz gives 0.5 and
  // 21900 Hz gives 1.
  low_amount_ = clamp_nan(current_.low - 20.0, 0.0, 1.0);
  high_amount_ = clamp_nan((22000.0 - current_.high) / 100.0, 0.0, 1.0);
}

void TiltEq::drift_step(const EqSettings& incoming) noexcept {
  // Same order as the drift indices in design: low shelf, high shelf, bass shelf.
  const double old_values[3] = {-target_.tilt, target_.tilt, target_.bass};
  const double new_values[3] = {-incoming.tilt, incoming.tilt, incoming.bass};
  const bool drawing = incoming.analog > 0.5;
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t v = 0; v < 3; ++v) {
      const double d = new_values[v] - old_values[v];
      const bool changed = new_values[v] != old_values[v];  // true when either is NaN
      if (!changed) continue;
      double& offset = drift_offsets_[c][v];
      // A gain that did not change keeps its offset. One that moved gets a new draw only if the
      // move differs from the old offset by more than 0.08 dB: from offset 0, a 3 dB move draws
      // and a 0.05 dB move resets it to 0.
      if (drawing && std::fabs(d - offset) > 0.08) {
        offset = (draw(c) - 0.5) * 0.08;  // -0.04..0.04 dB
      } else {
        offset = 0.0;
      }
    }
  }
}

void TiltEq::update_params(const EqSettings& settings) noexcept {
  if (settings == target_) return;
  // Compares the incoming gains with target_, so it must run before target_ is overwritten.
  drift_step(settings);
  target_ = settings;
  // 960 steps at 48 kHz. The minimum of 1 ensures that a change is applied even at tiny rates; a
  // change during a ramp restarts the full count from the values reached.
  ramp_remaining_ = saturating_cast<std::size_t>(std::max(0.02 * sample_rate_, 1.0));
}

double TiltEq::saturation_curve(double u, double h) const noexcept {
  const double s = current_.saturation;
  const double k = 1.0 + 5.0 * s;
  const double d = u - h;
  // The quotient is the mean over the step of the correction tanh(k v) / k - v. For nearly equal u
  // and h it would divide a difference lost in rounding by almost 0, so the midpoint value stands
  // in.
  if (std::fabs(d) > (std::fabs(h) + std::fabs(u) + 1.0) * 1e-5) {
    // ln(cosh(k v)) / k^2 - v^2 / 2, written to stay finite for large |k v|.
    const auto g = [k](double v) {
      const double kv = std::fabs(k * v);
      return (kv + std::log1p(std::exp(-2.0 * kv)) - std::numbers::ln2) / (k * k) - v * v / 2.0;
    };
    return u + s * (g(u) - g(h)) / d;
  }
  const double m = (u + h) / 2.0;
  return u + s * (std::tanh(k * m) / k - m);
}

void TiltEq::ramp_step() noexcept {
  // Needs ramp_remaining_ above 0, which process checks. The last step has w = 1 and lands on the
  // target.
  const double w = 1.0 / static_cast<double>(ramp_remaining_);
  current_.tilt = move(current_.tilt, target_.tilt, w);
  current_.pivot = move(current_.pivot, target_.pivot, w);
  current_.bass = move(current_.bass, target_.bass, w);
  current_.q = move(current_.q, target_.q, w);
  current_.bass_q = move(current_.bass_q, target_.bass_q, w);
  current_.low = move(current_.low, target_.low, w);
  current_.high = move(current_.high, target_.high, w);
  take_amounts();
  current_.output = move(current_.output, target_.output, w);
  current_.analog = move(current_.analog, target_.analog, w);
  current_.saturation = move(current_.saturation, target_.saturation, w);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t v = 0; v < 3; ++v)
      drift_current_[c][v] = move(drift_current_[c][v], drift_offsets_[c][v], w);
  low_cut_.ramp_weights(target_.low_slope, w);
  high_cut_.ramp_weights(target_.high_slope, w);
  --ramp_remaining_;
  // Coefficients and output gain are rebuilt on every 8th sample to spare the trigonometry, while
  // cut amounts, slope weights and saturation move on each one. The final step always redesigns,
  // so the filters end on the target values.
  if (ramp_remaining_ == 0 || redesign_counter_ == 0) design();
}

}  // namespace korvel
