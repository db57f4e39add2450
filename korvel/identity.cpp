/*
 * Fills in one fixed description of the plug-in on the first plugin_info call and returns that
 * same object afterwards.
 */
#include "korvel/identity.hpp"

namespace korvel {
namespace {

constexpr fw::PluginFeature kFeatures[] = {
    fw::PluginFeature::instrument, fw::PluginFeature::synthesizer, fw::PluginFeature::stereo};
constexpr std::string_view kSubcategories[] = {"Instrument", "Synth"};
// VST3 hosts use the class id to find the plug-in again in a saved project, so another value would
// make it a different plug-in to them.
constexpr std::string_view kClassId = "KorvelAudioSynth";  // 16 ASCII bytes

}  // namespace

const fw::PluginInfo& plugin_info() {
  static const fw::PluginInfo info = [] {
    fw::PluginInfo i;
    i.name = "Korvel";
    i.vendor = "VELLANOR";
    i.version = kVersion;
    i.description = "Compact analogue circuit synth with arpeggiator";
    i.clap_id = kClapId;
    i.url = "";
    i.manual_url = std::nullopt;
    i.support_url = std::nullopt;
    i.features = kFeatures;
    // The loop reads exactly 16 bytes; an id of another length stops the build here.
    static_assert(kClassId.size() == 16);
    for (std::size_t k = 0; k < 16; ++k)
      i.vst3_class_id[k] = static_cast<std::uint8_t>(kClassId[k]);
    i.vst3_subcategories = kSubcategories;
    i.vst3_vendor_url = "";
    i.vst3_vendor_email = "";
    i.output_channels = 2;
    i.note_input_name = "Note Input";
    return i;
  }();
  return info;
}

}  // namespace korvel
