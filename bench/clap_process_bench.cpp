// The CLAP wrapper's own cost per process call (256 frames at 48 kHz,
// stereo) around a plug-in that does nothing: try-lock, flush-to-zero,
// zeroing the output, event translation and the block renderer. Once with
// no events, once with 64 parameter changes (automation of 64 parameters).
#include <benchmark/benchmark.h>

#include <vector>

#include "framework/clap/clap_factory.hpp"
#include "framework/host_params.hpp"
#include "korvel/params.hpp"
#include "tests/host/clap_test_host.hpp"
#include "tests/host/idle_plugin.hpp"

namespace {

using namespace fw::clap;
using korvel::test::ClapInstance;
using korvel::test::ClapTestHost;
using korvel::test::EventList;

void run(benchmark::State& state, const EventList& in) {
  ClapFactory factory(korvel::test::idle_plugin_definition());
  ClapTestHost host;
  ClapInstance instance(factory.table(), host, "vellanor.idle.synth");
  const clap_plugin* p = instance.plugin;
  // A refused step would leave only the inactive early exit to time.
  if (!p->init(p) || !p->activate(p, 48000.0, 1, 256) || !p->start_processing(p)) {
    state.SkipWithError("the plug-in did not activate");
    return;
  }
  std::vector<float> left(256), right(256);
  float* channels[2] = {left.data(), right.data()};
  clap_audio_buffer buffer{};
  buffer.data32 = channels;
  buffer.channel_count = 2;
  korvel::test::OutputList out;
  clap_process process{};
  process.frames_count = 256;
  process.audio_outputs = &buffer;
  process.audio_outputs_count = 1;
  process.in_events = in.input();
  process.out_events = out.output();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p->process(p, &process));
    benchmark::ClobberMemory();
  }
}

void BM_ClapProcessNoEvents(benchmark::State& state) {
  run(state, EventList());
}

void BM_ClapProcess64Automation(benchmark::State& state) {
  EventList in;
  const auto& table = korvel::param_table();
  for (std::uint32_t i = 0; i < 64; ++i) {
    const auto& row = table[i * 3];
    in.add(EventList::param(i * 4, fw::host_id_from_string(row.id), (row.min + row.max) / 2));
  }
  run(state, in);
}

BENCHMARK(BM_ClapProcessNoEvents);
BENCHMARK(BM_ClapProcess64Automation);

}  // namespace
