// Fuzz target: a host state as a host hands it back. Reads it, loads it into
// a Korvel instance (state filter, parameters, sound name), saves the
// instance's state and reads that back. Beyond "no crash": a state that reads
// is written and read back equal; loading refuses exactly what reading
// refuses; after a load every value is finite, in its range and saved with
// its bits; the saved state stays within the size bound, loads again and
// saves to the same text, so the plug-in never saves a state its own loader
// refuses.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "framework/host_state.hpp"
#include "framework/instance.hpp"
#include "korvel/engine/synth_plugin.hpp"
#include "korvel/identity.hpp"
#include "tests/fuzz/fuzz_checks.hpp"

namespace {

using korvel::fuzz::require;

// One instance for the whole run, inactive; every input starts from the
// state of a fresh instance, so each run depends on its input alone.
struct Subject {
  fw::PluginDefinition definition{
      korvel::plugin_info(), [] { return std::unique_ptr<fw::Plugin>(new korvel::SynthPlugin()); }};
  fw::PluginInstance instance{definition};
  std::string fresh = fw::save_host_state(instance).value();
};

Subject& subject() {
  static Subject* kept = new Subject();
  return *kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = fw::read_host_state(text);
  if (read) {
    if (const auto written = fw::write_host_state(read.value())) {
      const auto again = fw::read_host_state(*written);
      require(again.ok() && again.value() == read.value());
    }
  }

  Subject& s = subject();
  require(fw::load_host_state(s.instance, s.fresh).ok());
  require(fw::load_host_state(s.instance, text).ok() == read.ok());

  const auto saved = fw::save_host_state(s.instance);
  require(saved.has_value() && saved->size() <= fw::kMaxHostStateBytes);
  const auto state = fw::read_host_state(*saved);
  require(state.ok());
  const fw::HostParamLayer& params = s.instance.params();
  for (std::size_t i = 0; i < params.size(); ++i) {
    const fw::FloatParam& p = params.param(i);
    const float v = p.unmodulated_value();
    require(std::isfinite(v) && v >= p.range().min && v <= p.range().max);
    const auto it = state.value().params.find(params.entry(i).id);
    require(it != state.value().params.end());
    const float* f = std::get_if<float>(&it->second);
    require(f != nullptr && std::bit_cast<std::uint32_t>(*f) == std::bit_cast<std::uint32_t>(v));
  }
  require(fw::load_host_state(s.instance, *saved).ok());
  require(fw::save_host_state(s.instance) == saved);
  return 0;
}
