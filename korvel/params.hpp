// The synthesizer's parameter set: 225 automatable float parameters in a fixed
// order, and the name of the current sound.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/param.hpp"

namespace korvel {

using Parameter = fw::FloatParam;

inline constexpr std::size_t kParamCount = 225;

// Indices read without a lookup.
inline constexpr std::size_t kParamMode = 0;
inline constexpr std::size_t kParamMsegFirst = 28;   // mseg_enable .. mseg_start
inline constexpr std::size_t kParamMsegPoints = 41;  // 16 points of x, y, on
inline constexpr std::size_t kParamMsegNodes = 89;   // 18 nodes of in, out, wave, depth
inline constexpr std::size_t kParamFxFirst = 161;    // fx_order .. fx_delay_diffusion
inline constexpr std::size_t kParamFxCount = 64;

// One row of the parameter table.
struct ParamSpec {
  std::string_view id;
  std::string_view name;
  float min;
  float max;
  float default_value;
  float step;
};

// The 225 rows in index order; built once, immutable. [any]
const std::array<ParamSpec, kParamCount>& param_table();

// The current sound's name behind a reader-writer lock. [any]
class PresetName {
 public:
  explicit PresetName(std::string text) : text_(std::move(text)) {}
  std::string get() const {
    std::shared_lock lock(mutex_);
    return text_;
  }
  void set(std::string text) {
    std::unique_lock lock(mutex_);
    text_.swap(text);
  }  // the old text is freed after the lock is released
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(std::string_view(text_));
  }

 private:
  mutable std::shared_mutex mutex_;
  std::string text_;
};

inline constexpr std::string_view kInitPresetName = "Init \xE2\x80\x94 Korvel";  // "Init — Korvel"

// The parameter set. One per plug-in instance, shared by handle; records never
// move while the set exists. Parameter values are read without locks.
class SynthParams {
 public:
  // A new set with every parameter at its default and the initial name.
  // (The C++ keyword rules out the name `default`.) [any]
  static std::shared_ptr<SynthParams> make_default();

  SynthParams(const SynthParams&) = delete;
  SynthParams& operator=(const SynthParams&) = delete;

  Parameter& operator[](std::size_t index) { return params_[index]; }
  const Parameter& operator[](std::size_t index) const { return params_[index]; }
  static constexpr std::size_t size() { return kParamCount; }

  // Shared with the editor and the framework.
  const std::shared_ptr<PresetName>& preset_name() const { return preset_name_; }

 private:
  SynthParams();
  std::vector<Parameter> params_;
  std::shared_ptr<PresetName> preset_name_;
};

// The parameter whose id equals `id` byte for byte, or none. [any]
Parameter* param_by_id(SynthParams& set, std::string_view id);
const Parameter* param_by_id(const SynthParams& set, std::string_view id);
// The index of an id, or none. [any]
std::optional<std::size_t> param_index(std::string_view id);

// The 225 (id, parameter) pairs in index order. [any]
std::vector<std::pair<std::string_view, Parameter*>> param_list(SynthParams& set);

// The entries the framework registers with the host, in index order. [main]
std::vector<fw::HostParamEntry> host_param_map(SynthParams& set);

// The longest sound name, in Unicode scalar values (the sound files' name
// rule).
inline constexpr std::size_t kPresetNameMaxScalars = 64;

// The host state's saved fields: "preset_name" as a JSON string literal. [any]
std::map<std::string, std::string> serialize_persisted_fields(const SynthParams& set);
// Restores "preset_name" when its value is exactly one JSON string holding no
// NUL, cut after kPresetNameMaxScalars scalar values; anything else leaves
// the name unchanged. [any]
void deserialize_persisted_fields(SynthParams& set,
                                  const std::map<std::string, std::string>& fields);

}  // namespace korvel
