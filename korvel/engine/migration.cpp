/*
 * Upgrades a saved parameter map in place, in three steps whose order matters. The version alone
 * decides whether the envelope target is converted, while the delay step goes by the absence of
 * the width key. Filling in defaults comes last, because it would add the very keys whose absence
 * the earlier steps test.
 */
#include "korvel/engine/migration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "korvel-core/base/numeric.hpp"
#include "korvel/params.hpp"
#include "korvel/sounds/presets.hpp"

namespace korvel {

namespace {

// Null both for an absent key and for a value of another kind, so callers treat the two alike.
const float* f32_value(const fw::HostState& state, const std::string& id) {
  const auto it = state.params.find(id);
  return it == state.params.end() ? nullptr : std::get_if<float>(&it->second);
}

void convert_envelope_target(fw::HostState& state) {
  const float* target = f32_value(state, "mseg_target");
  if (target == nullptr) return;
  const float* amount = f32_value(state, "mseg_amount");
  // Truncated toward zero; NaN gives 0, beyond the range the nearest end.
  const auto t = saturating_cast<std::int32_t>(*target);
  // The pair is computed before either write, since both pointers lead into the map being changed.
  const EnvelopeTargetPair pair = convert_legacy_envelope_target(t, amount ? *amount : 0.0f);
  state.params.insert_or_assign("mseg_target", pair.target);
  state.params.insert_or_assign("mseg_amount", pair.amount);
}

void widen_delay_depth(fw::HostState& state) {
  if (state.params.contains("fx_delay_width")) return;
  const auto it = state.params.find("fx_delay_mod_depth");
  if (it == state.params.end()) return;
  if (float* depth = std::get_if<float>(&it->second)) {
    // A depth of 3 becomes 6, and 7 becomes 14, limited to 10. NaN needs its own branch because
    // fmax would turn it into 0.
    const float doubled = 2 * *depth;  // a NaN stays NaN
    *depth = std::isnan(doubled) ? doubled : std::fmin(10.0f, std::fmax(0.0f, doubled));
  }
}

bool added_when_absent(std::string_view id) {
  return id.starts_with("mseg_") || id.starts_with("fx_") || id == "overload";
}

void add_missing(fw::HostState& state) {
  const auto defaults = SynthParams::make_default();
  for (const auto& [id, param] : param_list(*defaults)) {
    // try_emplace leaves a saved value untouched.
    if (added_when_absent(id)) state.params.try_emplace(std::string(id), param->default_value());
  }
}

}  // namespace

bool is_legacy_state_version(std::string_view version) {
  return version.empty() || version == "0.1.0" || version == "0.1.1" || version == "0.1.2" ||
         version == "0.1.3";
}

void migrate_host_state(fw::HostState& state) {
  if (is_legacy_state_version(state.version)) convert_envelope_target(state);
  widen_delay_depth(state);
  add_missing(state);
}

}  // namespace korvel
