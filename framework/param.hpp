// The framework's float parameter: a linear range, a step, a default, and
// values that any thread reads without locks.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace fw {

struct FloatRange {
  float min = 0.0f;
  float max = 1.0f;
};

// (clamp(plain, min, max) - min) / (max - min), in 32-bit floats.
float range_normalized_from_plain(FloatRange range, float plain);
// min + clamp(x, 0, 1) * (max - min), in 32-bit floats.
float range_plain_from_normalized(FloatRange range, float normalized);
// The nearest multiple of step (halves away from zero), clamped into the range.
float range_snap_to_step(FloatRange range, float step, float plain);
// range_snap_to_step, except that a value inside the range within one float
// step of its snap is kept as it is. A decimal on the grid then stays itself:
// cutoff 0.2 on a 0.01 grid is 0.2f, while the 32-bit product 20 x 0.01f is
// 0.19999999f, one float below. Values set by hosts and restored states take
// this form, so a value saved and loaded again keeps its bits. NaN gives the
// range's minimum.
float range_snap_to_grid(FloatRange range, float step, float plain);

// One automatable parameter. The plain value the host, the editor and restored
// states set is the unmodulated value; the current value adds the host's
// modulation offset (normalised). Values are single atomics: readers on any
// thread see each one whole. Setters refuse non-finite input and keep the
// previous value.
class FloatParam {
 public:
  FloatParam(std::string name, FloatRange range, float default_value, float step);
  FloatParam(const FloatParam& other);
  FloatParam& operator=(const FloatParam&) = delete;

  // [any]
  const std::string& name() const { return name_; }
  FloatRange range() const { return range_; }
  float step() const { return step_; }
  float default_value() const { return default_; }
  float value() const { return plain_.load(std::memory_order_relaxed); }
  float normalized_value() const { return normalized_.load(std::memory_order_relaxed); }
  float unmodulated_value() const { return unmod_plain_.load(std::memory_order_relaxed); }
  float unmodulated_normalized_value() const {
    return unmod_normalized_.load(std::memory_order_relaxed);
  }
  float modulation_offset() const { return modulation_.load(std::memory_order_relaxed); }

  // The snapped plain value a normalised value stands for. [any]
  float preview_plain(float normalized) const;
  // The normalised position of a plain value. [any]
  float preview_normalized(float plain) const;

  // Setters, called by the framework (host automation, state, GUI context).
  // Each returns false and changes nothing for a non-finite argument. Values
  // are snapped with range_snap_to_step; set_plain_on_grid, for the values
  // hosts and restored states set, with range_snap_to_grid. [any]
  bool set_normalized(float normalized);
  bool set_plain(float plain);
  bool set_plain_on_grid(float plain);
  bool set_modulation_offset(float offset);
  // Back to the default value, modulation kept.
  void reset_to_default();

 private:
  void store_unmodulated(float plain);
  void update_current();

  std::string name_;
  FloatRange range_;
  float default_;
  float step_;
  std::atomic<float> unmod_plain_;
  std::atomic<float> unmod_normalized_;
  std::atomic<float> modulation_{0.0f};
  std::atomic<float> plain_;
  std::atomic<float> normalized_;
};

// One parameter as the wrappers register it with the host: its id, the
// parameter itself and its group ("" for the top level).
struct HostParamEntry {
  std::string id;
  FloatParam* param = nullptr;
  std::string group;
};

}  // namespace fw
