/*
 * Builds one frame by appending SVG elements to a single string: background, header, the page the
 * state selects, the bottom strip, then the open overlays. SVG paints later elements over earlier
 * ones, so the order of the calls is also the stacking order. The helpers keep nothing between
 * frames; they read the parameters and the state and append. Positions are fixed numbers in the
 * panel's own coordinates, and the mouse code tests presses against its own copies of them, so a
 * button moved here has to be moved there too.
 */
#include "korvel/editor/panel.hpp"

#include <cmath>

#include "korvel-core/base/numeric.hpp"
#include "korvel/editor/fx_page.hpp"
#include "korvel/editor/mseg_ui.hpp"
#include "korvel/editor/overlays.hpp"
#include "korvel/editor/svg_text.hpp"
#include "korvel/sounds/unicode.hpp"
#include "korvel/voice_mode.hpp"

namespace korvel {
namespace {

// A frame of the SYNTH page is about 40 kB.
constexpr std::size_t kFrameReserve = 64 * 1024;

constexpr std::string_view kSuperSawCaption = "DEGREE-11 CURVE";  // the detune law
// A new caption of another length fails the build here.
static_assert(kSuperSawCaption.size() == 15);

// Only y differs between the two tabs. With a height of 26, y 36 and 72 give the ranges 36 to 62
// and 72 to 98 that on_press tests.
void page_tab(std::string& out, double y, std::string_view label, bool shown) {
  if (shown)
    svg_lit_button(out, 242, y, 78, 26, label);
  else
    svg_plain_button(out, 242, y, 78, 26, label);
}

void header(std::string& out, const PanelState& state) {
  svg_text_element(out, 30, 66, 43, colour::kLight, "Korvel");
  svg_text_element(out, 32, 91, 10, colour::kCaption, "VELLANOR  /  CIRCUIT SYNTHESIZER");
  page_tab(out, 36, "SYNTH", !state.fx_page);
  page_tab(out, 72, "FX", state.fx_page);
  svg_text_element(out, 346, 29, 9, colour::kCaption, "SOUND LIBRARY");
  // A copy, because the mark is appended to it and the state is read only.
  std::string name = state.shown_name;
  if (state.modified) name += " \xE2\x80\xA2";  // U+2022
  svg_plain_button(out, 340, 40, 430, 38, name);
  // The 512 is fixed text, not a count of the sounds found.
  svg_text_element(out, 350, 96, 10, colour::kAccent,
                   unicode_upper(state.shown_category) + "  /  512 FACTORY SOUNDS");
  // The four buttons from here on share y 40 to 78 with press_preset_bar, which tests the same x
  // ranges: 782 to 812, 820 to 850, 868 to 924 and 934 to 990.
  svg_plain_button(out, 782, 40, 30, 38, "\xE2\x80\xB9");  // U+2039
  svg_plain_button(out, 820, 40, 30, 38, "\xE2\x80\xBA");  // U+203A
  svg_plain_button(out, 868, 40, 56, 38, "SAVE");
  svg_plain_button(out, 934, 40, 56, 38, "LOAD");
  svg_text_element(out, 871, 96, 9, colour::kCaption, "EXPORT .KORVEL");
  out +=
      "<path d=\"M28 118H1092\" stroke=\"#ed6c46\" stroke-width=\"2\"/>"
      "<path d=\"M28 123H1092\" stroke=\"#dce0d8\" stroke-width=\"2\"/>";
}

// x and y are the top left corner. The views point at string literals, so the table owns no text.
struct Section {
  double x, y, w, h;
  std::string_view number, title;
};
constexpr Section kSections[] = {
    {28, 132, 326, 310, "01", "OSCILLATOR"},       {374, 132, 300, 310, "02", "LADDER FILTER"},
    {694, 132, 398, 310, "03", "CONTOUR / MIXER"}, {28, 464, 326, 202, "04", "MODULATION"},
    {374, 464, 718, 210, "05", "ARPEGGIATOR"},
};

// The section backgrounds go first; the controls, lamp, captions and meter are painted over them.
void synth_page(std::string& out, const SynthParams& params, const PanelState& state) {
  for (const Section& s : kSections) {
    append_svg(out,
               "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"8\" fill=\"#1d2123\" "
               "stroke=\"#353a3c\"/>",
               s.x, s.y, s.w, s.h);
    svg_text_element(out, s.x + 20, s.y + 28, 10, colour::kAccent, s.number);
    svg_text_element(out, s.x + 49, s.y + 28, 12, "#c8cbc6", s.title);
  }
  draw_panel_controls(out, params, synth_panel_controls(), state.hovered_control);

  // The voice lamp glows with the voice meter.
  const float v = clamp01(state.voice_meter);
  // Glow, dark disc and core are stacked in this order. At v = 0.5 the glow has opacity 0.11 and
  // the core 0.5; at 0 both vanish and the dark disc remains.
  append_svg(out,
             "<circle cx=\"506\" cy=\"349\" r=\"10\" fill=\"#ed6c46\" opacity=\"{}\"/>"
             "<circle cx=\"506\" cy=\"349\" r=\"6\" fill=\"#43271e\" stroke=\"#644235\"/>"
             "<circle cx=\"506\" cy=\"349\" r=\"5\" fill=\"#ff794b\" opacity=\"{}\"/>",
             0.22f * v, v);

  const bool super_saw = voice_mode(params[kParamMode].value()) == VoiceMode::supersaw;
  svg_text_element(out, 189, 347, 15, "#dce0d8",
                   super_saw ? "7 \xC3\x97 SAW" : "2 \xC3\x97 VCO");  // U+00D7
  svg_text_element(out, 189, 370, 9, "#8c999b",
                   super_saw ? kSuperSawCaption : "Korvel CIRCUIT CORE");
  svg_text_element(out, 189, 393, 9, "#8c999b",
                   super_saw ? "8 NOTE POLYPHONY" : "ONE LADDER. BIG SOUND.");
  svg_text_element(out, 191, 652, 9, "#8c999b", "FREE-RUNNING LFO");

  // The output meter: 16 segments, lit up to the quantised level.
  const int lit = saturating_cast<int>(clamp01(state.output_meter) * 16.0f);
  for (int k = 0; k < 16; ++k)
    append_svg(out, "<rect x=\"{}\" y=\"576\" width=\"15\" height=\"25\" rx=\"2\" fill=\"{}\"/>",
               673 + 24 * k, k < lit ? "#ed6c46" : "#313b3d");
  svg_text_element(out, 674, 625, 9, colour::kHint, "SAMPLE-CLOCKED  /  MIDI + HOST TEMPO");
}

void bottom_strip(std::string& out, const SynthParams& params, const PanelState& state) {
  svg_text_element(out, 30, 709, 9, colour::kHint, "MULTI ON: ORANGE  /  AD ON: WHITE");
  // The status can hold an error text of any length, so it is cut before drawing.
  svg_text_element(out, 30, 748, 10, "#a8b0ae", utf8_prefix(state.status_line, 100));
  // Keys are spaced 24 apart, which on_press relies on when it divides by 24. k = 13 is key 61: s
  // is 1, so it is dark unless held, and its x is 732.
  for (int k = 0; k < 24; ++k) {
    std::string_view fill;
    const int s = k % 12;
    // The shift binds tighter than the &, so this tests bit k. A held key takes the accent whether
    // it is a dark or a light one.
    if (state.key_mask >> k & 1u)
      fill = colour::kAccent;
    else if (s == 1 || s == 3 || s == 6 || s == 8 || s == 10)
      fill = "#2b3437";
    else
      fill = "#c3cbc7";
    append_svg(out, "<rect x=\"{}\" y=\"687\" width=\"21\" height=\"43\" rx=\"3\" fill=\"{}\"/>",
               420 + 24 * k, fill);
  }
  svg_plain_button(out, 1010, 687, 82, 43, "PANIC");

  // MULTI-STAGE ENV.: white while the AD envelope modulates, orange while the
  // multi-stage envelope is on, else plain.
  const float enable = params[kParamMsegFirst].value();
  const Parameter* amount = param_by_id(params, "mseg_amount");
  const float a = amount ? amount->value() : 0.0f;
  constexpr std::string_view kLabel = "MULTI-STAGE ENV.";
  // An enabled multi-stage envelope wins over the amount: enable 1 with amount 0.3 is orange,
  // enable 0 with 0.3 is white. A missing amount parameter reads as 0 and so never gives white.
  if (enable <= 0.5f && a != 0.0f)  // a not-a-number amount counts as set
    svg_button(out, 236, 687, 170, 43, colour::kLight, colour::kLight, kLabel,
               colour::kLabelOnLight);
  else if (enable > 0.5f)
    svg_lit_button(out, 236, 687, 170, 43, kLabel);
  else
    svg_plain_button(out, 236, 687, 170, 43, kLabel);
}

}  // namespace

std::string render_panel_svg(const SynthParams& params, const PanelState& state) {
  std::string out;
  out.reserve(kFrameReserve);
  out +=
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1120\" height=\"760\" "
      "viewBox=\"0 0 1120 760\"><rect width=\"1120\" height=\"760\" rx=\"12\" "
      "fill=\"#141819\"/><g font-family=\"URW Gothic, sans-serif\">";
  header(out, state);
  if (state.fx_page) {
    // The first synth row stays visible on the FX page, where current_controls also lists it
    // first. It gets no hover colour there.
    draw_panel_controls(out, params, synth_panel_controls().first<1>(), std::nullopt);
    fx_page_svg(out, params, state);
  } else {
    synth_page(out, params, state);
  }
  bottom_strip(out, params, state);
  // Each flag is tested by itself, so several overlays can be drawn in one frame. The about box
  // comes last and covers the others, just as on_press tests it ahead of them.
  if (state.envelope_open) envelope_panel_svg(out, params, state);
  if (state.library_open) sound_library_svg(out, state);
  if (state.save_open) save_dialog_svg(out, state);
  if (state.about_open) about_box_svg(out);
  out += "</g></svg>";
  return out;
}

}  // namespace korvel
