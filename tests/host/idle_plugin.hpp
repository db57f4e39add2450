// A plug-in that does nothing but take its 225 parameters and its events,
// for measuring a wrapper's own cost per process call.
#pragma once

#include <atomic>
#include <memory>

#include "framework/plugin.hpp"
#include "korvel/params.hpp"

namespace korvel::test {

class IdlePlugin final : public fw::Plugin {
 public:
  fw::HostParamSet host_params() override { return {params_, korvel::host_param_map(*params_)}; }
  std::unique_ptr<fw::PluginEditor> create_editor() override { return nullptr; }
  bool initialize(const fw::AudioLayout&, const fw::BufferConfig&) override { return true; }
  void reset() override {}
  fw::ProcessStatus process(const fw::AudioOutput&, const fw::ProcessContext& c) noexcept override {
    events_.fetch_add(c.events.size(), std::memory_order_relaxed);  // keeps the call observable
    return fw::ProcessStatus::keep_alive;
  }
  void deactivate() override {}
  void migrate_host_state(fw::HostState&) override {}
  std::map<std::string, std::string> serialize_fields() const override { return {}; }
  void deserialize_fields(const std::map<std::string, std::string>&) override {}

 private:
  std::shared_ptr<korvel::SynthParams> params_ = korvel::SynthParams::make_default();
  std::atomic<std::size_t> events_{0};
};

// Named "Idle", CLAP id "vellanor.idle.synth", VST3 class id all zeros.
inline const fw::PluginDefinition& idle_plugin_definition() {
  static const fw::PluginDefinition d{[] {
                                        fw::PluginInfo info;
                                        info.name = "Idle";
                                        info.clap_id = "vellanor.idle.synth";
                                        return info;
                                      }(),
                                      [] { return std::unique_ptr<fw::Plugin>(new IdlePlugin()); }};
  return d;
}

}  // namespace korvel::test
