/*
 * Carries values between sounds and the live parameter set in both directions, and compares the
 * two. Applying converts a legacy sound if needed, validates the result and only then starts
 * writing, so a refusal comes before the first gesture. Applying and comparing share one rule for
 * legacy sounds and one for absent values. The parameter table and the parameter set are walked
 * with the same index, so their orders must agree.
 */
#include "korvel/sounds/apply.hpp"

#include <cmath>

namespace korvel {
namespace {

// Largest difference, in single precision, that still counts as unchanged.
constexpr float kCompareTolerance = 0.011f;

// Format-1 sounds and sounds saved before the last five delay controls.
bool needs_conversion(const Preset& preset) {
  return preset.format == kLegacyPresetFormat || preset.values.size() == 220;
}

float value_or_default(const Preset& preset, const ParamSpec& row) {
  const auto it = preset.values.find(row.id);
  return it == preset.values.end() ? row.default_value : it->second;
}

void apply_valid(const Preset& preset, SynthParams& params, fw::ParamEditContext& context) {
  const auto& table = param_table();
  for (std::size_t i = 0; i < kParamCount; ++i) {
    // Entry i of the table supplies the id and default for parameter i; a mismatch in order would
    // write one control's value to another.
    const Parameter& param = params[i];
    context.begin_gesture(param);
    context.set_normalized(
        param, fw::range_normalized_from_plain(param.range(), value_or_default(preset, table[i])));
    context.end_gesture(param);
  }
  params.preset_name()->set(preset.name);
}

bool differs(const Preset& preset, const SynthParams& params) {
  const auto& table = param_table();
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const float expected = value_or_default(preset, table[i]);
    // With 0.500 expected, a live 0.505 is within tolerance and 0.520 is not; the first parameter
    // beyond it ends the search.
    if (std::fabs(expected - params[i].unmodulated_value()) > kCompareTolerance) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> apply_preset(const Preset& preset, SynthParams& params,
                                        fw::ParamEditContext& context) {
  if (needs_conversion(preset)) {
    auto converted = convert_legacy_preset(preset);
    if (!converted) return converted.error();
    // The converted copy is validated, not the original, because the copy is what gets applied.
    if (auto message = validate_preset(converted.value())) return message;
    apply_valid(converted.value(), params, context);
    return std::nullopt;
  }
  if (auto message = validate_preset(preset)) return message;
  apply_valid(preset, params, context);
  return std::nullopt;
}

std::vector<std::pair<std::string, float>> collect_preset_values(const SynthParams& params) {
  std::vector<std::pair<std::string, float>> values;
  values.reserve(kParamCount);
  const auto& table = param_table();
  for (std::size_t i = 0; i < kParamCount; ++i) {
    values.emplace_back(std::string(table[i].id), params[i].unmodulated_value());
  }
  return values;
}

Preset preset_from_params(const SynthParams& params, std::string name, std::string category) {
  Preset preset{
      kPresetFormat, std::move(name), std::move(category), std::string(kUserSoundDescription), {}};
  for (auto& [id, value] : collect_preset_values(params)) {
    preset.values.insert_or_assign(std::move(id), value);
  }
  return preset;
}

bool preset_differs_from_params(const Preset& preset, const SynthParams& params) {
  if (needs_conversion(preset)) {
    const auto converted = convert_legacy_preset(preset);
    // The failure test comes first, so value() is reached only after a successful conversion.
    return !converted || differs(converted.value(), params);
  }
  return differs(preset, params);
}

}  // namespace korvel
