// The VST3 wrapper's own cost per process call (256 frames at 48 kHz,
// stereo) around a plug-in that does nothing: checking the host's block,
// try-lock, flush-to-zero, zeroing the output, reading the host's queues and
// events, the block renderer and the silence flags. Once with no events,
// once with 64 parameter changes (automation of 64 parameters, one point
// each), the host's queue calls included.
#include <benchmark/benchmark.h>

#include <vector>

#include "framework/host_params.hpp"
#include "framework/vst3/vst3.hpp"
#include "korvel/params.hpp"
#include "tests/host/idle_plugin.hpp"
#include "tests/host/vst3_test_host.hpp"

namespace {

using namespace fw::vst3;
using namespace korvel::test::vst3host;

void run(benchmark::State& state, ParamChanges& changes) {
  fw::Vst3Factory factory(korvel::test::idle_plugin_definition());
  PClassInfo info;
  factory.getClassInfo(0, &info);
  HostApplication app;
  Instance plugin;
  plugin.create(&factory, info.cid);
  plugin.component->initialize(&app);
  ProcessSetup setup{kRealtime, kSample32, 256, 48000.0};
  // A refused step would leave only the inactive early exit to time.
  if (plugin.processor->setupProcessing(&setup) != kResultOk ||
      plugin.component->setActive(true) != kResultOk) {
    state.SkipWithError("the plug-in did not activate");
    return;
  }
  plugin.processor->setProcessing(true);
  std::vector<float> left(256), right(256);
  float* channels[2] = {left.data(), right.data()};
  AudioBusBuffers bus{};
  bus.numChannels = 2;
  bus.channelBuffers32 = channels;
  EventList events;
  ProcessContext context{};
  context.state = kPlaying | kTempoValid;
  context.sampleRate = 48000.0;
  context.tempo = 120.0;
  ProcessData data{};
  data.numSamples = 256;
  data.numOutputs = 1;
  data.outputs = &bus;
  data.inputParameterChanges = &changes;
  data.inputEvents = &events;
  data.processContext = &context;
  for (auto _ : state) {
    benchmark::DoNotOptimize(plugin.processor->process(&data));
    benchmark::ClobberMemory();
  }
  plugin.component->setActive(false);
  plugin.component->terminate();
}

void BM_Vst3ProcessNoEvents(benchmark::State& state) {
  ParamChanges none;
  run(state, none);
}

void BM_Vst3Process64Automation(benchmark::State& state) {
  ParamChanges changes;
  const auto& table = korvel::param_table();
  for (std::uint32_t i = 0; i < 64; ++i)
    changes.add(fw::host_id_from_string(table[i * 3].id), static_cast<int32>(i * 4), 0.5);
  run(state, changes);
}

BENCHMARK(BM_Vst3ProcessNoEvents);
BENCHMARK(BM_Vst3Process64Automation);

}  // namespace
