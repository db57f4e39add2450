/*
 * Converts between a parameter's plain value, its normalised value and the position of its knob,
 * all by parameter id. For three EQ ids the position runs logarithmically between the ends of the
 * range; for the others it equals the normalised value. The default and current positions both go
 * through plain_to_knob_position, and knob_position_to_normalized is the way back. An id without a
 * parameter stops the program.
 */
#include <cmath>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel/editor/fx_eq_ui.hpp"

namespace korvel {
namespace {

const Parameter& knob_param(const SynthParams& params, std::string_view id) {
  const Parameter* p = param_by_id(params, id);
  if (!p) stop("panel control exists");
  return *p;
}

bool log_scaled(std::string_view id) {
  return id == "fx_eq_low" || id == "fx_eq_high" || id == "fx_eq_pivot";
}

// The plain values at normalised 0 and 1, each snapped to the step.
struct LogEnds {
  float min;
  float max;
};
// The negated comparison also stops on NaN, which a plain min > max test would let through.
LogEnds log_ends(const Parameter& p) {
  const LogEnds ends{p.preview_plain(0.0f), p.preview_plain(1.0f)};
  if (!(ends.min <= ends.max)) stop("knob range: min not above max");
  return ends;
}

}  // namespace

float plain_to_knob_position(const SynthParams& params, std::string_view id, float plain) {
  const Parameter& p = knob_param(params, id);
  if (!log_scaled(id)) return clamp01(fw::range_normalized_from_plain(p.range(), plain));
  const LogEnds e = log_ends(p);
  // With ends 20 and 2000, a plain 200 gives log(10) / log(100) = 0.5.
  const float position = std::log(clamp_nan(plain, e.min, e.max) / e.min) / std::log(e.max / e.min);
  return clamp01(position);
}

float knob_position_to_normalized(const SynthParams& params, std::string_view id, float position) {
  const Parameter& p = knob_param(params, id);
  const float q = clamp01(position);
  if (!log_scaled(id)) return q;
  const LogEnds e = log_ends(p);
  float plain;
  // The ends are returned exactly, since pow could round past or short of them. Between them, 0.5
  // with ends 20 and 2000 gives 20 * 100^0.5 = 200.
  if (q == 0.0f)
    plain = e.min;
  else if (q == 1.0f)
    plain = e.max;
  else
    plain = e.min * std::pow(e.max / e.min, q);
  return fw::range_normalized_from_plain(p.range(), plain);
}

float default_knob_position(const SynthParams& params, std::string_view id) {
  return plain_to_knob_position(params, id, knob_param(params, id).default_value());
}

// Uses the unmodulated value, so modulation does not move the knob.
float current_knob_position(const SynthParams& params, std::string_view id) {
  return plain_to_knob_position(params, id, knob_param(params, id).unmodulated_value());
}

}  // namespace korvel
