/*
 * Maps a parameter between its plain range and the normalised 0 to 1 scale, and keeps its
 * unmodulated and current values in step. Setters refuse non-finite input, snap the rest and pass
 * it to store_unmodulated; update_current then derives the current pair from the unmodulated pair
 * and the modulation offset. The atomics are stored one by one with relaxed order, so a reader may
 * briefly see a new plain value beside an old normalised one.
 */
#include "framework/param.hpp"

#include <cmath>

#include "korvel-core/base/numeric.hpp"

namespace fw {

float range_normalized_from_plain(FloatRange range, float plain) {
  const float clamped = korvel::clamp_nan(plain, range.min, range.max);
  // Needs max to differ from min, or this divides by zero.
  return (clamped - range.min) / (range.max - range.min);
}

float range_plain_from_normalized(FloatRange range, float normalized) {
  return range.min + korvel::clamp01(normalized) * (range.max - range.min);
}

float range_snap_to_step(FloatRange range, float step, float plain) {
  // Multiples count from zero, not from range.min, and step must not be zero. The clamp comes last
  // because rounding can leave the range: with a maximum of 1 and a step of 0.625, plain 1 rounds
  // to 1.25 and is brought back to 1.
  const float snapped = std::round(plain / step) * step;
  return korvel::clamp_nan(snapped, range.min, range.max);
}

float range_snap_to_grid(FloatRange range, float step, float plain) {
  const float snapped = range_snap_to_step(range, step, plain);
  const bool inside = plain >= range.min && plain <= range.max;
  // A NaN fails these comparisons, so it takes the snapped result.
  const bool near = plain == snapped || plain == std::nextafter(snapped, -INFINITY) ||
                    plain == std::nextafter(snapped, INFINITY);
  return inside && near ? plain : snapped;
}

// The default is stored unsnapped, and with modulation at zero the current values start equal to
// the unmodulated ones.
FloatParam::FloatParam(std::string name, FloatRange range, float default_value, float step)
    : name_(std::move(name)),
      range_(range),
      default_(default_value),
      step_(step),
      unmod_plain_(default_value),
      unmod_normalized_(range_normalized_from_plain(range, default_value)),
      plain_(default_value),
      normalized_(range_normalized_from_plain(range, default_value)) {}

// Atomics cannot be copied, so each is loaded in turn. If another thread is setting the source,
// the copy may mix old and new values.
FloatParam::FloatParam(const FloatParam& other)
    : name_(other.name_),
      range_(other.range_),
      default_(other.default_),
      step_(other.step_),
      unmod_plain_(other.unmodulated_value()),
      unmod_normalized_(other.unmodulated_normalized_value()),
      modulation_(other.modulation_offset()),
      plain_(other.value()),
      normalized_(other.normalized_value()) {}

float FloatParam::preview_plain(float normalized) const {
  return range_snap_to_step(range_, step_, range_plain_from_normalized(range_, normalized));
}

float FloatParam::preview_normalized(float plain) const {
  return range_normalized_from_plain(range_, plain);
}

bool FloatParam::set_normalized(float normalized) {
  if (!std::isfinite(normalized)) return false;
  store_unmodulated(preview_plain(normalized));
  return true;
}

bool FloatParam::set_plain(float plain) {
  if (!std::isfinite(plain)) return false;
  store_unmodulated(range_snap_to_step(range_, step_, plain));
  return true;
}

bool FloatParam::set_plain_on_grid(float plain) {
  if (!std::isfinite(plain)) return false;
  store_unmodulated(range_snap_to_grid(range_, step_, plain));
  return true;
}

bool FloatParam::set_modulation_offset(float offset) {
  if (!std::isfinite(offset)) return false;
  // The offset is in normalised units and stored unclamped; update_current clamps only the sum, so
  // the full offset still applies when the base value moves.
  modulation_.store(offset, std::memory_order_relaxed);
  update_current();
  return true;
}

void FloatParam::reset_to_default() {
  unmod_plain_.store(default_, std::memory_order_relaxed);
  unmod_normalized_.store(range_normalized_from_plain(range_, default_), std::memory_order_relaxed);
  update_current();
}

void FloatParam::store_unmodulated(float plain) {
  unmod_plain_.store(plain, std::memory_order_relaxed);
  unmod_normalized_.store(range_normalized_from_plain(range_, plain), std::memory_order_relaxed);
  // Must follow both stores, since it reads them back.
  update_current();
}

void FloatParam::update_current() {
  const float offset = modulation_.load(std::memory_order_relaxed);
  const float unmod_plain = unmod_plain_.load(std::memory_order_relaxed);
  if (offset == 0.0f) {
    // Without modulation the current value is the unmodulated one exactly
    // (the default need not lie on the step grid).
    plain_.store(unmod_plain, std::memory_order_relaxed);
    normalized_.store(unmod_normalized_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return;
  }
  const float normalized =
      korvel::clamp01(unmod_normalized_.load(std::memory_order_relaxed) + offset);
  normalized_.store(normalized, std::memory_order_relaxed);
  // Only the plain value is snapped. On a range of 0 to 10 with step 1, a base of 0.5 and an
  // offset of 0.24 give normalised 0.74 but plain 7.
  plain_.store(preview_plain(normalized), std::memory_order_relaxed);
}

}  // namespace fw
