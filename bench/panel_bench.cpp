// The editor's frame cost on the SYNTH page: the panel writer's SVG text (for
// the default sound, and for a state that changes every frame: moving meters,
// held keys, a hovered knob, a turned knob), and a whole changed frame as the
// window makes it (text, parse, rasterise) at scale 1 and 2. The editor
// redraws at most every 33 ms; a frame must stay well under 15 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "korvel/editor/panel.hpp"
#include "platform/svg.hpp"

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

// Text, parse and rasterisation of a frame whose text changed (the meters
// move), at the window scale given in quarters (4: scale 1, 8: scale 2).
void BM_SynthPageFrame(benchmark::State& state) {
  using namespace korvel::platform;
  const double scale = static_cast<double>(state.range(0)) / 4.0;
  const auto params = SynthParams::make_default();
  PanelState panel;
  panel.shown_name = std::string(kInitPresetName);
  auto fonts = FontDatabase::with_embedded_font();
  SvgOptions options;
  options.fonts = fonts.get();
  SvgRenderer renderer;
  const auto w = static_cast<std::uint32_t>(1120 * scale);
  const auto h = static_cast<std::uint32_t>(760 * scale);
  const Transform transform{static_cast<float>(w) / 1120.0f, static_cast<float>(h) / 760.0f, 0, 0};
  std::uint32_t frame = 0;
  for (auto _ : state) {
    panel.output_meter = static_cast<float>(frame % 17) / 16.0f;
    panel.voice_meter = static_cast<float>(frame % 33) / 32.0f;
    ++frame;
    const std::string text = render_panel_svg(*params, panel);
    const SvgParse parsed = parse_svg(text, options);
    auto pixmap = Pixmap::create(w, h);
    renderer.render(parsed.document, *pixmap, transform);
    benchmark::DoNotOptimize(pixmap->data());
  }
}
BENCHMARK(BM_SynthPageFrame)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
