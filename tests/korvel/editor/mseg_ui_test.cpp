#include "korvel/editor/mseg_ui.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "tests/support/recording_context.hpp"
#include "tests/support/text_find.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using platform::Modifiers;
using platform::NamedKey;

constexpr Modifiers kNone{};
constexpr Modifiers kShift{true, false, false, false};
constexpr Modifiers kControl{false, true, false, false};

double gx(double p) {
  return envelope_graph_x(p);
}
double gy(double v) {
  return envelope_graph_y(v);
}

struct EnvelopeEditor : ::testing::Test {
  std::shared_ptr<SynthParams> owner = SynthParams::make_default();
  SynthParams& params = *owner;
  EnvelopeEditorState state;
  std::chrono::nanoseconds clock{10s};

  void set(std::string_view id, float plain) {
    ASSERT_TRUE(param_by_id(params, id)->set_plain(plain));
  }
  float get(std::string_view id) { return param_by_id(params, id)->value(); }
  // The window's part: the edits reach the parameters.
  void apply(const EnvelopeEdits& edits) {
    for (const EnvelopeEdit& e : edits) param_by_id(params, e.id)->set_plain(e.value);
  }
  // A press `after` the previous one; the drag ends first, as the window does.
  EnvelopePressResult press(double x, double y, std::chrono::nanoseconds after = 1s,
                            bool right = false, Modifiers m = kNone) {
    clock += after;
    state.drag = EnvelopeDrag{};
    EnvelopePressResult r = envelope_editor_mouse(state, params, x, y, right, m, clock);
    apply(r.edits);
    return r;
  }
  EnvelopeEdits drag(double x, double y, Modifiers m = kNone) {
    EnvelopeEdits e = envelope_editor_drag(state, params, x, y, m);
    apply(e);
    return e;
  }
  EnvelopeEdits key(NamedKey k, Modifiers m = kNone) {
    EnvelopeEdits e = envelope_editor_key(platform::KeyEvent{k, m, true, false}, state, params);
    apply(e);
    return e;
  }
  // Every parameter back to its default and the editor state fresh.
  void reset() {
    for (std::size_t i = 0; i < kParamCount; ++i) params[i].reset_to_default();
    state = {};
  }
  void all_points_off() {
    for (int k = 0; k < 16; ++k) set(envelope_point_param_id(k, "on"), 0);
  }
};

TEST_F(EnvelopeEditor, ButtonsAnswerActionsWithoutEditsOrPressMemory) {
  const struct {
    double x, y;
    EnvelopeAction action;
  } cases[] = {{1001, 150, EnvelopeAction::close}, {1090, 176, EnvelopeAction::close},
               {812, 144, EnvelopeAction::save},   {881, 173, EnvelopeAction::save},
               {894, 144, EnvelopeAction::load},   {963, 173, EnvelopeAction::load},
               {882, 150, EnvelopeAction::none},   {1000, 150, EnvelopeAction::none}};
  for (const auto& c : cases) {
    state = {};
    const auto r = press(c.x, c.y);
    EXPECT_EQ(r.action, c.action) << c.x << "," << c.y;
    EXPECT_TRUE(r.edits.empty());
    EXPECT_EQ(state.last_press.has_value(), c.action == EnvelopeAction::none);
  }
}

TEST_F(EnvelopeEditor, DoubleClickOnEmptyGraphAddsTheFirstFreePoint) {
  EXPECT_TRUE(press(gx(0.5), gy(0.5)).edits.empty());  // a single click does nothing
  const auto r = press(gx(0.5) + 3, gy(0.5) + 3, 200ms);
  const EnvelopeEdits expected = {{"mseg_p6_x", static_cast<float>((gx(0.5) + 3 - 56) / 1008)},
                                  {"mseg_p6_y", static_cast<float>((gy(0.5) + 3 - 244) / -240 + 1)},
                                  {"mseg_p6_on", 1},
                                  {"mseg_n7_in", 0},
                                  {"mseg_n7_out", 0},
                                  {"mseg_n7_wave", 0},
                                  {"mseg_n7_depth", 1}};
  EXPECT_EQ(r.edits, expected);
  EXPECT_EQ(state.selected_node, 7u);
  // A third quick click grabs the new point instead of removing it again.
  const auto third = press(gx(0.5) + 3, gy(0.5) + 3, 100ms);
  EXPECT_TRUE(third.edits.empty());
  EXPECT_EQ(state.drag.kind, EnvelopeDrag::Kind::point);
  EXPECT_EQ(get("mseg_p6_on"), 1.0f);
}

TEST_F(EnvelopeEditor, DoubleClickTimingAndDistance) {
  const struct {
    std::chrono::nanoseconds gap;
    double dx;
    bool adds;
  } cases[] = {{349'999'999ns, 0, true}, {350ms, 0, false}, {1ms, 8.9, true}, {1ms, 9, false}};
  for (const auto& c : cases) {
    state = {};
    set("mseg_p6_on", 0);
    press(gx(0.5), gy(0.5));
    const auto r = press(gx(0.5) + c.dx, gy(0.5), c.gap);
    EXPECT_EQ(!r.edits.empty(), c.adds) << c.gap.count() << " " << c.dx;
  }
}

TEST_F(EnvelopeEditor, EmptyGraphDoubleClicksThatAddNothing) {
  set("mseg_snap", 1);  // 8 cells: a click near an edge snaps to 0 or 1
  for (const double p : {0.01, 0.99}) {
    state = {};
    press(gx(p), gy(0.5));
    EXPECT_TRUE(press(gx(p), gy(0.5), 10ms).edits.empty()) << p;
  }
  set("mseg_snap", 0);
  set("mseg_p0_x", 0.5f);
  set("mseg_p0_y", 0.0f);  // far below the click, so the click misses its circle
  state = {};
  press(gx(0.5015), gy(0.9));
  EXPECT_TRUE(press(gx(0.5015), gy(0.9), 10ms).edits.empty());  // within 0.002 of a point
  for (int k = 0; k < 16; ++k) {
    set(envelope_point_param_id(k, "on"), 1);
    set(envelope_point_param_id(k, "x"), 0.05f * (k + 1));
    set(envelope_point_param_id(k, "y"), 0);
  }
  state = {};
  press(gx(0.93), gy(0.9));
  EXPECT_TRUE(press(gx(0.93), gy(0.9), 10ms).edits.empty());  // all 16 in use
}

TEST_F(EnvelopeEditor, DoubleClickOnABreakpointRemovesAPointButNeverAnEnd) {
  // Point 0 moved to the far right, so its compiled index (6) is not its own.
  set("mseg_p0_x", 0.95f);
  press(gx(0.95), gy(1.0));
  const auto r = press(gx(0.95), gy(1.0), 10ms);
  EXPECT_EQ(r.edits, (EnvelopeEdits{{"mseg_p0_on", 0}}));
  EXPECT_EQ(state.selected_node, 1u);

  for (const double p : {0.0, 1.0}) {
    state = {};
    const double level = get("mseg_start");
    press(gx(p), gy(level));
    const auto end = press(gx(p), gy(level), 10ms);
    EXPECT_TRUE(end.edits.empty());
    EXPECT_EQ(state.selected_node, p == 0 ? 0u : 17u);
    EXPECT_EQ(state.drag.kind, EnvelopeDrag::Kind::point);
    EXPECT_EQ(drag(gx(0.3), gy(0.4)), (EnvelopeEdits{{"mseg_start", 0.4f}}));  // level only
  }
}

TEST_F(EnvelopeEditor, MovingAPointWritesThePointsOwnParameters) {
  // Points sorted by position differ from their indices: point 0 is last.
  set("mseg_p0_x", 0.95f);
  press(gx(0.95), gy(1.0));
  ASSERT_EQ(state.drag.kind, EnvelopeDrag::Kind::point);
  ASSERT_EQ(state.drag.node, 1u);
  const auto e = drag(gx(0.93), gy(0.6));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].id, "mseg_p0_x");
  EXPECT_NEAR(e[0].value, 0.93, 1e-6);
  EXPECT_EQ(e[1].id, "mseg_p0_y");
  EXPECT_NEAR(e[1].value, 0.6, 1e-6);
}

TEST_F(EnvelopeEditor, MovesKeepClearOfNeighboursAndOnTheGrid) {
  // Default points on: 0.12 0.28 0.45 0.62 0.78 0.9; point 2 (0.45) is dragged.
  const struct {
    bool snap;
    double to;
    double expected;
  } cases[] = {
      {false, 0.50, 0.50},  {false, 0.70, 0.619},  // stops 0.001 before its right neighbour
      {false, 0.10, 0.281}, {true, 0.52, 0.5},     // the nearest of the 8 grid lines
      {true, 0.60, 0.5},    {true, 0.31, 0.375},   // only lines between the neighbours
  };
  for (const auto& c : cases) {
    reset();
    set("mseg_snap", c.snap ? 1 : 0);
    press(gx(0.45), gy(0.75));
    ASSERT_EQ(state.drag.node, 3u);
    const auto e = drag(gx(c.to), gy(0.4));
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].id, "mseg_p2_x");
    EXPECT_NEAR(e[0].value, c.expected, 1e-6) << c.snap << " " << c.to;
    EXPECT_NEAR(e[1].value, c.snap ? 0.5 : 0.4, 1e-6);  // 4 level steps when snapping
  }
  // Neighbours at 0.30 and 0.33 leave no grid line between them: it stays.
  reset();
  set("mseg_snap", 1);
  set("mseg_p1_x", 0.30f);
  set("mseg_p2_x", 0.315f);
  set("mseg_p3_x", 0.33f);
  press(gx(0.315), gy(0.75));
  const auto e = drag(gx(0.5), gy(0.75));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].value, get("mseg_p2_x"));
}

TEST_F(EnvelopeEditor, CurveHandlesBendAndStraighten) {
  // The start (selected) has only an out handle: a third of the way to point
  // 0 at (0.12, 1), at a third of the rise.
  const CompiledEnvelope c = compile_envelope(envelope_snapshot(params));
  EXPECT_FALSE(envelope_curve_handle(c, 0, false));
  const auto out = envelope_curve_handle(c, 0, true);
  ASSERT_TRUE(out);
  EXPECT_NEAR(out->x, 0.04, 1e-6);  // 0.12 is a 32-bit parameter value
  EXPECT_NEAR(out->y, 1.0 / 3.0, 1e-12);
  const double hx = gx(out->x), hy = gy(out->y);

  press(hx + 9.9, hy);
  EXPECT_EQ(state.drag.kind, EnvelopeDrag::Kind::handle);
  EXPECT_TRUE(state.drag.out_handle);
  const struct {
    double level, handle;
  } drags[] = {{1.0, 1.0}, {0.0, -1.0}, {2.0 / 3.0, 0.5}, {1.0 / 3.0, 0.0}, {1.5, 1.0}};
  for (const auto& d : drags) {
    const auto e = drag(hx, gy(d.level));
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].id, "mseg_n0_out");
    EXPECT_NEAR(e[0].value, d.handle, 1e-6) << d.level;
  }
  // Where the handle now is, a double click straightens it.
  set("mseg_n0_out", 0.5f);
  const auto bent = envelope_curve_handle(compile_envelope(envelope_snapshot(params)), 0, true);
  press(gx(bent->x), gy(bent->y), 1s);
  EXPECT_EQ(press(gx(bent->x), gy(bent->y), 100ms).edits, (EnvelopeEdits{{"mseg_n0_out", 0}}));

  // A point in the middle has both; the in handle is tested first.
  reset();
  state.selected_node = 2;  // point 1 at (0.28, 0.2), after (0.12, 1)
  const auto in = envelope_curve_handle(compile_envelope(envelope_snapshot(params)), 2, false);
  ASSERT_TRUE(in);
  EXPECT_NEAR(in->x, 0.12 + 2 * 0.16 / 3, 1e-6);
  press(gx(in->x), gy(in->y));
  EXPECT_FALSE(state.drag.out_handle);
}

TEST_F(EnvelopeEditor, HandlesOfFlatSegments) {
  all_points_off();
  set("mseg_start", 0.3f);
  press(gx(1.0 / 3), gy(0.3));  // the start's out handle on the flat line
  ASSERT_EQ(state.drag.kind, EnvelopeDrag::Kind::handle);
  EXPECT_TRUE(drag(gx(1.0 / 3), gy(0.9)).empty());  // no wave: nothing to bend
  set("mseg_n0_wave", 1);
  set("mseg_n0_depth", 0.5f);  // the wave's height 0.5 is the span
  const auto e = drag(gx(1.0 / 3), gy(0.3 + 0.5));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_NEAR(e[0].value, 1.0, 1e-6);
  set("mseg_n0_depth", 0.0f);  // the smallest span is 0.05
  const auto low = drag(gx(1.0 / 3), gy(0.3 + 0.05 * (1.0 / 3 + 2.0 / 3 * 0.5)));
  ASSERT_EQ(low.size(), 1u);
  EXPECT_NEAR(low[0].value, 0.5, 1e-4);
}

// The brush paints whole cells of the X grid: a Control-press at 0.3 with
// 8 cells paints cell 2 (0.25 .. 0.375).
TEST_F(EnvelopeEditor, BrushPaintsACellAsOneFullEnvelopeWrite) {
  set("mseg_brush", 3);
  const auto r = press(gx(0.3), gy(0.6), 1s, false, kControl);
  ASSERT_EQ(r.edits.size(), 123u);
  EXPECT_EQ(state.drag.kind, EnvelopeDrag::Kind::brush);
  EXPECT_EQ(r.edits[0], (EnvelopeEdit{"mseg_enable", 1}));
  EXPECT_EQ(r.edits[1], (EnvelopeEdit{"mseg_curve", 0}));
  EXPECT_EQ(r.edits[2], (EnvelopeEdit{"mseg_start", 0}));
  EXPECT_EQ(r.edits[3].id, "mseg_p0_x");
  EXPECT_EQ(r.edits[51].id, "mseg_n0_in");
  EXPECT_EQ(r.edits[122].id, "mseg_n17_depth");
  // Point 1 (0.28, inside the cell) was switched off and taken again for
  // the cell's left edge; the right edge took the first free point, 6.
  EXPECT_EQ(get("mseg_p1_x"), 0.25f);
  EXPECT_EQ(get("mseg_p1_y"), 0.0f);
  EXPECT_EQ(get("mseg_p1_on"), 1.0f);
  EXPECT_EQ(get("mseg_p6_x"), 0.375f);
  EXPECT_EQ(get("mseg_p6_on"), 1.0f);
  EXPECT_EQ(get("mseg_n2_wave"), 3.0f);
  EXPECT_NEAR(get("mseg_n2_depth"), 0.6, 1e-3);
  EXPECT_EQ(get("mseg_n2_out"), 0.0f);
  EXPECT_EQ(get("mseg_n7_in"), 0.0f);
  EXPECT_EQ(get("mseg_enable"), 1.0f);
}

TEST_F(EnvelopeEditor, FastBrushStrokeFillsEveryCellPassedWithInterpolatedDepth) {
  all_points_off();
  set("mseg_start", 0.5f);
  press(gx(0.3), gy(0.2), 1s, false, kControl);  // cell 2 at depth 0.2
  const auto e = drag(gx(0.7), gy(0.8));         // on to cell 5 at 0.8
  EXPECT_EQ(e.size(), 4u * 123u);
  const CompiledEnvelope c = compile_envelope(envelope_snapshot(params));
  // Breakpoints at every cell edge 0.25 .. 0.75, the left node of each cell
  // carrying the brush wave at the interpolated depth.
  std::map<double, double> depth_at;
  for (std::size_t i = 0; i < c.count; ++i) depth_at[c.breakpoints[i].x] = c.breakpoints[i].depth;
  const double depths[] = {0.2, 0.4, 0.6, 0.8};
  for (int k = 0; k < 4; ++k) {
    const double a = (k + 2) / 8.0;
    ASSERT_TRUE(depth_at.count(a)) << a;
    EXPECT_NEAR(depth_at[a], depths[k], 2e-3) << a;
  }
  EXPECT_EQ(get("mseg_start"), 0.5f);  // no end cell painted
  // The first and the last cell touch the ends: the start level becomes 0.
  drag(gx(0.01), gy(0.8));
  EXPECT_EQ(get("mseg_start"), 0.0f);
}

TEST_F(EnvelopeEditor, BrushSkipsCellsWhenAllPointsAreInUse) {
  for (int k = 0; k < 16; ++k) {
    set(envelope_point_param_id(k, "on"), 1);
    set(envelope_point_param_id(k, "x"), 0.9f + 0.005f * k);
  }
  // Cell 0 needs one new point (0.125), but all 16 are on and none lies in it.
  EXPECT_TRUE(press(gx(0.05), gy(0.5), 1s, false, kControl).edits.empty());
  EXPECT_TRUE(state.drag.started);
}

// The gestures of a brush stroke as the window sends them: each parameter's
// gesture begins at its first edit of the stroke and all end at the release.
TEST_F(EnvelopeEditor, BrushStrokeGestureSequence) {
  test::RecordingContext context(params);
  clock += 1s;
  state.drag = EnvelopeDrag{};
  auto r = envelope_editor_mouse(state, params, gx(0.3), gy(0.6), false, kControl, clock);
  apply_envelope_edits(r.edits, state.drag.kind == EnvelopeDrag::Kind::none, state, params,
                       context);
  ASSERT_EQ(context.calls.size(), 2u * 123u);
  for (std::size_t i = 0; i < context.calls.size(); i += 2) {
    EXPECT_EQ(context.calls[i].kind, test::RecordingContext::Kind::begin);
    EXPECT_EQ(context.calls[i + 1].kind, test::RecordingContext::Kind::set);
  }
  context.calls.clear();
  const auto more = envelope_editor_drag(state, params, gx(0.45), gy(0.6), kNone);
  apply_envelope_edits(more, false, state, params, context);
  EXPECT_EQ(context.calls.size(), 2u * 123u);  // two cells, gestures already open
  for (const auto& call : context.calls) EXPECT_EQ(call.kind, test::RecordingContext::Kind::set);
  context.calls.clear();
  end_envelope_gestures(state, params, context);
  EXPECT_EQ(context.calls.size(), 123u);
  std::set<std::size_t> ended;
  for (const auto& call : context.calls) {
    EXPECT_EQ(call.kind, test::RecordingContext::Kind::end);
    ended.insert(call.index);
  }
  EXPECT_EQ(ended.size(), 123u);
  EXPECT_EQ(state.drag.kind, EnvelopeDrag::Kind::none);
  EXPECT_TRUE(state.gestures.empty());

  // A one-shot edit is a whole gesture of its own.
  context.calls.clear();
  apply_envelope_edits(EnvelopeEdits{{"mseg_mode", 2}, {"no_such_id", 1}}, true, state, params,
                       context);
  ASSERT_EQ(context.calls.size(), 3u);
  EXPECT_EQ(context.calls[1].normalized, 1.0f);
}

TEST_F(EnvelopeEditor, ControlsClicksAndTheWaveSelector) {
  const struct {
    const char* what;
    double x, y;
    bool right;
    Modifiers m;
    const char* id;
    float before, after;
  } cases[] = {
      {"PLAYBACK wraps", 360, 560, false, kNone, "mseg_mode", 2, 0},
      {"PLAYBACK back", 360, 560, true, kNone, "mseg_mode", 0, 2},
      {"DURATION right click", 100, 558, true, kNone, "mseg_duration", 1, 10},
      {"DURATION minus one", 100, 558, true, kNone, "mseg_duration", 5, 4},
      {"Control resets", 100, 558, false, kControl, "mseg_duration", 5, 1},
      {"Alt resets a box", 300, 200, false, Modifiers{false, false, true, false}, "mseg_snap", 1,
       0},
      {"TARGET", 1000, 560, false, kNone, "mseg_target", 3, 1},
      {"X GRID edge", 56, 190, false, kNone, "mseg_gridx", 3, 4},
      {"BRUSH", 495, 219, false, kNone, "mseg_brush", 8, 1},
      {"MULTI", 600, 160, false, kNone, "mseg_enable", 0, 1},
      {"wave forward", 536, 190, false, kNone, "mseg_n0_wave", 8, 0},
      {"wave backward", 725, 219, true, kNone, "mseg_n0_wave", 0, 8},
  };
  for (const auto& c : cases) {
    reset();
    set(c.id, c.before);
    const auto r = press(c.x, c.y, 1s, c.right, c.m);
    ASSERT_EQ(r.edits.size(), 1u) << c.what;
    EXPECT_EQ(r.edits[0].id, c.id) << c.what;
    EXPECT_FLOAT_EQ(r.edits[0].value, c.after) << c.what;
    EXPECT_EQ(state.drag.kind, EnvelopeDrag::Kind::none) << c.what;
  }
  reset();
  EXPECT_TRUE(press(20, 300).edits.empty());   // outside everything
  EXPECT_TRUE(press(726, 200).edits.empty());  // just right of the selector
}

TEST_F(EnvelopeEditor, KnobDragsAndTheDepthKnob) {
  // 100 px up moves half the range; Shift a tenth of that.
  press(100 + 40, 558);  // within 41 of the DURATION knob
  ASSERT_EQ(state.drag.kind, EnvelopeDrag::Kind::control);
  const float start = param_by_id(params, "mseg_duration")->unmodulated_normalized_value();
  auto e = drag(140, 458);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_NEAR(e[0].value, 0.05 + (start + 0.5) * 9.95, 1e-3);
  e = drag(140, 2000);
  EXPECT_FLOAT_EQ(e[0].value, 0.05f);  // clamped at the range's end

  state.selected_node = 3;
  press(870, 558 + 39);
  ASSERT_EQ(state.drag.id, "mseg_n3_depth");
  e = drag(870, 597 + 100, kShift);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_NEAR(e[0].value, 1.0 - 0.05, 1e-4);
}

TEST_F(EnvelopeEditor, WheelTurnsKnobsAndStepsBoxesWithoutWrapping) {
  const struct {
    const char* what;
    double x, y;
    float lines;
    Modifiers m;
    const char* id;
    float before, after;
  } cases[] = {
      {"PLAYBACK at HOLD", 360, 560, 1, kNone, "mseg_mode", 2, 2},
      {"PLAYBACK down", 360, 560, -0.1f, kNone, "mseg_mode", 2, 1},
      {"PLAYBACK at ONCE", 360, 560, -3, kNone, "mseg_mode", 0, 0},
      {"AMOUNT", 740, 558, 1, kNone, "mseg_amount", 0, 0.04f},
      {"AMOUNT fine", 740, 558, -1, kShift, "mseg_amount", 0, -0.004f},
      {"depth", 870, 558, -2, kNone, "mseg_n0_depth", 1, 0.96f},
  };
  for (const auto& c : cases) {
    reset();
    set(c.id, c.before);
    const auto e = envelope_editor_wheel(params, c.x, c.y, 0, c.lines, c.m);
    ASSERT_EQ(e.size(), 1u) << c.what;
    EXPECT_EQ(e[0].id, c.id);
    EXPECT_NEAR(e[0].value, c.after, 1e-6) << c.what;
  }
  EXPECT_TRUE(envelope_editor_wheel(params, 600, 400, 0, 1, kNone).empty());  // the graph
}

TEST_F(EnvelopeEditor, KeysNudgeAndRemoveTheSelectedPoint) {
  state.selected_node = 3;  // point 2 at (0.45, 0.75)
  const struct {
    NamedKey key;
    Modifiers m;
    double x, y;
  } cases[] = {{NamedKey::arrow_right, kNone, 0.46, 0.75},
               {NamedKey::arrow_left, kShift, 0.459, 0.75},
               {NamedKey::arrow_up, kNone, 0.459, 0.76},
               {NamedKey::arrow_down, kShift, 0.459, 0.759}};
  for (const auto& c : cases) {
    const auto e = key(c.key, c.m);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].id, "mseg_p2_x");
    EXPECT_NEAR(e[0].value, c.x, 1e-4);
    EXPECT_NEAR(e[1].value, c.y, 1e-4);
  }
  EXPECT_TRUE(key(NamedKey::tab).empty());
  EXPECT_TRUE(
      envelope_editor_key(platform::KeyEvent{std::string("z"), {}, true, false}, state, params)
          .empty());
  for (const NamedKey remove : {NamedKey::delete_key, NamedKey::backspace}) {
    set("mseg_p2_on", 1);
    EXPECT_EQ(key(remove), (EnvelopeEdits{{"mseg_p2_on", 0}}));
  }
  EXPECT_TRUE(key(NamedKey::arrow_up).empty());  // the point is off now

  // On the start only the level moves.
  state.selected_node = 0;
  EXPECT_EQ(key(NamedKey::arrow_right), (EnvelopeEdits{{"mseg_start", 0}}));
  EXPECT_EQ(key(NamedKey::arrow_up), (EnvelopeEdits{{"mseg_start", 0.01f}}));
  EXPECT_TRUE(key(NamedKey::delete_key).empty());  // the ends cannot be removed
}

std::string overlay(const SynthParams& params, std::uint32_t node = 0) {
  PanelState state;
  state.envelope.selected_node = node;
  std::string out;
  envelope_panel_svg(out, params, state);
  return out;
}

TEST_F(EnvelopeEditor, DrawingOfTheDefaultEnvelope) {
  const std::string svg = overlay(params);
  EXPECT_EQ(svg, overlay(params));  // a pure function of its inputs
  EXPECT_TRUE(test::contains(svg, ">6 / 16 POINTS   \xC2\xB7   NODE 0</text>"));
  // The start carries the selected node: white; the six points and the end not.
  EXPECT_EQ(test::count_of(svg, "r=\"5\" fill=\"#202628\" stroke=\"#ffffff\""), 1u);
  EXPECT_EQ(test::count_of(svg, "r=\"5\" fill=\"#202628\" stroke=\"#ff956f\""), 7u);
  EXPECT_TRUE(test::contains(
      svg, "<circle cx=\"56\" cy=\"484\" r=\"5\" fill=\"#202628\" stroke=\"#ffffff\""));
  EXPECT_EQ(test::count_of(svg, "stroke-dasharray=\"3 3\""), 1u);  // only an out handle
  // The contour: 1009 samples, the same data under the area and as the line.
  EXPECT_EQ(test::count_of(svg, " L1064 484 L56 484 Z\""), 1u);
  EXPECT_TRUE(test::contains(svg, "d=\"M 56.00 484.00 L 57.00 "));
  EXPECT_EQ(test::count_of(svg, " L "), 2u * 1008u);
  // 8 X cells, 4 Y steps.
  EXPECT_EQ(test::count_of(svg, " 244V484\" stroke=\"#30393b\""), 7u);
  EXPECT_TRUE(test::contains(svg,
                             "<path d=\"M56 304H1064\" stroke=\"#30393b\"/><path d=\"M56 "
                             "364H1064\" stroke=\"#30393b\"/><path d=\"M56 424H1064\""));
  for (const char* text :
       {">1.00 s</text>", ">0%</text>", ">ONCE</text>", ">FILTER</text>", ">X  8</text>",
        ">Y  4</text>", ">SNAP OFF</text>", ">BRUSH: SINE</text>", ">AD MODE</text>",
        ">NODE: LINEAR</text>", ">NODE DEPTH</text>", ">100%</text>", ">PLAYBACK</text>",
        ">TARGET</text>", ">CLOSE \xC3\x97</text>", ">AD MODE: Attack / Decay control"})
    EXPECT_TRUE(test::contains(svg, text)) << text;
  EXPECT_FALSE(test::contains(svg, ">X GRID</text>"));  // the top-row boxes name themselves
  EXPECT_FALSE(test::contains(svg, "fill=\"#ed6c46\" stroke=\"#ed6c46\""));  // nothing lit
}

TEST_F(EnvelopeEditor, DrawingFollowsTheParameters) {
  all_points_off();
  set("mseg_gridx", 1);
  set("mseg_gridy", 6);
  set("mseg_duration", 0.05f);
  set("mseg_amount", -1);
  set("mseg_target", 3);
  set("mseg_snap", 1);
  set("mseg_enable", 1);
  const std::string svg = overlay(params);
  EXPECT_TRUE(test::contains(svg, ">0 / 16 POINTS"));
  EXPECT_EQ(test::count_of(svg, "r=\"5\" fill=\"#202628\""), 2u);
  // The start's out handle at a third of the width, on the flat line.
  EXPECT_TRUE(test::contains(svg, "<path d=\"M56 484L392 484\" stroke=\"#a6b0ae\""));
  EXPECT_EQ(test::count_of(svg, " 244V484\""), 1u);
  EXPECT_TRUE(test::contains(svg, "<path d=\"M560 244V484\""));
  EXPECT_EQ(test::count_of(svg, "H1064\" stroke=\"#30393b\""), 63u);
  for (const char* text : {">0.05 s</text>", ">-100%</text>", ">VOLUME (OUTPUT)</text>",
                           ">MULTI: graph controls modulation."})
    EXPECT_TRUE(test::contains(svg, text)) << text;
  EXPECT_TRUE(test::contains(svg,
                             "fill=\"#ed6c46\" stroke=\"#ed6c46\"/><text x=\"300\" y=\"209\" "
                             "fill=\"#17191a\" font-size=\"11\" text-anchor=\"middle\">SNAP ON"));
  EXPECT_TRUE(test::contains(svg, "text-anchor=\"middle\">MULTI ON"));

  // Another selected node: its wave and depth, its two handles.
  reset();
  set("mseg_n3_wave", 8);
  set("mseg_n3_depth", 0.255f);
  const std::string node3 = overlay(params, 3);
  EXPECT_TRUE(test::contains(node3, ">NODE: RANDOM</text>"));
  EXPECT_TRUE(test::contains(node3, ">26%</text>"));  // 25.5 -> 26 with 32-bit 0.255 above .5
  EXPECT_TRUE(test::contains(node3, "NODE 3</text>"));
  EXPECT_EQ(test::count_of(node3, "stroke-dasharray=\"3 3\""), 2u);
}

TEST_F(EnvelopeEditor, ValueTexts) {
  const struct {
    const char* id;
    float v;
    const char* text;
  } cases[] = {{"mseg_duration", 1, "1.00 s"},     {"mseg_duration", 10, "10.00 s"},
               {"mseg_mode", 1, "LOOP"},           {"mseg_mode", 2, "HOLD"},
               {"mseg_target", 1, "FILTER"},       {"mseg_target", 2, "OSCILLATOR PITCH"},
               {"mseg_gridx", 4, "X  16"},         {"mseg_gridy", 6, "Y  64"},
               {"mseg_brush", 8, "BRUSH: RANDOM"}, {"mseg_curve", -0.3f, "-30%"},
               {"mseg_attack", 0.5f, "50%"},       {"mseg_decay", 1, "100%"}};
  for (const auto& c : cases) {
    set(c.id, c.v);
    EXPECT_EQ(envelope_value_text(params, c.id), c.text) << c.id;
  }
}

}  // namespace
}  // namespace korvel
