// The Korvel bundles' entry points create this: the plug-in object with the
// circuit voices, under the synthesizer's identity.
#include "korvel/engine/synth_plugin.hpp"
#include "korvel/identity.hpp"

const fw::PluginDefinition& fw::plugin_definition() {
  static const PluginDefinition definition{
      korvel::plugin_info(), [] { return std::unique_ptr<Plugin>(new korvel::SynthPlugin()); }};
  return definition;
}
