// The records a VST3 host reads about the plug-in: factory and class info
// built from the plug-in's identity, bus and parameter info, and the text
// conversions between our UTF-8 and the interface's fixed-size fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/host_params.hpp"
#include "framework/json/json_string.hpp"
#include "framework/plugin.hpp"
#include "framework/vst3/vst3_abi.hpp"

namespace fw {

inline constexpr std::string_view kVst3SdkVersion = "VST 3.6.14";

// The hidden parameters through which a VST3 host delivers MIDI controllers
// (IMidiMapping): one per controller for all 16 channels, not automatable,
// not shown, not saved. Their host ids sit in the block reserved for the
// wrappers.
enum class MidiParam : std::uint8_t {
  pitch_bend,
  mod_wheel,
  all_sound_off,
  reset_controllers,
  all_notes_off
};
inline constexpr std::size_t kMidiParamCount = 5;
inline constexpr std::uint32_t kMidiParamIdFirst = kReservedHostIdFirst;

constexpr std::uint32_t midi_param_id(MidiParam p) {
  return kMidiParamIdFirst + static_cast<std::uint32_t>(p);
}
// The hidden parameter of a VST3 controller number (129 is pitch bend).
std::optional<MidiParam> midi_param_of_controller(std::int32_t controller);
std::optional<MidiParam> midi_param_of_id(std::uint32_t id);
// A hidden parameter's default normalised value.
double midi_param_default(MidiParam p);

// The framework's process mode for a host's, none for an unknown one.
std::optional<ProcessMode> process_mode_of(std::int32_t vst3_mode);

// Everything the factory hands out, built once from the plug-in's identity.
struct Vst3ClassInfo {
  vst3::PFactoryInfo factory{};
  vst3::PClassInfo info{};
  vst3::PClassInfo2 info2{};
  vst3::PClassInfoW info_w{};
};

// The subcategories joined by "|".
std::string vst3_subcategories(const PluginInfo& info);
Vst3ClassInfo build_vst3_class_info(const PluginInfo& info);

// A text into a fixed UTF-16 field, always NUL-terminated, cut at a character
// boundary when too long (the UTF-8 form is copy_text in json_string.hpp).
// Bytes that are not UTF-8 become U+FFFD.
void copy_text(std::string_view text, char16_t* out, std::size_t capacity);
// A NUL-terminated UTF-16 text of at most `capacity` units as ASCII; none
// when it holds anything else.
std::optional<std::string> ascii_from_utf16(const char16_t* text, std::size_t capacity);

vst3::BusInfo output_bus_info(const PluginInfo& info);
vst3::BusInfo event_bus_info(const PluginInfo& info);
// The output's speaker arrangement: stereo for two channels, mono for one.
vst3::SpeakerArrangement output_arrangement(const PluginInfo& info);

// The ParameterInfo of a registered parameter, and of a hidden one.
vst3::ParameterInfo parameter_info(const HostParamLayer& params, std::size_t index);
vst3::ParameterInfo midi_parameter_info(MidiParam p);
// The text shown for a hidden parameter's normalised value: the 14-bit bend
// offset from the centre, or the 7-bit controller value.
std::string midi_value_text(MidiParam p, double normalized);

// A host's normalised value of a hidden parameter as the event it stands
// for: pitch bend b = round(v * 16383) becomes b / 16384 (the centre 8192 is
// exactly 0.5), a controller value round(v * 127) / 127. None for a
// non-finite value.
std::optional<NoteEvent> midi_event(MidiParam p, std::uint32_t time, double normalized);

}  // namespace fw
