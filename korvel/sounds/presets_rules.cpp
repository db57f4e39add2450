// The rules a sound must pass, and the conversion of older sounds.
#include <algorithm>
#include <cmath>

#include "framework/json/json_string.hpp"
#include "framework/param.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/base/text.hpp"
#include "korvel/params.hpp"
#include "korvel/sounds/presets.hpp"
#include "korvel/sounds/unicode.hpp"

namespace korvel {
namespace {

constexpr std::string_view kUnsupportedFormat = "Unsupported Korvel preset version";
constexpr std::string_view kBadName =
    "Use a preset name of 1\xE2\x80\x93"
    "64 visible characters";
constexpr std::string_view kBadCategory = "Unknown preset category";
constexpr std::string_view kBadCount = "Preset has missing or unknown controls";
constexpr std::string_view kMissing = "Preset has missing controls";
constexpr std::string_view kBadLegacyTarget = "Invalid legacy envelope target";

constexpr std::string_view kCategories[] = {"Bass", "Lead", "Key", "Pad", "FX", "Arp"};
constexpr std::size_t kNameMaxScalars = 64;
// Largest distance from the step grid a value may have (in the single
// precision it is computed in).
constexpr float kStepTolerance = 0.011f;

// Parameter indices where the shapes of older sounds end.
constexpr std::size_t kOverloadIndex = 27;
constexpr std::size_t kNewestDelayFirst = 220;  // width, duck, drive, wow, diffusion
constexpr std::size_t kShapeCounts[] = {225, 220, 161, 160, 27};

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// At most 64 scalar values counted untrimmed, no control character, and
// something left after trimming white space.
bool is_valid_name(std::string_view name) {
  const auto scalars = fw::decode_utf8(name);
  if (!scalars || scalars->size() > kNameMaxScalars) return false;
  if (std::any_of(scalars->begin(), scalars->end(), is_control)) return false;
  return !std::all_of(scalars->begin(), scalars->end(), is_unicode_white_space);
}

// Whether a sound of `count` values may lack the parameter at `index`.
bool may_be_absent(std::size_t index, std::size_t count) {
  switch (count) {
    case 220:
      return index >= kNewestDelayFirst;
    case 161:
      return index >= kParamFxFirst;
    case 160:
      return index >= kParamFxFirst || index == kOverloadIndex;
    case 27:
      return index >= kOverloadIndex;
    default:
      return false;
  }
}

std::optional<std::string> check_value(const ParamSpec& spec, float value) {
  const fw::FloatRange range{spec.min, spec.max};
  const auto snap = [&](float plain) { return fw::range_snap_to_step(range, spec.step, plain); };
  // The range's own ends are valid as well as their step snaps: in 32-bit
  // floats the snap of a minimum such as 0.01 on a 0.001 grid is 0.0100000007,
  // and a file holding the minimum as written must not be refused.
  const float lo = std::fmin(spec.min, snap(fw::range_plain_from_normalized(range, 0.0f)));
  const float hi = std::fmax(spec.max, snap(fw::range_plain_from_normalized(range, 1.0f)));
  if (!std::isfinite(value) || value < lo || value > hi) {
    return format("Invalid value for {}", spec.id);
  }
  const float back =
      snap(fw::range_plain_from_normalized(range, fw::range_normalized_from_plain(range, value)));
  if (std::fabs(back - value) > kStepTolerance) {
    return format("Invalid selector value for {}", spec.id);
  }
  return std::nullopt;
}

// The rules for a sound of the current format.
std::optional<std::string> validate_current(const Preset& preset) {
  if (preset.format != kPresetFormat) return std::string(kUnsupportedFormat);
  if (!is_valid_name(preset.name)) return std::string(kBadName);
  if (std::find(std::begin(kCategories), std::end(kCategories), preset.category) ==
      std::end(kCategories)) {
    return std::string(kBadCategory);
  }
  const std::size_t count = preset.values.size();
  if (std::find(std::begin(kShapeCounts), std::end(kShapeCounts), count) ==
      std::end(kShapeCounts)) {
    return std::string(kBadCount);
  }
  const auto& table = param_table();
  for (std::size_t i = 0; i < kParamCount; ++i) {
    if (!may_be_absent(i, count) && !preset.values.contains(table[i].id)) {
      return std::string(kMissing);
    }
  }
  // Every id names a parameter now: as many values as required ids, all present.
  for (const auto& [id, value] : preset.values) {
    const auto index = param_index(id);
    if (!index) stop("a sound value without a parameter passed the presence rule");
    if (auto message = check_value(table[*index], value)) return message;
  }
  return std::nullopt;
}

void set_value(Preset& preset, std::string_view id, float value) {
  preset.values.insert_or_assign(std::string(id), value);
}

}  // namespace

EnvelopeTargetPair convert_legacy_envelope_target(std::int32_t legacy_target, float amount) {
  switch (legacy_target) {
    case 1:
      return {1.0f, amount};
    case 2:
    case 3:
      return {2.0f, amount};
    case 4:
    case 5:
      return {3.0f, std::fabs(amount)};
    default:
      return {1.0f, 0.0f};
  }
}

std::optional<std::string> validate_preset(const Preset& preset) {
  if (preset.format == kLegacyPresetFormat) {
    auto converted = convert_legacy_preset(preset);
    if (!converted) return converted.error();
    return std::nullopt;
  }
  return validate_current(preset);
}

fw::Outcome<Preset> convert_legacy_preset(Preset preset) {
  using Result = fw::Outcome<Preset>;
  if (preset.format == kLegacyPresetFormat) {
    const auto target = preset.values.find("mseg_target");
    if (target != preset.values.end()) {
      const float t = target->second;
      if (!std::isfinite(t) || t != std::trunc(t) || t < 0.0f || t > 5.0f) {
        return Result::failure(std::string(kBadLegacyTarget));
      }
      const auto amount = preset.values.find("mseg_amount");
      const float old_amount = amount == preset.values.end() ? 0.0f : amount->second;
      const EnvelopeTargetPair pair =
          convert_legacy_envelope_target(static_cast<std::int32_t>(t), old_amount);
      set_value(preset, "mseg_target", pair.target);
      set_value(preset, "mseg_amount", pair.amount);
    }
    preset.format = kPresetFormat;
  }
  // The format is current by now.
  if (auto message = validate_current(preset)) return Result::failure(std::move(*message));
  if (preset.values.size() == kNewestDelayFirst) {
    const auto& table = param_table();
    for (std::size_t i = kNewestDelayFirst; i < kParamCount; ++i) {
      set_value(preset, table[i].id, table[i].default_value);
    }
    // Before the width control the depth covered half the range; not clamped,
    // so a depth above 5 fails the range rule below.
    preset.values.find("fx_delay_mod_depth")->second *= 2.0f;
    if (auto message = validate_current(preset)) return Result::failure(std::move(*message));
  }
  return preset;
}

}  // namespace korvel
