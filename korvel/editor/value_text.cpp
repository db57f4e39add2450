/*
 * Turns a parameter's plain value into the short text shown with its control. Both functions read
 * the value by id and then try a chain of id tests, where the first match decides the table,
 * scale, decimals and unit. Exact ids and patterns are mixed, so the order of the tests matters
 * when one is added. Synth controls show the value without modulation, while effect controls show
 * the current one. Nothing is stored between calls.
 */
#include "korvel/editor/value_text.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "korvel-core/base/numeric.hpp"
#include "korvel/editor/controls.hpp"
#include "korvel/editor/svg_text.hpp"
#include "korvel/voice_mode.hpp"

namespace korvel {
namespace {

float unmodulated(const SynthParams& params, std::string_view id) {
  const Parameter* p = param_by_id(params, id);
  return p ? p->unmodulated_value() : 0.0f;
}

float current(const SynthParams& params, std::string_view id) {
  const Parameter* p = param_by_id(params, id);
  return p ? p->value() : 0.0f;
}

// The entry a selector value picks: rounded half away from zero, NaN and
// negatives giving the first entry, the last entry beyond the end.
template <std::size_t N>
std::string_view rounded_entry(const std::array<std::string_view, N>& table, float v) {
  // Rounding makes a value between two steps show the nearer one: 1.6 picks entry 2, where
  // truncated_entry would pick entry 1.
  return table[saturating_index(std::round(v), N)];
}

// The same with truncation, for the effect selectors.
template <std::size_t N>
std::string_view truncated_entry(const std::array<std::string_view, N>& table, float v) {
  return table[saturating_index(v, N)];
}

// Exactly 0.5 and NaN both count as off.
bool on(float v) {
  return v > 0.5f;
}

std::string with_unit(std::string text, std::string_view unit) {
  text += unit;
  return text;
}

bool begins(std::string_view id, std::string_view prefix) {
  return id.starts_with(prefix);
}
bool ends(std::string_view id, std::string_view suffix) {
  return id.ends_with(suffix);
}
bool holds(std::string_view id, std::string_view part) {
  return id.find(part) != std::string_view::npos;
}

// By VoiceMode.
constexpr std::array<std::string_view, kVoiceModeCount> kModes = {
    "POLY", "SUPERSAW", "OCTAVE", "FIFTH", "RING", "RING POLY", "MONO"};
constexpr std::array<std::string_view, 6> kOctaves = {
    "32\xE2\x80\xB2", "16\xE2\x80\xB2", "8\xE2\x80\xB2",
    "4\xE2\x80\xB2",  "2\xE2\x80\xB2",  "1\xE2\x80\xB2"};  // digits and U+2032 PRIME
constexpr std::array<std::string_view, 6> kWaveforms = {"TRIANGLE", "SHARK",    "SAW",
                                                        "SQUARE",   "PULSE 25", "PULSE 10"};
constexpr std::string_view kSuperSawWave = "SAW \xC3\x97 7";  // U+00D7
constexpr std::array<std::string_view, 4> kArpModes = {"UP", "DOWN", "UP / DOWN", "RANDOM"};
constexpr std::array<std::string_view, 6> kArpRates = {"1/4",  "1/8",   "1/8T",
                                                       "1/16", "1/16T", "1/32"};
// The position in the table is the selector's value, which is why the entries are not sorted by
// length. Moving one changes the text shown for existing settings, and new ones belong at the end.
constexpr std::array<std::string_view, 11> kDivisions = {
    "1/2", "1/4", "1/8 D", "1/8", "1/16 D", "1/16", "1/8 T", "1/32", "1/4 D", "1 BAR", "2 BARS"};
constexpr std::array<std::string_view, 3> kChorusModes = {"I", "II", "I + II"};
constexpr std::array<std::string_view, 5> kSlopes = {"12", "24", "36", "48", "96"};

// Takes seconds: 0.25 becomes "250 ms".
std::string milliseconds(float v) {
  return with_unit(fixed_text(v * 1000.0f, 0), " ms");
}

}  // namespace

std::string control_value_text(const SynthParams& params, std::string_view id) {
  // Must come before the value is read, because effects show their modulated value and this
  // function reads the unmodulated one.
  if (begins(id, "fx_")) return fx_value_text(params, id);
  const float v = unmodulated(params, id);
  if (id == "mode") return std::string(kModes[static_cast<std::size_t>(voice_mode(v))]);
  if (id == "octave") return std::string(rounded_entry(kOctaves, v));
  if (id == "waveform") {
    // Supersaw mode replaces the waveform choice on the display, whatever the waveform parameter
    // holds. The mode is read with its modulation, unlike `v`.
    if (voice_mode(params[kParamMode].value()) == VoiceMode::supersaw)
      return std::string(kSuperSawWave);
    return std::string(rounded_entry(kWaveforms, v));
  }
  if (id == "arp_mode") return std::string(rounded_entry(kArpModes, v));
  if (id == "arp_rate") return std::string(rounded_entry(kArpRates, v));
  if (id == "noise_color") return on(v) ? "PINK" : "WHITE";
  if (id == "arp_on" || id == "arp_latch" || id == "arp_sync" || id == "release" ||
      id == "osc_mod" || id == "filter_mod")
    return on(v) ? "ON" : "OFF";
  if (id == "arp_octaves") {
    std::string text;
    // The saturating cast keeps an out-of-range value from being undefined behaviour, as a plain
    // float to integer cast would be.
    append_number(text, saturating_cast<std::uint64_t>(std::round(v)));
    return with_unit(std::move(text), " OCT");
  }
  if (id == "arp_gate") return with_unit(fixed_text(v * 100.0f, 0), "%");
  if (id == "detune") return with_unit(fixed_text(v, 1), "%");
  if (id == "tempo") return fixed_text(v, 1);
  // Controls without a case of their own show the bare value with two decimals, so a new control
  // that needs a unit must be given a test above.
  return fixed_text(v, 2);
}

std::string fx_value_text(const SynthParams& params, std::string_view id) {
  const float v = current(params, id);
  if (fx_switch_ids(id)) return on(v) ? "ON" : "OFF";
  if (id == "fx_delay_div_r") {
    // Link is tested before sync here and in the right delay time below, so a linked right side
    // shows "LINK" even while sync is on.
    if (on(current(params, "fx_delay_link"))) return "LINK";
    return std::string(truncated_entry(kDivisions, v));
  }
  if (id == "fx_delay_div_l") return std::string(truncated_entry(kDivisions, v));
  if (id == "fx_chorus_mode") return std::string(truncated_entry(kChorusModes, v));
  if (id == "fx_delay_time_r") {
    if (on(current(params, "fx_delay_link"))) return "LINK";
    if (on(current(params, "fx_delay_sync"))) return "SYNC";
    return milliseconds(v);
  }
  if (id == "fx_delay_time_l") {
    if (on(current(params, "fx_delay_sync"))) return "SYNC";
    return milliseconds(v);
  }
  if (id == "fx_eq_low_slope" || id == "fx_eq_high_slope")
    return with_unit(std::string(truncated_entry(kSlopes, v)), " dB/OCT");
  if (id == "fx_phaser_stages") return fixed_text(v, 0);
  // These tests match parts of ids, so a new effect id containing "input" or "output" is shown in
  // dB unless an earlier test takes it.
  if (holds(id, "output") || holds(id, "input") || id == "fx_eq_tilt" || id == "fx_eq_bass")
    return with_unit(fixed_text(v, 1), " dB");
  if (holds(id, "predelay") || begins(id, "fx_delay_time")) return milliseconds(v);
  if (holds(id, "freq") || ends(id, "_low") || ends(id, "_high") || ends(id, "pivot")) {
    // The unit is chosen from the unrounded value. 440 shows "440 Hz", and 1250 shows "1.2 kHz",
    // since 1.25 is an exact tie and goes to the even digit.
    if (v >= 1000.0f) return with_unit(fixed_text(v / 1000.0f, 1), " kHz");
    return with_unit(fixed_text(v, 0), " Hz");
  }
  if (ends(id, "rate")) return with_unit(fixed_text(v, 2), " Hz");
  if (id == "fx_eq_q" || id == "fx_eq_bass_q") return fixed_text(v, 2);
  if (id == "fx_reverb_decay") return with_unit(fixed_text(v, 2), " s");
  if (id == "fx_delay_mod_depth") return with_unit(fixed_text(v, 2), " ms");
  // Remaining effect values are taken as fractions: 0.35 shows "35%".
  return with_unit(fixed_text(v * 100.0f, 0), "%");
}

}  // namespace korvel
