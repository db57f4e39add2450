/*
 * Translates the plug-in's own description and parameters into the fixed-size records VST3 hosts
 * read. The class, bus and parameter builders fill their text fields through copy_text, which cuts
 * to the field and terminates it. The hidden MIDI parameters are driven by one table, which links
 * controller numbers to titles, step counts and defaults. Their normalised values pass through
 * midi_steps, so the text a host shows and the note event the plug-in receives agree on the same
 * integer.
 */
#include "framework/vst3/vst3_info.hpp"

#include <cmath>
#include <cstring>

#include "framework/json/json_string.hpp"
#include "korvel-core/base/numeric.hpp"

namespace fw {
namespace {

using namespace vst3;

struct MidiParamSpec {
  MidiParam param;
  std::int16_t controller;
  std::string_view title;
  std::int32_t step_count;
  double default_value;
};

// Rows must stand in the order of MidiParam's values, because spec() indexes by them.
constexpr MidiParamSpec kMidiParams[kMidiParamCount] = {
    {MidiParam::pitch_bend, kCtrlPitchBend, "MIDI Pitch Bend", 16383, 0.5},
    {MidiParam::mod_wheel, 1, "MIDI CC 1 Mod Wheel", 127, 0.0},
    {MidiParam::all_sound_off, 120, "MIDI CC 120 All Sound Off", 127, 0.0},
    {MidiParam::reset_controllers, 121, "MIDI CC 121 Reset All Controllers", 127, 0.0},
    {MidiParam::all_notes_off, 123, "MIDI CC 123 All Notes Off", 127, 0.0},
};

const MidiParamSpec& spec(MidiParam p) {
  return kMidiParams[static_cast<std::size_t>(p)];
}

std::string_view until_nul(std::string_view text) {
  // Without a NUL, find gives npos and substr keeps the whole text.
  return text.substr(0, text.find('\0'));
}

template <std::size_t N>
void copy_uid(const Uid& uid, std::uint8_t (&out)[N]) {
  static_assert(N == 16);
  std::memcpy(out, uid.data(), N);
}

}  // namespace

std::optional<MidiParam> midi_param_of_controller(std::int32_t controller) {
  for (const MidiParamSpec& s : kMidiParams)
    if (s.controller == controller) return s.param;
  return std::nullopt;
}

std::optional<MidiParam> midi_param_of_id(std::uint32_t id) {
  // The lower bound is tested first because the subtraction is unsigned and would wrap for smaller
  // ids.
  if (id < kMidiParamIdFirst || id - kMidiParamIdFirst >= kMidiParamCount) return std::nullopt;
  return static_cast<MidiParam>(id - kMidiParamIdFirst);
}

double midi_param_default(MidiParam p) {
  return spec(p).default_value;
}

std::optional<ProcessMode> process_mode_of(std::int32_t vst3_mode) {
  switch (vst3_mode) {
    case kRealtime:
      return ProcessMode::realtime;
    case kPrefetch:
      return ProcessMode::buffered;
    case kOffline:
      return ProcessMode::offline;
    default:
      return std::nullopt;
  }
}

// Joins the entries with bars and none at the ends: "Instrument" and "Synth" give
// "Instrument|Synth".
std::string vst3_subcategories(const PluginInfo& info) {
  std::string out;
  for (const std::string_view s : info.vst3_subcategories) {
    if (!out.empty()) out += '|';
    out += s;
  }
  return out;
}

Vst3ClassInfo build_vst3_class_info(const PluginInfo& info) {
  Vst3ClassInfo out;
  copy_text(info.vendor, out.factory.vendor, sizeof out.factory.vendor);
  copy_text(info.vst3_vendor_url, out.factory.url, sizeof out.factory.url);
  copy_text(info.vst3_vendor_email, out.factory.email, sizeof out.factory.email);
  out.factory.flags = kFactoryUnicode;

  // Converted once and copied into all three records, so a host finds the same class id whichever
  // one it reads; createInstance compares against the one in `info`.
  const Uid cid = uid_from_text_order(info.vst3_class_id);
  const std::string subcategories = vst3_subcategories(info);

  copy_uid(cid, out.info.cid);
  out.info.cardinality = kManyInstances;
  copy_text(kAudioModuleClass, out.info.category, sizeof out.info.category);
  copy_text(info.name, out.info.name, sizeof out.info.name);

  copy_uid(cid, out.info2.cid);
  out.info2.cardinality = kManyInstances;
  copy_text(kAudioModuleClass, out.info2.category, sizeof out.info2.category);
  copy_text(info.name, out.info2.name, sizeof out.info2.name);
  out.info2.classFlags = 0;  // one object, not distributable
  copy_text(subcategories, out.info2.subCategories, sizeof out.info2.subCategories);
  copy_text(info.vendor, out.info2.vendor, sizeof out.info2.vendor);
  copy_text(info.version, out.info2.version, sizeof out.info2.version);
  copy_text(kVst3SdkVersion, out.info2.sdkVersion, sizeof out.info2.sdkVersion);

  copy_uid(cid, out.info_w.cid);
  out.info_w.cardinality = kManyInstances;
  copy_text(kAudioModuleClass, out.info_w.category, sizeof out.info_w.category);
  // The capacity counts UTF-16 units, so wide fields pass std::size; sizeof would give twice the
  // room there is.
  copy_text(info.name, out.info_w.name, std::size(out.info_w.name));
  out.info_w.classFlags = 0;
  copy_text(subcategories, out.info_w.subCategories, sizeof out.info_w.subCategories);
  copy_text(info.vendor, out.info_w.vendor, std::size(out.info_w.vendor));
  copy_text(info.version, out.info_w.version, std::size(out.info_w.version));
  copy_text(kVst3SdkVersion, out.info_w.sdkVersion, std::size(out.info_w.sdkVersion));
  return out;
}

void copy_text(std::string_view text, char16_t* out, std::size_t capacity) {
  if (capacity == 0) return;
  text = until_nul(text);
  std::size_t n = 0;
  const auto put = [&](char32_t c) {
    const std::size_t units = c >= 0x10000 ? 2 : 1;
    // Keeps one unit for the terminator and never splits a pair. With capacity 4 and 2 units
    // written, a pair is refused whole, as 2 + 2 reaches 4, while a single unit still fits.
    if (n + units >= capacity) return false;
    if (units == 2) {
      // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give
      // 0xD83D and lower ten bits 0xDE00.
      c -= 0x10000;
      out[n++] = static_cast<char16_t>(0xD800 + (c >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out[n++] = static_cast<char16_t>(c);
    }
    return true;
  };
  if (const auto decoded = decode_utf8(text)) {
    for (const char32_t c : *decoded)
      if (!put(c)) break;
  } else {
    // Text that isn't valid UTF-8 is taken byte by byte: ASCII stays, and each other byte becomes
    // one replacement character.
    for (const char b : text)
      if (!put(static_cast<unsigned char>(b) < 0x80 ? static_cast<char32_t>(b) : U'\uFFFD')) break;
  }
  out[n] = u'\0';
}

std::optional<std::string> ascii_from_utf16(const char16_t* text, std::size_t capacity) {
  if (text == nullptr) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < capacity; ++i) {
    if (text[i] == u'\0') return out;
    // A character outside ASCII fails the whole text instead of being dropped, so a number is not
    // parsed from a mangled string.
    if (text[i] >= 0x80) return std::nullopt;
    out += static_cast<char>(text[i]);
  }
  return std::nullopt;  // not terminated within the field
}

BusInfo output_bus_info(const PluginInfo& info) {
  BusInfo bus{};
  bus.mediaType = kAudio;
  bus.direction = kOutput;
  bus.channelCount = static_cast<int32>(info.output_channels);
  copy_text(info.output_name, bus.name, std::size(bus.name));
  bus.busType = kMain;
  bus.flags = kBusDefaultActive;
  return bus;
}

BusInfo event_bus_info(const PluginInfo& info) {
  BusInfo bus{};
  bus.mediaType = kEvent;
  bus.direction = kInput;
  // One for each MIDI channel.
  bus.channelCount = 16;
  copy_text(info.note_input_name, bus.name, std::size(bus.name));
  bus.busType = kMain;
  bus.flags = kBusDefaultActive;
  return bus;
}

SpeakerArrangement output_arrangement(const PluginInfo& info) {
  // Any channel count other than 1 is reported as stereo.
  return info.output_channels == 1 ? kSpeakerMono : kSpeakerStereo;
}

ParameterInfo parameter_info(const HostParamLayer& params, std::size_t index) {
  ParameterInfo pi{};
  const FloatParam& p = params.param(index);
  // Hosts refuse an empty title; the id stands in for a missing name.
  const std::string_view title = p.name().empty() ? params.entry(index).id : p.name();
  pi.id = params.host_id(index);
  copy_text(title, pi.title, std::size(pi.title));
  copy_text(title, pi.shortTitle, std::size(pi.shortTitle));
  // VST3 counts steps between values, not the values: a stepped range of 0 to 4 reports 4 for its
  // five settings. 0 means continuous.
  pi.stepCount =
      params.is_stepped(index) ? korvel::saturating_cast<int32>(p.range().max - p.range().min) : 0;
  // Uses the same mapping as plainParamToNormalized, so the default agrees with what the host gets
  // by converting it.
  pi.defaultNormalizedValue = p.preview_normalized(p.default_value());
  pi.unitId = 0;
  pi.flags = kCanAutomate;
  return pi;
}

ParameterInfo midi_parameter_info(MidiParam p) {
  ParameterInfo pi{};
  const MidiParamSpec& s = spec(p);
  pi.id = midi_param_id(p);
  copy_text(s.title, pi.title, std::size(pi.title));
  copy_text(s.title, pi.shortTitle, std::size(pi.shortTitle));
  pi.stepCount = s.step_count;
  pi.defaultNormalizedValue = s.default_value;
  pi.unitId = 0;
  // Hidden but not read-only: hosts route MIDI to it; never automated.
  pi.flags = kIsHidden;
  return pi;
}

namespace {

// A hidden parameter's normalised value in MIDI steps: the 14-bit bend
// 0..16383 or the 7-bit controller value 0..127.
long midi_steps(MidiParam p, double normalized) {
  const double v = korvel::clamp01(normalized);
  // Rounds to nearest with halves going up, so the bend's default 0.5 gives 8191.5 and then 8192,
  // the exact MIDI centre. For a controller, 0.5 gives 63.5 and then 64.
  return std::lround(v * (p == MidiParam::pitch_bend ? 16383.0 : 127.0));
}

}  // namespace

std::string midi_value_text(MidiParam p, double normalized) {
  const long steps = midi_steps(p, normalized);
  // The bend is shown relative to its centre: 0.0 reads -8192, 0.5 reads 0 and 1.0 reads 8191.
  return std::to_string(p == MidiParam::pitch_bend ? steps - 8192 : steps);
}

std::optional<NoteEvent> midi_event(MidiParam p, std::uint32_t time, double normalized) {
  // Tested before the steps are computed, since rounding a non-finite value to an integer has no
  // defined result.
  if (!std::isfinite(normalized)) return std::nullopt;
  const auto steps = static_cast<std::uint32_t>(midi_steps(p, normalized));
  // The MIDI 1.0 message it stands for, on channel 1, decoded as any other.
  std::uint8_t message[3];
  if (p == MidiParam::pitch_bend) {
    message[0] = 0xE0;
    // The low seven bits go first, then the high seven. A centred bend, 8192, becomes E0 00 40;
    // steps end at 16383, so both stay valid data bytes.
    message[1] = static_cast<std::uint8_t>(steps & 0x7F);
    message[2] = static_cast<std::uint8_t>(steps >> 7);
  } else {
    message[0] = 0xB0;
    message[1] = static_cast<std::uint8_t>(spec(p).controller);
    // At most 127, so it fits a data byte: the mod wheel at 1.0 becomes B0 01 7F.
    message[2] = static_cast<std::uint8_t>(steps);
  }
  return decode_midi1(time, message);
}

}  // namespace fw
