// The envelope editor's input: presses, drags, the wheel and keys turned into
// parameter edits.
#include "korvel/editor/mseg_ui.hpp"

#include <algorithm>
#include <cmath>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel/editor/controls.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;

constexpr double kGraphLeft = 56, kGraphRight = 1064, kGraphTop = 244, kGraphBottom = 484;
constexpr double kHandleHitRadius = 10;
constexpr double kBreakpointHitRadius = 11;
// A double click closer than this to an existing breakpoint adds no point. 0.002 of the 1008 pixel
// wide graph is about two pixels, and twice the spacing that envelope_move_point keeps between
// neighbours.
constexpr double kNewPointClearance = 0.002;
constexpr double kDepthKnobX = 870, kDepthKnobY = 558, kDepthKnobRadius = 40;
constexpr double kPointSpacing = 0.001;
// Parameters hold positions as floats, so a stored cell edge may differ slightly from the double k
// / n. Edges are therefore matched within this tolerance and not by equality.
constexpr double kBrushEdge = 5e-4;
constexpr std::uint32_t kEndNode = 17;
constexpr std::uint32_t kWaveCount = 9;

// The inverse of envelope_graph_x: x = 560 gives 0.5. The result is not clamped, so a pointer
// dragged off the graph gives values outside 0..1, which envelope_snap_to_grid limits.
double pointer_position(double x) {
  return (x - 56.0) / 1008.0;
}
// The inverse of envelope_graph_y, also unclamped. Pixels grow downwards and levels upwards, hence
// the negative divisor: y = 364 gives 0.5.
double pointer_level(double y) {
  return (y - 244.0) / -240.0 + 1.0;
}

// For ids this editor relies on: a missing one is a programming error and stops the program,
// whereas apply_envelope_edits skips an unknown id.
const Parameter& known(const SynthParams& params, std::string_view id) {
  const Parameter* p = param_by_id(params, id);
  if (p == nullptr) stop("envelope control exists");
  return *p;
}

float snapped(const Parameter& p, float plain) {
  return fw::range_snap_to_step(p.range(), p.step(), plain);
}

// 2^value, the value truncated (negatives 0) and kept to a sane shift.
std::uint32_t power_of_two(float value) {
  // Shifting a 32-bit value by 32 or more is undefined, so the exponent stops at 30. A value of
  // 3.7 gives 1 << 3 = 8, and the result is at least 1, which makes it a valid divisor for the
  // grid.
  return 1u << std::min<std::uint32_t>(saturating_cast<std::uint32_t>(value), 30);
}

// The compiled breakpoint that carries a node.
const EnvelopeBreakpoint* breakpoint_of_node(const CompiledEnvelope& c, std::uint32_t node,
                                             std::size_t* index = nullptr) {
  // A breakpoint's index differs from its node number, so the carrier has to be searched for. When
  // no breakpoint carries the node, *index is left as it was.
  for (std::size_t i = 0; i < c.count; ++i)
    if (c.breakpoints[i].source == node) {
      if (index) *index = i;
      return &c.breakpoints[i];
    }
  return nullptr;
}

// The span of the segment from breakpoint i to i + 1; a flat segment with a
// wave uses the wave's height.
double segment_span(const CompiledEnvelope& c, std::size_t i) {
  // Needs i + 1 < c.count. The result is signed: a falling segment has a negative span.
  const EnvelopeBreakpoint& a = c.breakpoints[i];
  double s = c.breakpoints[i + 1].y - a.y;
  // Without a substitute height the handles of a flat wave segment would have no travel. At level
  // 0.8 with depth 0.5 the span is min(0.5, 0.2) = 0.2; at level 1 nothing is left above, so the
  // floor of 0.05 applies.
  if (a.wave != NodeWave::kLinear && std::abs(s) <= 1e-6)
    s = std::max(std::min(a.depth, 1.0 - a.y), 0.05);
  return s;
}

CompiledEnvelope current_envelope(const SynthParams& params) {
  return compile_envelope(envelope_snapshot(params));
}

// Chooses how the wheel moves a parameter: by a fraction of its range for these ids, by one whole
// unit for others. The suffix test catches the depth of every node.
bool continuous_target(std::string_view id) {
  return id.ends_with("depth") || id == "mseg_duration" || id == "mseg_curve" ||
         id == "mseg_attack" || id == "mseg_decay" || id == "mseg_amount";
}

std::uint32_t current_wave(const SynthParams& params, std::uint32_t node) {
  return saturating_cast<std::uint32_t>(
      known(params, envelope_node_param_id(node, "wave")).value());
}

// A click on a box (or a right click on a knob): the current value one step
// up or down, wrapping at the (step-snapped) range ends.
float stepped_with_wrap(const Parameter& p, float step) {
  // The ends are snapped too, so that wrapping lands on a value the step allows. With a range of 0
  // to 8, stepping up from 8 gives 9 and wraps to 0; stepping down from 0 wraps to 8.
  const float lo = snapped(p, p.range().min), hi = snapped(p, p.range().max);
  float v = p.value() + step;
  if (v > hi) v = lo;
  if (v < lo) v = hi;
  return v;
}

// Paints the cells from the last painted one to the pointer's. It works on a copy of the envelope
// and returns the copy's values as edits; in the state it changes only the drag's record of cell
// and level.
EnvelopeEdits brush_stroke(EnvelopeEditorState& state, const SynthParams& params, double x,
                           double y) {
  const EnvelopeGrid grid = envelope_grid(params);
  const auto [p, v] = envelope_snap_to_grid(grid, pointer_position(x), pointer_level(y));
  const std::uint32_t n = grid.cells;
  // At p = 1 the product is n, one past the last cell, so it is limited: with 8 cells, 8 becomes
  // 7.
  const std::uint32_t c = std::min(n - 1, saturating_cast<std::uint32_t>(p * n));
  EnvelopeDrag& drag = state.drag;
  // The first call of a stroke has no earlier cell, so it starts and ends at the pointer's cell
  // and paints just that one.
  const std::uint32_t c0 = drag.started ? drag.last_cell : c;
  const double v0 = drag.started ? drag.last_level : v;
  const NodeWave wave =
      static_cast<NodeWave>(saturating_cast<std::uint32_t>(known(params, "mseg_brush").value()));

  // The parameters do not change during the loop, so each cell must build on this copy to see the
  // points that earlier cells added or switched off.
  EnvelopeSettings work = envelope_snapshot(params);
  EnvelopeEdits edits;
  // A fast move can jump over cells; those between are filled with interpolated depths, so the
  // stroke has no gaps. From cell 2 at 0.2 to cell 6 at 1.0, cell 4 has t = 0.5 and gets 0.6. The
  // loop runs upwards in either direction, while t is measured from the previous cell.
  for (std::uint32_t k = std::min(c0, c); k <= std::max(c0, c); ++k) {
    const double t = c == c0 ? 1.0
                             : (static_cast<double>(k) - static_cast<double>(c0)) /
                                   (static_cast<double>(c) - static_cast<double>(c0));
    const double depth = v0 + t * (v - v0);
    const double a = static_cast<double>(k) / n, b = static_cast<double>(k + 1) / n;
    // Taken before points are removed, so that a cell whose right edge finds no free point also
    // gives back its left edge and the points inside it.
    const EnvelopeSettings before = work;
    // Points strictly inside the cell would split its segment. Those within the tolerance of an
    // edge stay on, to be reused as that edge, and the ones switched off become free for the two
    // lookups below.
    for (EnvelopePoint& point : work.points)
      if (point.on && a + kBrushEdge < point.x && point.x < b - kBrushEdge) point.on = false;
    const auto left = envelope_find_or_add_point(work.points, work.nodes, a);
    const auto right = left ? envelope_find_or_add_point(work.points, work.nodes, b) : std::nullopt;
    if (!left || !right) {  // all points in use: this cell is skipped
      work = before;
      continue;
    }
    work.enable = true;
    work.curve = 0.0;
    // Both ends of the envelope share the one start level, so a cell touching either end brings it
    // to 0, the level inner cell edges get.
    if (*left == 0 || *right == kEndNode) work.start_level = 0.0;
    // A segment's shape is held by its left node's out, wave and depth and its right node's in.
    // The left node's in and the right node's out belong to the neighbouring segments and stay as
    // they are.
    work.nodes[*left].out = 0.0;
    work.nodes[*left].wave = wave;
    work.nodes[*left].depth = depth;
    work.nodes[*right].in = 0.0;

    const auto put = [&](std::string id, double value) {
      edits.push_back({std::move(id), static_cast<float>(value)});
    };
    // Each painted cell appends the complete state of the working copy. The edits are applied in
    // order, so the values after the last painted cell are the ones that remain.
    put("mseg_enable", work.enable ? 1.0 : 0.0);
    put("mseg_curve", work.curve);
    put("mseg_start", work.start_level);
    for (std::size_t i = 0; i < kEnvelopePointCount; ++i) {
      put(envelope_point_param_id(i, "x"), work.points[i].x);
      put(envelope_point_param_id(i, "y"), work.points[i].y);
      put(envelope_point_param_id(i, "on"), work.points[i].on ? 1.0 : 0.0);
    }
    for (std::size_t j = 0; j < kEnvelopeNodeCount; ++j) {
      put(envelope_node_param_id(j, "in"), work.nodes[j].in);
      put(envelope_node_param_id(j, "out"), work.nodes[j].out);
      put(envelope_node_param_id(j, "wave"), static_cast<double>(work.nodes[j].wave));
      put(envelope_node_param_id(j, "depth"), work.nodes[j].depth);
    }
  }
  // Remembered even when cells were skipped for want of points, so the next move continues from
  // the pointer and not from an older cell.
  drag.started = true;
  drag.last_cell = c;
  drag.last_level = v;
  return edits;
}

// Solves the height formula of envelope_curve_handle for the handle's value, so the drawn handle
// follows the pointer; the two must change together.
EnvelopeEdits handle_drag(const EnvelopeDrag& drag, const SynthParams& params, double y) {
  const CompiledEnvelope c = current_envelope(params);
  const auto place = envelope_curve_handle(c, drag.node, drag.out_handle);
  if (!place) return {};
  const std::size_t i = place->segment;
  const double s = segment_span(c, i);
  // A flat segment without a wave gives its handles no travel, and the division below needs a span
  // other than zero.
  if (std::abs(s) <= 1e-6) return {};
  const double g = drag.out_handle ? 1.0 / 3.0 : 2.0 / 3.0;
  const double rel = (pointer_level(y) - c.breakpoints[i].y) / s;
  // The travel on each side of the neutral height g is scaled to a full unit, so rel 0 gives -1, g
  // gives 0 and 1 gives 1. For the leaving handle g is 1/3, and rel 0.5 gives (1/2 - 1/3) / (2/3)
  // = 0.25.
  const double h = std::clamp((rel - g) / (rel >= g ? 1.0 - g : g), -1.0, 1.0);
  return {
      {envelope_node_param_id(drag.node, drag.out_handle ? "out" : "in"), static_cast<float>(h)}};
}

// Works from the position at the press, not from the last move, so snapping errors do not add up.
// The full range takes 200 pixels, or 2000 with shift: from 0.4, a pointer 40 pixels higher gives
// 0.6. Changing shift in mid-drag rescales the whole distance since the press.
EnvelopeEdits control_drag(const EnvelopeDrag& drag, const SynthParams& params, double y,
                           const platform::Modifiers& modifiers) {
  const Parameter& p = known(params, drag.id);
  const float factor = modifiers.shift ? 0.0005f : 0.005f;
  const float position =
      clamp01(drag.start_position + static_cast<float>(drag.start_y - y) * factor);
  return {{drag.id, snapped(p, fw::range_plain_from_normalized(p.range(), position))}};
}

}  // namespace

std::string envelope_point_param_id(std::size_t point, std::string_view field) {
  return "mseg_p" + std::to_string(point) + "_" + std::string(field);
}

std::string envelope_node_param_id(std::size_t node, std::string_view field) {
  return "mseg_n" + std::to_string(node) + "_" + std::string(field);
}

EnvelopeGrid envelope_grid(const SynthParams& params) {
  return {power_of_two(known(params, "mseg_gridx").value()),
          power_of_two(known(params, "mseg_gridy").value()),
          known(params, "mseg_snap").value() > 0.5f};
}

std::pair<double, double> envelope_snap_to_grid(const EnvelopeGrid& grid, double p, double v) {
  p = clamp01(p);
  v = clamp01(v);
  if (grid.snap) {
    // With 8 cells, p = 0.3 gives round(2.4) / 8 = 0.25. Clamping first keeps the result within
    // 0..1.
    p = std::round(p * grid.cells) / grid.cells;
    v = std::round(v * grid.steps) / grid.steps;
  }
  return {p, v};
}

std::optional<EnvelopeHandlePlace> envelope_curve_handle(const CompiledEnvelope& c,
                                                         std::uint32_t node, bool out_handle) {
  std::size_t i = 0;
  if (breakpoint_of_node(c, node, &i) == nullptr) return std::nullopt;
  if (!out_handle) {
    // The first breakpoint has no arriving segment, and decrementing an index of 0 would wrap
    // around.
    if (i == 0) return std::nullopt;
    --i;  // the segment arriving at the breakpoint
  }
  if (i + 1 >= c.count) return std::nullopt;
  const EnvelopeBreakpoint& a = c.breakpoints[i];
  const EnvelopeBreakpoint& b = c.breakpoints[i + 1];
  const double s = segment_span(c, i);
  const double h = out_handle ? 1.0 / 3.0 : 2.0 / 3.0;
  const double g = out_handle ? a.out : b.in;
  const double x = a.x + (out_handle ? 1.0 : 2.0) * (b.x - a.x) / 3.0;
  // A handle value of 0 lies on the straight line between the breakpoints, -1 at the first one's
  // level and 1 at the full span. The clamp matters for flat wave segments, whose substitute span
  // can reach above level 1.
  const double y = std::clamp(a.y + (h + g * (g >= 0 ? 1.0 - h : h)) * s, 0.0, 1.0);
  return EnvelopeHandlePlace{x, y, i};
}

std::optional<std::uint32_t> envelope_find_or_add_point(EnvelopePoints& points,
                                                        EnvelopeNodes& nodes, double p) {
  // Exact comparison is enough here: the brush computes its outer edges as 0 / n and n / n, which
  // are exactly 0 and 1.
  if (p == 0.0) return 0;
  if (p == 1.0) return kEndNode;
  for (std::size_t k = 0; k < kEnvelopePointCount; ++k)
    if (points[k].on && std::abs(points[k].x - p) <= kBrushEdge) {
      // Only the point is changed; its node keeps the curve and wave of the segments it already
      // shapes.
      points[k].x = p;
      points[k].y = 0.0;
      return static_cast<std::uint32_t>(k + 1);
    }
  for (std::size_t k = 0; k < kEnvelopePointCount; ++k)
    if (!points[k].on) {
      points[k] = {p, 0.0, true};
      // Point k belongs to node k + 1, since node 0 is the start. Resetting it keeps the shape
      // from an earlier use of the point from coming back.
      nodes[k + 1] = EnvelopeNode{0.0, 0.0, NodeWave::kLinear, 1.0};
      return static_cast<std::uint32_t>(k + 1);
    }
  return std::nullopt;
}

EnvelopeEdits envelope_move_point(const SynthParams& params, std::uint32_t node, double p,
                                  double v) {
  const EnvelopeGrid grid = envelope_grid(params);
  std::tie(p, v) = envelope_snap_to_grid(grid, p, v);
  const float level = static_cast<float>(v);
  if (node == 0 || node == kEndNode) return {{"mseg_start", level}};
  const CompiledEnvelope c = current_envelope(params);
  std::size_t k = 0;
  const EnvelopeBreakpoint* bp = breakpoint_of_node(c, node, &k);
  if (bp == nullptr) return {};  // the point is off
  // Relies on the point's breakpoint having one on either side, so that k - 1 and k + 1 are valid.
  const double lo = c.breakpoints[k - 1].x + kPointSpacing;
  const double hi = c.breakpoints[k + 1].x - kPointSpacing;
  double x = bp->x;
  if (grid.snap) {
    const double n = grid.cells;
    const double a = std::ceil(lo * n - 1e-5), b = std::floor(hi * n + 1e-5);
    if (a <= b) x = std::min(b, std::max(a, std::round(p * n))) / n;
  } else {
    // When the neighbours leave less than twice the spacing, hi is below lo; the outer max then
    // makes lo win.
    x = std::min(std::max(hi, lo), std::max(lo, p));
  }
  // The point's own parameters: node - 1, not the breakpoint's sorted index.
  return {{envelope_point_param_id(node - 1, "x"), static_cast<float>(x)},
          {envelope_point_param_id(node - 1, "y"), level}};
}

EnvelopePressResult envelope_editor_mouse(EnvelopeEditorState& state, const SynthParams& params,
                                          double x, double y, bool right_button,
                                          const platform::Modifiers& modifiers,
                                          std::chrono::nanoseconds now) {
  // The tests run in order and the first hit wins. These buttons return before the press is
  // recorded, so they take no part in double clicks.
  if (x > 1000 && y < 177) return {{}, EnvelopeAction::close};
  if (kEnvelopeSaveButton.contains(x, y)) return {{}, EnvelopeAction::save};
  if (kEnvelopeLoadButton.contains(x, y)) return {{}, EnvelopeAction::load};

  const bool double_click = state.last_press && now - state.last_press->time < 350ms &&
                            std::hypot(x - state.last_press->x, y - state.last_press->y) < 9;
  // Stored after the comparison above, which would otherwise measure the press against itself.
  state.last_press = EnvelopeLastPress{now, x, y};
  // A double click that acted is forgotten, so a third quick click starts afresh.
  const auto acted = [&](EnvelopeEdits edits) {
    state.last_press.reset();
    return EnvelopePressResult{std::move(edits), EnvelopeAction::none};
  };
  const CompiledEnvelope c = current_envelope(params);
  const std::uint32_t node = state.selected_node;

  if (kGraphLeft <= x && x <= kGraphRight && kGraphTop <= y && y <= kGraphBottom) {
    // Tested before handles and breakpoints, so a stroke can begin on top of them. The first cell
    // is painted by the press itself, through the same path as later moves.
    if (!right_button && modifiers.control) {
      state.drag = EnvelopeDrag{};
      state.drag.kind = EnvelopeDrag::Kind::brush;
      return {envelope_editor_drag(state, params, x, y, modifiers), EnvelopeAction::none};
    }
    // Only the selected node has handles. They come before the breakpoints, so a handle wins where
    // the two hit circles overlap; a double click sets it back to 0.
    for (const bool out : {false, true}) {
      const auto place = envelope_curve_handle(c, node, out);
      if (!place) continue;
      if (std::hypot(x - envelope_graph_x(place->x), y - envelope_graph_y(place->y)) >=
          kHandleHitRadius)
        continue;
      if (double_click) return acted({{envelope_node_param_id(node, out ? "out" : "in"), 0.0f}});
      state.drag = EnvelopeDrag{};
      state.drag.kind = EnvelopeDrag::Kind::handle;
      state.drag.node = node;
      state.drag.out_handle = out;
      return {};
    }
    for (std::size_t i = 0; i < c.count; ++i) {
      const EnvelopeBreakpoint& bp = c.breakpoints[i];
      if (std::hypot(x - envelope_graph_x(bp.x), y - envelope_graph_y(bp.y)) >=
          kBreakpointHitRadius)
        continue;
      state.selected_node = bp.source;
      // The start and end cannot be switched off; a double click on them begins a drag like a
      // single one.
      if (double_click && bp.source >= 1 && bp.source <= kEnvelopePointCount)
        return acted({{envelope_point_param_id(bp.source - 1, "on"), 0.0f}});
      state.drag = EnvelopeDrag{};
      state.drag.kind = EnvelopeDrag::Kind::point;
      state.drag.node = bp.source;
      return {};
    }
    if (!double_click) return {};
    const auto [p, v] =
        envelope_snap_to_grid(envelope_grid(params), pointer_position(x), pointer_level(y));
    // Positions 0 and 1 belong to the ends. Snapping can lead there: with 8 cells, 0.05 rounds to
    // 0 and adds nothing.
    if (!(0.0 < p && p < 1.0)) return {};
    for (std::size_t i = 0; i < c.count; ++i)
      if (std::abs(c.breakpoints[i].x - p) < kNewPointClearance) return {};
    const EnvelopeSettings s = envelope_snapshot(params);
    for (std::size_t k = 0; k < kEnvelopePointCount; ++k) {
      if (s.points[k].on) continue;
      state.selected_node = static_cast<std::uint32_t>(k + 1);
      // The position precedes the switch, so the point is already in place when it comes on. The
      // node's edits clear what an earlier use of the point left.
      return acted({{envelope_point_param_id(k, "x"), static_cast<float>(p)},
                    {envelope_point_param_id(k, "y"), static_cast<float>(v)},
                    {envelope_point_param_id(k, "on"), 1.0f},
                    {envelope_node_param_id(k + 1, "in"), 0.0f},
                    {envelope_node_param_id(k + 1, "out"), 0.0f},
                    {envelope_node_param_id(k + 1, "wave"), 0.0f},
                    {envelope_node_param_id(k + 1, "depth"), 1.0f}});
    }
    return {};
  }

  if (536 <= x && x < 726 && 190 <= y && y < 220) {
    const std::uint32_t w = current_wave(params, node);
    // Adding count - 1 steps back without going below zero in unsigned arithmetic: from wave 0, (0
    // + 8) % 9 = 8.
    const std::uint32_t next = (w + (right_button ? kWaveCount - 1 : 1)) % kWaveCount;
    return {{{envelope_node_param_id(node, "wave"), static_cast<float>(next)}},
            EnvelopeAction::none};
  }
  if (std::hypot(x - kDepthKnobX, y - kDepthKnobY) < kDepthKnobRadius) {
    std::string id = envelope_node_param_id(node, "depth");
    state.drag = EnvelopeDrag{};
    state.drag.kind = EnvelopeDrag::Kind::control;
    state.drag.start_y = y;
    // Must be read before id is moved into the drag.
    state.drag.start_position = known(params, id).unmodulated_normalized_value();
    state.drag.id = std::move(id);
    return {};
  }
  for (const PanelControl& row : envelope_editor_controls()) {
    if (!control_hit(row, x, y)) continue;
    const Parameter& p = known(params, row.id);
    std::string id(row.id);
    // Control or alt restores the default with either button and on each kind of control, so it is
    // tested before dragging and stepping.
    if (modifiers.control || modifiers.alt)
      return {{{std::move(id), p.default_value()}}, EnvelopeAction::none};
    if (!right_button && row.kind == ControlKind::kKnob) {
      state.drag = EnvelopeDrag{};
      state.drag.kind = EnvelopeDrag::Kind::control;
      state.drag.id = std::move(id);
      state.drag.start_y = y;
      state.drag.start_position = p.unmodulated_normalized_value();
      return {};
    }
    return {{{std::move(id), stepped_with_wrap(p, right_button ? -1.0f : 1.0f)}},
            EnvelopeAction::none};
  }
  return {};
}

EnvelopeEdits envelope_editor_drag(EnvelopeEditorState& state, const SynthParams& params, double x,
                                   double y, const platform::Modifiers& modifiers) {
  switch (state.drag.kind) {
    case EnvelopeDrag::Kind::none:
      return {};
    case EnvelopeDrag::Kind::point:
      return envelope_move_point(params, state.drag.node, pointer_position(x), pointer_level(y));
    case EnvelopeDrag::Kind::handle:
      return handle_drag(state.drag, params, y);
    case EnvelopeDrag::Kind::control:
      return control_drag(state.drag, params, y, modifiers);
    case EnvelopeDrag::Kind::brush:
      return brush_stroke(state, params, x, y);
  }
  return {};
}

EnvelopeEdits envelope_editor_wheel(const SynthParams& params, double x, double y,
                                    std::uint32_t selected_node, float lines,
                                    const platform::Modifiers& modifiers) {
  std::string id;
  if (std::hypot(x - kDepthKnobX, y - kDepthKnobY) < kDepthKnobRadius) {
    id = envelope_node_param_id(selected_node, "depth");
  } else {
    for (const PanelControl& row : envelope_editor_controls())
      if (control_hit(row, x, y)) {
        id = std::string(row.id);
        break;
      }
  }
  if (id.empty()) return {};
  const Parameter& p = known(params, id);
  if (continuous_target(id)) {
    const float position =
        clamp01(lines * (modifiers.shift ? 0.002f : 0.02f) + p.unmodulated_normalized_value());
    return {{std::move(id), snapped(p, fw::range_plain_from_normalized(p.range(), position))}};
  }
  // Unlike a click, the wheel stops at the ends. One event moves one unit however many lines it
  // reports, and a count of 0 goes up.
  const float lo = snapped(p, p.range().min), hi = snapped(p, p.range().max);
  const float v = clamp_nan(p.value() + (lines < 0 ? -1.0f : 1.0f), lo, hi);
  return {{std::move(id), v}};
}

EnvelopeEdits envelope_editor_key(const platform::KeyEvent& key, const EnvelopeEditorState& state,
                                  const SynthParams& params) {
  const auto* named = std::get_if<platform::NamedKey>(&key.key);
  if (!key.pressed || named == nullptr) return {};
  const std::uint32_t node = state.selected_node;
  using platform::NamedKey;
  if (*named == NamedKey::backspace || *named == NamedKey::delete_key) {
    // The start and end nodes have no on switch, so deleting them gives no edits.
    if (node >= 1 && node <= kEnvelopePointCount)
      return {{envelope_point_param_id(node - 1, "on"), 0.0f}};
    return {};
  }
  double dp = 0, dv = 0;
  const double step = key.modifiers.shift ? 0.001 : 0.01;
  switch (*named) {
    case NamedKey::arrow_down:
      dv = -step;
      break;
    case NamedKey::arrow_up:
      dv = step;
      break;
    case NamedKey::arrow_left:
      dp = -step;
      break;
    case NamedKey::arrow_right:
      dp = step;
      break;
    default:
      return {};
  }
  const CompiledEnvelope c = current_envelope(params);
  const EnvelopeBreakpoint* bp = breakpoint_of_node(c, node);
  if (bp == nullptr) return {};
  // Shares the limits of a pointer drag. For the start and end nodes only the vertical arrows have
  // an effect, since envelope_move_point ignores their position.
  return envelope_move_point(params, node, bp->x + dp, bp->y + dv);
}

void apply_envelope_edits(std::span<const EnvelopeEdit> edits, bool one_shot,
                          EnvelopeEditorState& state, SynthParams& params,
                          fw::ParamEditContext& context) {
  for (const EnvelopeEdit& edit : edits) {
    const Parameter* p = param_by_id(params, edit.id);
    if (p == nullptr) continue;
    const float normalized = fw::range_normalized_from_plain(p->range(), edit.value);
    if (one_shot) {
      context.begin_gesture(*p);
      context.set_normalized(*p, normalized);
      context.end_gesture(*p);
      continue;
    }
    // A gesture opens with the first edit of its id and later moves reuse it. The list is what
    // end_envelope_gestures closes, so an id must be added whenever a gesture is begun here.
    if (std::find(state.gestures.begin(), state.gestures.end(), edit.id) == state.gestures.end()) {
      context.begin_gesture(*p);
      state.gestures.push_back(edit.id);
    }
    context.set_normalized(*p, normalized);
  }
}

void end_envelope_gestures(EnvelopeEditorState& state, SynthParams& params,
                           fw::ParamEditContext& context) {
  state.drag = EnvelopeDrag{};
  for (const std::string& id : state.gestures)
    if (const Parameter* p = param_by_id(params, id)) context.end_gesture(*p);
  // An id left in the list would make the next drag skip its begin_gesture.
  state.gestures.clear();
}

}  // namespace korvel
