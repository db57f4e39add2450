// The envelope editor: an overlay over the SYNTH page (28..1092 x 132..674)
// with the envelope's graph (x 56..1064, y 244..484), its breakpoints and the
// selected breakpoint's curve handles, the twelve envelope controls, the
// selected node's wave and depth, and SAVE, LOAD and CLOSE.
//
// The editor never changes the envelope itself: every handler reads the
// envelope as the parameters hold it and returns parameter edits, which the
// window sends through the GUI context (apply_envelope_edits). Everything
// runs on the editor's thread. [main]
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/editor.hpp"
#include "korvel/editor/mseg_state.hpp"
#include "korvel/editor/panel_state.hpp"
#include "korvel/envelope/mseg.hpp"
#include "korvel/params.hpp"
#include "platform/window_events.hpp"

namespace korvel {

// One parameter and its new plain value.
struct EnvelopeEdit {
  std::string id;
  float value = 0.0f;
  friend bool operator==(const EnvelopeEdit&, const EnvelopeEdit&) = default;
};
using EnvelopeEdits = std::vector<EnvelopeEdit>;

// What the window does after a press besides applying the edits.
enum class EnvelopeAction : std::uint8_t { none, close, save, load };

struct EnvelopePressResult {
  EnvelopeEdits edits;
  EnvelopeAction action = EnvelopeAction::none;
};

// A button of the overlay, drawn and hit-tested from the one rectangle: (x, y)
// its top-left corner, width x height its size. A press hits it from the left
// and top edges up to, not including, the right and bottom ones.
struct EnvelopeButton {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  constexpr bool contains(double px, double py) const {
    return x <= px && px < x + width && y <= py && py < y + height;
  }
};
inline constexpr EnvelopeButton kEnvelopeSaveButton{812, 144, 70, 30};
inline constexpr EnvelopeButton kEnvelopeLoadButton{894, 144, 70, 30};

// "mseg_p{point}_{field}" (x, y, on) and "mseg_n{node}_{field}" (in, out,
// wave, depth).
std::string envelope_point_param_id(std::size_t point, std::string_view field);
std::string envelope_node_param_id(std::size_t node, std::string_view field);

// Graph geometry: position p at x = 56 + 1008 p, level v at y = 244 + 240 (1 - v).
inline double envelope_graph_x(double p) {
  return p * 1008.0 + 56.0;
}
inline double envelope_graph_y(double v) {
  return (1.0 - v) * 240.0 + 244.0;
}

// The grid as the parameters set it: 2^gx cells and 2^gy steps, snapping on
// while `mseg_snap` is above 0.5.
struct EnvelopeGrid {
  std::uint32_t cells = 8;
  std::uint32_t steps = 4;
  bool snap = false;
};
EnvelopeGrid envelope_grid(const SynthParams& params);

// Both clamped to 0..1 and, with snapping on, moved to the nearest grid line.
std::pair<double, double> envelope_snap_to_grid(const EnvelopeGrid& grid, double p, double v);

// The place (position, level) of one curve handle of the breakpoint that
// carries `node`, and the index of the handle's segment's first breakpoint;
// none when the node has no breakpoint or the handle no segment.
struct EnvelopeHandlePlace {
  double x = 0.0;
  double y = 0.0;
  std::size_t segment = 0;
};
std::optional<EnvelopeHandlePlace> envelope_curve_handle(const CompiledEnvelope& envelope,
                                                         std::uint32_t node, bool out_handle);

// The node of a breakpoint at position p, taking a point for it when needed
// (the brush's cell edges): the ends at 0 and 1; a point that is on within
// 5e-4 of p (moved to p at level 0); else the first point that is off,
// switched on at (p, 0) with a fresh node. None when all 16 are in use.
std::optional<std::uint32_t> envelope_find_or_add_point(EnvelopePoints& points,
                                                        EnvelopeNodes& nodes, double p);

// The edits that move the breakpoint of `node` towards (p, v): the ends move
// only in level (`mseg_start`); a point stays 0.001 inside its neighbours and,
// with snapping on, on the grid lines between them.
EnvelopeEdits envelope_move_point(const SynthParams& params, std::uint32_t node, double p,
                                  double v);

// A press (either button) inside the overlay. `now` is the monotonic clock.
EnvelopePressResult envelope_editor_mouse(EnvelopeEditorState& state, const SynthParams& params,
                                          double x, double y, bool right_button,
                                          const platform::Modifiers& modifiers,
                                          std::chrono::nanoseconds now);
// A pointer move while a drag exists.
EnvelopeEdits envelope_editor_drag(EnvelopeEditorState& state, const SynthParams& params, double x,
                                   double y, const platform::Modifiers& modifiers);
// The wheel over the overlay, `lines` positive upwards.
EnvelopeEdits envelope_editor_wheel(const SynthParams& params, double x, double y,
                                    std::uint32_t selected_node, float lines,
                                    const platform::Modifiers& modifiers);
// A key press other than Escape: Delete or Backspace removes the selected
// point, the arrows nudge it. No edits for any other key (it may play a note).
EnvelopeEdits envelope_editor_key(const platform::KeyEvent& key, const EnvelopeEditorState& state,
                                  const SynthParams& params);

// Sends edits through the GUI context, skipping ids that name no parameter:
// one complete gesture each with `one_shot`, else inside gestures that stay
// open (listed in state.gestures) until end_envelope_gestures.
void apply_envelope_edits(std::span<const EnvelopeEdit> edits, bool one_shot,
                          EnvelopeEditorState& state, SynthParams& params,
                          fw::ParamEditContext& context);
// Ends the drag and every open gesture.
void end_envelope_gestures(EnvelopeEditorState& state, SynthParams& params,
                           fw::ParamEditContext& context);

// The text of an envelope control's value. [main]
std::string envelope_value_text(const SynthParams& params, std::string_view id);

// Appends the overlay: a pure function of the parameters and the selected
// node. An id that names no parameter stops the program. [main]
void envelope_panel_svg(std::string& out, const SynthParams& params, const PanelState& state);
// One envelope knob: caption, body, pointer at `position` (0..1), value. [main]
void envelope_knob_svg(std::string& out, double x, double y, std::string_view caption,
                       std::string_view value_text, float position);

}  // namespace korvel
