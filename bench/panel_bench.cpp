// The editor's frame cost: on the SYNTH page the panel writer's SVG text (for
// the default sound, and for a state that changes every frame: moving meters,
// held keys, a hovered knob, a turned knob) and a whole changed frame as the
// window makes it (text, parse, rasterise) at scale 1 and 2, and a window's
// first frame; the same with the envelope editor open and with the FX page
// scrolled. The editor redraws at most every 33 ms; a frame must stay well
// under 15 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "graphics/svg.hpp"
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

// A changed frame as the window makes it: the text parsed and rasterised at
// a window scale given in quarters (4: scale 1, 8: scale 2).
class FramePipeline {
 public:
  explicit FramePipeline(std::int64_t quarters)
      : fonts_(korvel::graphics::FontDatabase::with_embedded_font()),
        w_(static_cast<std::uint32_t>(1120 * static_cast<double>(quarters) / 4.0)),
        h_(static_cast<std::uint32_t>(760 * static_cast<double>(quarters) / 4.0)) {
    options_.fonts = fonts_.get();
  }
  // The window keeps its buffer and clears it for each new frame.
  void draw(const std::string& text) {
    using namespace korvel::graphics;
    const SvgParse parsed = parse_svg(text, options_);
    if (!pixmap_) pixmap_ = Pixmap::create(w_, h_);
    pixmap_->clear();
    renderer_->render(
        parsed.document, *pixmap_,
        Transform{static_cast<float>(w_) / 1120.0f, static_cast<float>(h_) / 760.0f, 0, 0});
    benchmark::DoNotOptimize(pixmap_->data());
  }
  // A renderer that has drawn no text yet, as in a window's first frame.
  void forget_texts() { renderer_ = std::make_unique<korvel::graphics::SvgRenderer>(); }

 private:
  std::unique_ptr<korvel::graphics::FontDatabase> fonts_;
  korvel::graphics::SvgOptions options_;
  std::unique_ptr<korvel::graphics::SvgRenderer> renderer_ =
      std::make_unique<korvel::graphics::SvgRenderer>();
  std::uint32_t w_, h_;
  std::optional<korvel::graphics::Pixmap> pixmap_;
};

// Text, parse and rasterisation of a frame whose text changed (the meters
// move).
void BM_SynthPageFrame(benchmark::State& state) {
  const auto params = SynthParams::make_default();
  PanelState panel;
  panel.shown_name = std::string(kInitPresetName);
  FramePipeline pipeline(state.range(0));
  std::uint32_t frame = 0;
  for (auto _ : state) {
    panel.output_meter = static_cast<float>(frame % 17) / 16.0f;
    panel.voice_meter = static_cast<float>(frame % 33) / 32.0f;
    ++frame;
    pipeline.draw(render_panel_svg(*params, panel));
  }
}
BENCHMARK(BM_SynthPageFrame)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// A window's first frame (or the first after a resize): no text drawn before,
// so every text is rasterised afresh.
void BM_SynthPageFirstFrame(benchmark::State& state) {
  const auto params = SynthParams::make_default();
  PanelState panel;
  panel.shown_name = std::string(kInitPresetName);
  FramePipeline pipeline(state.range(0));
  for (auto _ : state) {
    pipeline.forget_texts();
    pipeline.draw(render_panel_svg(*params, panel));
  }
}
BENCHMARK(BM_SynthPageFirstFrame)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// The envelope editor open over the SYNTH page with a point being dragged:
// the contour (1009 samples) is sampled afresh for every frame. Arg 0 is the
// text alone; 4 and 8 the whole changed frame at scale 1 and 2.
void BM_EnvelopeEditorFrame(benchmark::State& state) {
  const auto params = SynthParams::make_default();
  PanelState panel;
  panel.shown_name = std::string(kInitPresetName);
  panel.envelope_open = true;
  panel.envelope.selected_node = 3;
  Parameter& level = *param_by_id(*params, "mseg_p2_y");
  std::optional<FramePipeline> pipeline;
  if (state.range(0) > 0) pipeline.emplace(state.range(0));
  std::uint32_t frame = 0;
  for (auto _ : state) {
    level.set_plain(static_cast<float>(frame++ % 100) / 100.0f);
    const std::string text = render_panel_svg(*params, panel);
    if (pipeline)
      pipeline->draw(text);
    else
      benchmark::DoNotOptimize(text.size());
  }
}
BENCHMARK(BM_EnvelopeEditorFrame)->Arg(0)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// The FX page scrolled into the middle of the stack (phaser to stereo delay)
// and moving by an auto-scroll step every frame, a header drag with its drop
// line and a hovered knob. Arg as above.
void BM_FxPageFrame(benchmark::State& state) {
  const auto params = SynthParams::make_default();
  PanelState panel;
  panel.shown_name = std::string(kInitPresetName);
  panel.fx_page = true;
  panel.hovered_control = 30;
  FxHeaderDrag drag;
  drag.source_slot = 2;
  drag.target_slot = 4;
  drag.moved = true;
  panel.fx_header_drag = drag;
  std::optional<FramePipeline> pipeline;
  if (state.range(0) > 0) pipeline.emplace(state.range(0));
  std::uint32_t frame = 0;
  for (auto _ : state) {
    panel.fx_scroll = 640.0 + 14.0 * static_cast<double>(frame++ % 8);
    const std::string text = render_panel_svg(*params, panel);
    if (pipeline)
      pipeline->draw(text);
    else
      benchmark::DoNotOptimize(text.size());
  }
}
BENCHMARK(BM_FxPageFrame)->Arg(0)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
