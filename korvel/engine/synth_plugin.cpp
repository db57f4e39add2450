/*
 * Supplies the timing, gain and transport helpers that the plug-in template calls from initialize
 * and process, and instantiates that template for Voice, matching the header's extern declaration.
 */
#include "korvel/engine/synth_plugin.hpp"

#include "korvel/engine/synth_plugin_impl.hpp"

namespace korvel {

std::chrono::nanoseconds plugin_block_period(std::uint32_t max_block_size, double sample_rate) {
  // For example, 480 samples at 48000 Hz give 10 ms.
  const double seconds =
      static_cast<double>(std::max<std::uint32_t>(max_block_size, 1)) / sample_rate;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

float master_gain(float volume) {
  return static_cast<float>(loaded_pot_gain(static_cast<double>(volume) / 10.0));
}

const PluginParamIndices& plugin_param_indices() {
  // Looked up on the first call only; each name must exist, as the results are dereferenced
  // unchecked.
  static const PluginParamIndices indices{*param_index("volume"), *param_index("arp_on"),
                                          *param_index("arp_sync")};
  return indices;
}

std::optional<double> host_beat_position(const fw::Transport& t) noexcept {
  if (t.position_beats) return *t.position_beats;
  // 30 seconds at tempo 120 is beat 60.
  if (t.position_seconds && t.tempo) return *t.position_seconds / 60.0 * *t.tempo;
  if (t.position_samples && t.tempo)
    return static_cast<double>(*t.position_samples) / static_cast<double>(t.sample_rate) / 60.0 *
           *t.tempo;
  return std::nullopt;
}

template class BasicSynthPlugin<Voice>;

}  // namespace korvel
