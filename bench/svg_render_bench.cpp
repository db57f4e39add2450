// The editor's frame cost: parsing and rasterising a whole panel frame (the
// SYNTH page with all 28 controls, the header and the bottom strip) at scale
// 1 and 2, and the parse and the rasterisation alone. The redraw at scale 1
// should stay under 10 ms.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "graphics/svg.hpp"

namespace {

using namespace korvel::graphics;

std::string frame_text() {
  std::ifstream in(KORVEL_TEST_DATA_DIR "/svg_render/panel_frame.svg", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void BM_ParseAndRenderFrame(benchmark::State& state) {
  const double scale = static_cast<double>(state.range(0)) / 4.0;
  const std::string text = frame_text();
  auto fonts = FontDatabase::with_embedded_font();
  SvgOptions options;
  options.fonts = fonts.get();
  SvgRenderer renderer;
  const auto w = static_cast<std::uint32_t>(1120 * scale),
             h = static_cast<std::uint32_t>(760 * scale);
  // The window keeps its buffer and clears it for each new frame.
  auto pixmap = Pixmap::create(w, h);
  for (auto _ : state) {
    SvgParse parsed = parse_svg(text, options);
    pixmap->clear();
    renderer.render(parsed.document, *pixmap, Transform{w / 1120.0, h / 760.0, 0, 0});
    benchmark::DoNotOptimize(pixmap->data());
  }
}
BENCHMARK(BM_ParseAndRenderFrame)->Arg(4)->Arg(5)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_ParseFrame(benchmark::State& state) {
  const std::string text = frame_text();
  auto fonts = FontDatabase::with_embedded_font();
  SvgOptions options;
  options.fonts = fonts.get();
  for (auto _ : state) benchmark::DoNotOptimize(parse_svg(text, options).document.items.size());
}
BENCHMARK(BM_ParseFrame)->Unit(benchmark::kMillisecond);

void BM_RenderParsedFrame(benchmark::State& state) {
  auto fonts = FontDatabase::with_embedded_font();
  SvgOptions options;
  options.fonts = fonts.get();
  const SvgParse parsed = parse_svg(frame_text(), options);
  SvgRenderer renderer;
  auto pixmap = Pixmap::create(1120, 760);
  for (auto _ : state) {
    pixmap->clear();
    renderer.render(parsed.document, *pixmap, Transform{});
    benchmark::DoNotOptimize(pixmap->data());
  }
}
BENCHMARK(BM_RenderParsedFrame)->Unit(benchmark::kMillisecond);

}  // namespace
