// The envelope editor's drawing: panel, buttons, controls, the selected
// node's depth and wave, the count line, the graph with its grid, the filled
// contour, the breakpoints, the selected breakpoint's handles and the help.
#include <charconv>
#include <cmath>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel/editor/controls.hpp"
#include "korvel/editor/mseg_ui.hpp"
#include "korvel/editor/svg_text.hpp"

namespace korvel {
namespace {

// One more than the 1008 intervals across the graph, so the first and last samples fall exactly on
// 0 and 1.
constexpr std::size_t kContourSamples = 1009;  // one per pixel column of the graph

// Looks up a parameter that must exist; a misspelt id stops the program instead of drawing a wrong
// value.
const Parameter& known(const SynthParams& params, std::string_view id) {
  const Parameter* p = param_by_id(params, id);
  if (p == nullptr) stop("envelope control exists");
  return *p;
}

void plain_button(std::string& out, const EnvelopeButton& button, std::string_view label) {
  svg_plain_button(out, button.x, button.y, button.width, button.height, label);
}

// Drops the fraction, so 2.9 becomes 2. A plain cast of an out-of-range float would be undefined
// behaviour, hence saturating_cast.
std::uint32_t truncated(float v) {
  return saturating_cast<std::uint32_t>(v);
}

// Expects a value already scaled by 100.
std::string percent(double v) {
  std::string text = fixed_text(v, 0);
  text += '%';
  return text;
}

std::string wave_name(float v) {
  return std::string(node_wave_name(static_cast<NodeWave>(truncated(v))));
}

// A coordinate with two decimals and a point whatever the process locale
// (a host may have set a decimal comma): to_chars rounds the exact value as
// "%.2f" does in the C locale.
void append_two_decimals(std::string& out, double v) {
  // Ample for graph coordinates, the longest of which look like "1064.00".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  out.append(buf, r.ptr);
}

// The path data of the contour: "M x y " then "L x y " per column.
void contour_data(std::string& out, const CompiledEnvelope& envelope) {
  for (std::size_t s = 0; s < kContourSamples; ++s) {
    const double p = static_cast<double>(s) / 1008.0;
    const double x = p * 1008.0 + 56.0;
    // SVG's y grows downwards, so the value is flipped: 1 lies at 244, 0 at 484, and 0.25 at 0.75
    // * 240 + 244 = 424.
    const double y = (1.0 - evaluate_envelope(envelope, p)) * 240.0 + 244.0;
    out += s == 0 ? "M " : "L ";
    append_two_decimals(out, x);
    out += ' ';
    append_two_decimals(out, y);
    out += ' ';
  }
}

}  // namespace

// Tests the ids with their own wording one by one and shows the rest as a percentage, so a new
// control with another unit needs its branch before the last line.
std::string envelope_value_text(const SynthParams& params, std::string_view id) {
  const float v = known(params, id).value();
  if (id == "mseg_duration") return fixed_text(v, 2) + " s";
  if (id == "mseg_mode") {
    constexpr std::string_view kModes[] = {"ONCE", "LOOP", "HOLD"};
    return std::string(kModes[saturating_index(v, 3)]);
  }
  if (id == "mseg_target") {
    const std::uint32_t t = truncated(v);
    // Values 0 and 1 both read as the filter, 2 as pitch, and anything higher as volume.
    return t <= 1 ? "FILTER" : t == 2 ? "OSCILLATOR PITCH" : "VOLUME (OUTPUT)";
  }
  if (id == "mseg_gridx" || id == "mseg_gridy") {
    std::string text = id == "mseg_gridx" ? "X  " : "Y  ";
    // The parameter holds an exponent: 3 shows as 8. The cap at 62 keeps the shift below the
    // 64-bit width, beyond which it would be undefined.
    append_number(text, static_cast<std::uint64_t>(1) << std::min<std::uint32_t>(truncated(v), 62));
    return text;
  }
  if (id == "mseg_snap") return v > 0.5f ? "SNAP ON" : "SNAP OFF";
  if (id == "mseg_brush") return "BRUSH: " + wave_name(v);
  if (id == "mseg_enable") return v > 0.5f ? "MULTI ON" : "AD MODE";
  return percent(v * 100.0f);  // curve, attack, decay, amount
}

// Draws caption, dial, pointer and value around the centre x, y. The position is expected in 0 to
// 1 and is not clamped here.
void envelope_knob_svg(std::string& out, double x, double y, std::string_view caption,
                       std::string_view value_text, float position) {
  svg_text_element(out, x, y - 40, 9, colour::kHint, caption, "middle");
  append_svg(out,
             "<circle cx=\"{}\" cy=\"{}\" r=\"28\" fill=\"#111719\" stroke=\"#414b4e\" "
             "stroke-width=\"2\"/><circle cx=\"{}\" cy=\"{}\" r=\"23\" fill=\"#282e30\"/>",
             x, y, x, y);
  // Maps the position onto a 270 degree sweep: 0 gives -225, 0.5 gives -90 and 1 gives 45.
  const double a = static_cast<double>(position * 270.0f - 225.0f);
  const SvgPoint p0 = polar_point(x, y, a, 17), p1 = polar_point(x, y, a, 24);
  append_svg(out,
             "<path d=\"M{} {}L{} {}\" stroke=\"#ed6c46\" stroke-width=\"3\" "
             "stroke-linecap=\"round\"/>",
             p0.x, p0.y, p1.x, p1.y);
  svg_text_element(out, x, y + 48, 11, colour::kAccent, value_text, "middle");
}

// The envelope is compiled once, and the contour, breakpoints, handles and count all read that one
// result, so they agree within a frame. Later elements cover earlier ones, which is why the
// background and grid precede the curve and the handles come after the breakpoints.
void envelope_panel_svg(std::string& out, const SynthParams& params, const PanelState& state) {
  const EnvelopeSettings settings = envelope_snapshot(params);
  const CompiledEnvelope envelope = compile_envelope(settings);
  const std::uint32_t node = state.envelope.selected_node;

  out +=
      "<rect x=\"28\" y=\"132\" width=\"1064\" height=\"542\" rx=\"8\" fill=\"#1b2123\" "
      "stroke=\"#596265\"/>";
  svg_text_element(out, 50, 166, 16, "#e2e5de", "MULTI-STAGE ENVELOPE");
  plain_button(out, kEnvelopeSaveButton, "SAVE");
  plain_button(out, kEnvelopeLoadButton, "LOAD");
  svg_text_element(out, 1068, 165, 11, colour::kAccent, "CLOSE \xC3\x97", "end");  // U+00D7

  for (const PanelControl& row : envelope_editor_controls()) {
    const std::string value = envelope_value_text(params, row.id);
    const Parameter& p = known(params, row.id);
    if (row.kind == ControlKind::kKnob) {
      // The pointer takes the unmodulated value, so modulation does not turn the knob.
      envelope_knob_svg(out, row.x, row.y, row.caption, value, p.unmodulated_normalized_value());
      continue;
    }
    // Only the rows below y 500 have a caption, centred over the button; the others rely on their
    // value text alone.
    if (row.y > 500)
      svg_text_element(out, row.x + row.w / 2, 519, 9, colour::kHint, row.caption, "middle");
    // Only the two switches can light up, with the same 0.5 threshold that picks their ON and OFF
    // texts.
    const bool lit = (row.id == "mseg_snap" || row.id == "mseg_enable") && p.value() > 0.5f;
    if (lit)
      svg_lit_button(out, row.x, row.y, row.w, row.h, value);
    else
      svg_plain_button(out, row.x, row.y, row.w, row.h, value);
  }

  // The selected node must have depth and wave parameters, or known stops the program. The depth
  // serves both as text and as knob position: 0.4 shows "40%" and turns the pointer to 0.4.
  const double depth = known(params, envelope_node_param_id(node, "depth")).value();
  envelope_knob_svg(out, 870, 558, "NODE DEPTH", percent(depth * 100.0), static_cast<float>(depth));
  svg_plain_button(
      out, 536, 190, 190, 30,
      "NODE: " + wave_name(known(params, envelope_node_param_id(node, "wave")).value()));

  std::string count;
  // Two breakpoints are left out of the count, so five compiled ones read "3 / 16 POINTS". The
  // subtraction relies on the envelope having at least two.
  append_number(count, static_cast<std::uint64_t>(envelope.count - 2));
  count += " / 16 POINTS   \xC2\xB7   NODE ";  // U+00B7
  append_number(count, static_cast<std::uint64_t>(node));
  svg_text_element(out, 750, 209, 10, "#a8b0ae", count);

  out +=
      "<rect x=\"56\" y=\"244\" width=\"1008\" height=\"240\" fill=\"#171c1e\" "
      "stroke=\"#41494b\"/>";
  const EnvelopeGrid grid = envelope_grid(params);
  // Starts at 1 because the frame already draws the edges. Four cells give lines at x 308, 560 and
  // 812; with one cell or none the loop does not run, so there is no division by zero.
  for (std::uint32_t i = 1; i < grid.cells; ++i)
    append_svg(out, "<path d=\"M{} 244V484\" stroke=\"#30393b\"/>",
               static_cast<double>(i) * 1008.0 / grid.cells + 56.0);
  // The same for the height of 240: four steps give lines at y 304, 364 and 424.
  for (std::uint32_t i = 1; i < grid.steps; ++i)
    append_svg(out, "<path d=\"M56 {}H1064\" stroke=\"#30393b\"/>",
               static_cast<double>(i) * 240.0 / grid.steps + 244.0);

  std::string data;
  // A sample such as "L 1064.00 484.00 " takes 17 characters, so the string need not grow while
  // values stay within 0 to 1.
  data.reserve(kContourSamples * 18);
  contour_data(data, envelope);
  // The contour is written twice: closed along the bottom edge for the faint fill, and open for
  // the line, which would otherwise also run down the sides and along the base.
  append_svg(out,
             "<path d=\"{} L1064 484 L56 484 Z\" fill=\"#ed6c46\" opacity=\"0.08\"/>"
             "<path d=\"{}\" fill=\"none\" stroke=\"#ed6c46\" stroke-width=\"2\"/>",
             data, data);

  const EnvelopeBreakpoint* selected = nullptr;
  for (std::size_t i = 0; i < envelope.count; ++i) {
    const EnvelopeBreakpoint& bp = envelope.breakpoints[i];
    // Matches the breakpoint's source, not its index in the compiled array. If none matches,
    // selected stays null and no handles are drawn.
    if (bp.source == node) selected = &bp;
    append_svg(out,
               "<circle cx=\"{}\" cy=\"{}\" r=\"5\" fill=\"#202628\" stroke=\"{}\" "
               "stroke-width=\"2\"/>",
               envelope_graph_x(bp.x), envelope_graph_y(bp.y),
               bp.source == node ? "#ffffff" : "#ff956f");
  }
  if (selected != nullptr) {
    // The incoming side first, then the outgoing one; a side without a curve handle is skipped.
    for (const bool out_handle : {false, true}) {
      const auto place = envelope_curve_handle(envelope, node, out_handle);
      if (!place) continue;
      const double hx = envelope_graph_x(place->x), hy = envelope_graph_y(place->y);
      // The dashed line joins the breakpoint to the handle's centre, and the offset of 4 centres
      // the 8 by 8 square there.
      append_svg(out,
                 "<path d=\"M{} {}L{} {}\" stroke=\"#a6b0ae\" stroke-dasharray=\"3 3\"/>"
                 "<rect x=\"{}\" y=\"{}\" width=\"8\" height=\"8\" fill=\"#d8dad5\"/>",
                 envelope_graph_x(selected->x), envelope_graph_y(selected->y), hx, hy, hx - 4,
                 hy - 4);
    }
  }

  svg_text_element(out, 56, 632, 10, "#a8b0ae",
                   "DRAG points / square curve handles   \xC2\xB7   DOUBLE-CLICK add / remove   "
                   "\xC2\xB7   CTRL + DRAG wave brush");
  // The text follows the same settings snapshot that the contour was compiled from.
  svg_text_element(out, 56, 654, 9, colour::kHint,
                   settings.enable ? "MULTI: graph controls modulation. Arrow keys move the "
                                     "selected point; Shift is fine. ESC closes."
                                   : "AD MODE: Attack / Decay control modulation. Enable MULTI "
                                     "to play the editable graph. ESC closes.");
}

}  // namespace korvel
