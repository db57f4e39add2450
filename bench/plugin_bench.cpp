// The whole plug-in behind its CLAP wrapper at 48 kHz: the default sound with
// all six effects on, 1 and 4 notes held in POLY and 8 in SUPERSAW, in 64-,
// 128- and 512-sample blocks, single-threaded (no worker pool) and with the
// pool the plug-in sets up for this machine's processors. Rendered offline
// (no deadline), so every voice renders in every block. Reports the median
// and 99th-percentile block time, each also as a multiple of real time (what
// a host at that buffer size sees), and the real-time factor (audio time over
// compute time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/block_times.hpp"
#include "framework/clap/clap_factory.hpp"
#include "framework/host_params.hpp"
#include "korvel/engine/synth_plugin.hpp"
#include "korvel/identity.hpp"
#include "platform/threads.hpp"
#include "tests/host/clap_test_host.hpp"

namespace {

using namespace fw::clap;
using korvel::test::ClapInstance;
using korvel::test::ClapTestHost;
using korvel::test::EventList;

constexpr double kRate = 48000.0;

std::uint32_t one_processor() noexcept {
  return 1;
}

const fw::PluginDefinition& definition(bool pool) {
  static const fw::PluginDefinition single{
      korvel::plugin_info(), [] {
        korvel::SynthPluginEnvironment env;
        env.processors = &one_processor;
        return std::unique_ptr<fw::Plugin>(new korvel::SynthPlugin(env));
      }};
  static const fw::PluginDefinition pooled{
      korvel::plugin_info(), [] { return std::unique_ptr<fw::Plugin>(new korvel::SynthPlugin()); }};
  return pool ? pooled : single;
}

clap_id id_of(std::string_view id) {
  return fw::host_id_from_string(id);
}

// Arguments: block size, voice mode (0 POLY, 1 SUPERSAW), notes, pool (0 or 1).
void BM_Plugin(benchmark::State& state) {
  const auto block = static_cast<std::uint32_t>(state.range(0));
  const double mode = static_cast<double>(state.range(1));
  const int notes = static_cast<int>(state.range(2));
  const bool pool = state.range(3) != 0;
  fw::clap::ClapFactory factory(definition(pool));
  ClapTestHost host;
  ClapInstance instance(factory.table(), host, "vellanor.korvel.synth");
  const clap_plugin* p = instance.plugin;
  const auto* render = static_cast<const clap_plugin_render*>(p->get_extension(p, CLAP_EXT_RENDER));
  if (!p->init(p) || !render->set(p, CLAP_RENDER_OFFLINE) || !p->activate(p, kRate, 1, block) ||
      !p->start_processing(p)) {
    state.SkipWithError("the plug-in did not activate");
    return;
  }
  EventList in;
  in.add(EventList::param(0, id_of("mode"), mode));
  for (const char* fx :
       {"fx_eq_on", "fx_infl_on", "fx_phaser_on", "fx_chorus_on", "fx_delay_on", "fx_reverb_on"})
    in.add(EventList::param(0, id_of(fx), 1.0));
  for (int k = 0; k < notes; ++k) in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 0, 48 + 3 * k));
  instance.process(block, &in);
  const int warm_up = static_cast<int>(kRate / block);  // a second in
  for (int b = 0; b < warm_up; ++b) instance.process(block);

  korvel::bench::time_blocks(state, block, kRate, [&] { instance.process(block); });
  state.counters["processors"] = platform::processor_count();
  state.SetLabel(std::string(mode == 0 ? "POLY " : "SUPERSAW ") + std::to_string(notes) +
                 (notes == 1 ? " note" : " notes") + (pool ? ", pool" : ", single thread"));
  p->stop_processing(p);
  p->deactivate(p);
}

void Cases(benchmark::internal::Benchmark* b) {
  for (const int block : {64, 128, 512})
    for (const int pool : {0, 1}) {
      b->Args({block, 0, 1, pool});
      b->Args({block, 0, 4, pool});
      b->Args({block, 1, 8, pool});
    }
}
BENCHMARK(BM_Plugin)
    ->ArgNames({"block", "mode", "notes", "pool"})
    ->Apply(Cases)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
