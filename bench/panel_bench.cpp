// The panel writer's cost per frame: the SYNTH page's SVG text for the
// default sound, and for a state that changes every frame (moving meters,
// held keys, a hovered knob). The editor redraws at most every 33 ms; the
// text is a small part of a frame's budget, which must stay well under 15 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "korvel/editor/panel.hpp"

namespace {

using namespace korvel;

void BM_SynthPageText(benchmark::State& state) {
  const auto params = SynthParams::make_default();
  PanelState panel;
  panel.shown_name = std::string(kInitPresetName);
  for (auto _ : state) benchmark::DoNotOptimize(render_panel_svg(*params, panel).size());
}
BENCHMARK(BM_SynthPageText)->Unit(benchmark::kMicrosecond);

void BM_SynthPageTextChanging(benchmark::State& state) {
  const auto params = SynthParams::make_default();
  PanelState panel;
  panel.shown_name = std::string(kInitPresetName);
  std::uint32_t frame = 0;
  for (auto _ : state) {
    panel.output_meter = static_cast<float>(frame % 17) / 16.0f;
    panel.voice_meter = static_cast<float>(frame % 33) / 32.0f;
    panel.key_mask = 1u << (frame % 24);
    panel.hovered_control = frame % 28;
    (*params)[6].set_normalized(static_cast<float>(frame % 100) / 100.0f);  // cutoff
    benchmark::DoNotOptimize(render_panel_svg(*params, panel).size());
    ++frame;
  }
}
BENCHMARK(BM_SynthPageTextChanging)->Unit(benchmark::kMicrosecond);

}  // namespace
