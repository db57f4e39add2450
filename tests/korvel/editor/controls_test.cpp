/*
 * Checks the tables that lay out the editor's controls, the tests that decide which control a
 * pointer hits, and the mapping between a knob's position and its parameter's value. Table rows
 * supply the ids, which are looked up in a default SynthParams, so a misspelt or removed id fails
 * here before it reaches the editor. The mapping is followed in both directions, through the
 * knob's drawn angle as well. The tests share no state: those that need parameters make their own,
 * so they can run in any order.
 */
#include "korvel/editor/controls.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "korvel/editor/fx_eq_ui.hpp"
#include "korvel/fx/settings.hpp"
#include "korvel/params.hpp"

namespace korvel {
namespace {

// Every knob of every table, for the mapping tests.
std::vector<std::string_view> all_knob_ids() {
  // A vector keeps repeats, so an id listed twice would show up in the total that the round trip
  // test expects.
  std::vector<std::string_view> ids;
  for (const PanelControl& row : synth_panel_controls())
    if (row.kind == ControlKind::kKnob) ids.push_back(row.id);
  for (const PanelControl& row : envelope_editor_controls())
    if (row.kind == ControlKind::kKnob) ids.push_back(row.id);
  for (std::size_t kind = 0; kind < kFxKindCount; ++kind)
    for (const FxControlRow& row : fx_module_controls(kind))
      if (row.kind == FxRowKind::kKnob) ids.push_back(row.id);
  return ids;
}

TEST(ControlTables, NameExistingParametersInTheirShape) {
  const auto params = SynthParams::make_default();
  // Pins a few rows to their places, since code may address rows by index, as the hit tests below
  // do with rows 0 and 1.
  EXPECT_EQ(synth_panel_controls()[0].id, "volume");
  EXPECT_EQ(synth_panel_controls()[27].id, "arp_gate");
  EXPECT_EQ(envelope_editor_controls()[11].id, "mseg_enable");
  for (const PanelControl& row : synth_panel_controls()) {
    EXPECT_NE(param_by_id(*params, row.id), nullptr) << row.id;
    if (row.kind == ControlKind::kKnob) {
      // A knob is a circle given by its centre and one size, so its height stays 0.
      EXPECT_EQ(row.h, 0.0) << row.id;
    }
  }
  for (const PanelControl& row : envelope_editor_controls())
    EXPECT_NE(param_by_id(*params, row.id), nullptr) << row.id;
  for (const PanelControl& row : eq_dial_controls())
    EXPECT_NE(param_by_id(*params, row.id), nullptr) << row.id;

  // The effect tables: row counts, the on switch first, and the switch rows
  // exactly the twelve switch ids.
  const std::size_t counts[] = {14, 8, 8, 6, 19, 8};
  // Both sets live outside the loop, so an id that turns up in two different effects is caught as
  // well as one repeated within an effect.
  std::set<std::string_view> switches, fx_ids;
  for (std::size_t kind = 0; kind < kFxKindCount; ++kind) {
    const auto rows = fx_module_controls(kind);
    // Stops on a wrong count, because rows[0] is read next.
    ASSERT_EQ(rows.size(), counts[kind]);
    EXPECT_TRUE(rows[0].id.ends_with("_on")) << rows[0].id;
    EXPECT_EQ(rows[0].caption, "ON");
    for (const FxControlRow& row : rows) {
      EXPECT_NE(param_by_id(*params, row.id), nullptr) << row.id;
      EXPECT_TRUE(fx_ids.insert(row.id).second) << row.id;
      // Checks both directions: a switch row whose id is not a switch id fails, and so does a
      // switch id given another kind of row.
      EXPECT_EQ(row.kind == FxRowKind::kSwitch, fx_switch_ids(row.id)) << row.id;
      if (fx_switch_ids(row.id)) switches.insert(row.id);
    }
  }
  EXPECT_EQ(switches.size(), 12u);
  // The same total as the row counts above: 14 + 8 + 8 + 6 + 19 + 8.
  EXPECT_EQ(fx_ids.size(), 63u);  // every effects parameter but fx_order
  EXPECT_FALSE(fx_switch_ids("fx_eq_mix"));
  // fx_switch_ids knows the effects' switches alone; the arpeggiator's is recognised by
  // is_switch_box.
  EXPECT_FALSE(fx_switch_ids("arp_on"));
  EXPECT_TRUE(is_switch_box("arp_on"));
  EXPECT_FALSE(is_switch_box("arp_mode"));
}

TEST(ControlTablesDeathTest, EqDialIndexBeyondTheTableStops) {
  // The statement runs in a child process, so its abort does not end the test run; the text must
  // appear in what the child prints to stderr.
  EXPECT_DEATH(eq_dial_control(9), "EQ dial control");
}

TEST(ControlHit, KnobsByRadiusBoxesWithTheirEdges) {
  const PanelControl volume = synth_panel_controls()[0];  // knob of radius 22 at (1045, 59)
  // The reach is 16 beyond the radius, 22 + 16 = 38, and exactly 38 is already a miss.
  EXPECT_TRUE(control_hit(volume, 1045 + 37.99, 59));
  EXPECT_FALSE(control_hit(volume, 1045 + 38, 59));
  EXPECT_FALSE(control_hit(volume, 1045, 59 - 38));
  const PanelControl mode = synth_panel_controls()[1];  // box 286 x 32 at (48, 194)
  EXPECT_TRUE(control_hit(mode, 48, 194));
  // The far corner, 48 + 286 and 194 + 32, still belongs to the box.
  EXPECT_TRUE(control_hit(mode, 334, 226));
  EXPECT_FALSE(control_hit(mode, 334.01, 226));
  EXPECT_FALSE(control_hit(mode, 47.99, 200));
  // Outside the EQ dial the two tests agree.
  EXPECT_EQ(control_hit_eq(volume, 1045 + 37.99, 59), true);
  EXPECT_EQ(control_hit_eq(mode, 47.99, 200), false);
}

TEST(ControlHit, EqDialRingsAndSlopeStrips) {
  const auto rows = fx_eq_controls_layout(132);
  // A missing id is recorded as a failure, and the first row is returned only so that the lambda
  // has a value to give.
  const auto row = [&](std::string_view id) {
    for (const PanelControl& r : rows)
      if (r.id == id) return r;
    ADD_FAILURE() << id;
    return rows[0];
  };
  // The three knobs share a centre, so one walk to the right from it crosses all their rings.
  const PanelControl tilt = row("fx_eq_tilt"), q = row("fx_eq_q"), pivot = row("fx_eq_pivot");
  // Distances from the shared centre in design units (times 42 / 31 on screen).
  const struct {
    // Expected rings: TILT inside 44, Q from 44 to 65, PIVOT from 65 to 93, nothing beyond. The
    // cases stay 0.01 off each boundary, so that rounding in the scaling cannot decide them.
    double d;
    bool tilt, q, pivot;
  } cases[] = {{0, true, false, false},      {40, true, false, false}, {43.99, true, false, false},
               {44.01, false, true, false},  {50, false, true, false}, {64.99, false, true, false},
               {65.01, false, false, true},  {80, false, false, true}, {92.99, false, false, true},
               {93.01, false, false, false}, {95, false, false, false}};
  for (const auto& c : cases) {
    // For example, 50 design units become 50 x 42 / 31, about 67.7 on screen, which lands in the Q
    // ring.
    const double x = tilt.x + c.d * kEqScale;
    EXPECT_EQ(control_hit_eq(tilt, x, tilt.y), c.tilt) << c.d;
    EXPECT_EQ(control_hit_eq(q, x, tilt.y), c.q) << c.d;
    EXPECT_EQ(control_hit_eq(pivot, x, tilt.y), c.pivot) << c.d;
  }
  // The slope strips are hit-tested by segment elsewhere, never as a box.
  const PanelControl slope = row("fx_eq_low_slope");
  EXPECT_FALSE(control_hit_eq(slope, slope.x + 5, slope.y + 5));
  // The same point is a hit for the plain box test, so code that handles the EQ has to ask
  // control_hit_eq.
  EXPECT_TRUE(control_hit(slope, slope.x + 5, slope.y + 5));
}

TEST(KnobMapping, LogScaledFrequencies) {
  const auto params = SynthParams::make_default();
  // On a log scale the middle is the geometric mean of the ends: 200 is as many times 20 as 2000
  // is times 200. Values outside the range, such as 5 or 1e6, are held at the nearest end.
  const struct {
    std::string_view id;
    float plain;
    float position;
  } cases[] = {
      {"fx_eq_low", 20, 0},     {"fx_eq_low", 2000, 1},
      {"fx_eq_low", 200, 0.5f}, {"fx_eq_low", 5, 0},
      {"fx_eq_low", 1e6f, 1},   {"fx_eq_pivot", 1000, 0.5f},
      {"fx_eq_pivot", 100, 0},  {"fx_eq_high", 1000, 0},
      {"fx_eq_high", 22000, 1}, {"fx_eq_high", 4690.4155f, 0.5f},  // sqrt(1000 x 22000)
      {"cutoff", 0, 0.5f},      {"cutoff", -5, 0},
      {"cutoff", 9, 1},  // linear
  };
  for (const auto& c : cases)
    EXPECT_NEAR(plain_to_knob_position(*params, c.id, c.plain), c.position, 2e-6f)
        << c.id << " " << c.plain;
  // The middle of LOW CUT sends the normalised value of 200 Hz.
  EXPECT_NEAR(knob_position_to_normalized(*params, "fx_eq_low", 0.5f), 180.0f / 1980.0f, 1e-6f);
  // The parameter itself is linear from 20 to 2000 Hz, so only the ends agree between knob and
  // parameter; the knob's middle sends about 0.09.
  EXPECT_EQ(knob_position_to_normalized(*params, "fx_eq_low", 0.0f), 0.0f);
  // Positions above 1 count as 1 and NaN counts as 0, so neither reaches the parameter.
  EXPECT_EQ(knob_position_to_normalized(*params, "fx_eq_low", 1.5f), 1.0f);
  EXPECT_EQ(knob_position_to_normalized(*params, "fx_eq_low", std::nanf("")), 0.0f);
  EXPECT_EQ(knob_position_to_normalized(*params, "emphasis", 0.25f), 0.25f);
  EXPECT_EQ(plain_to_knob_position(*params, "fx_eq_pivot", std::nanf("")), 0.0f);
  // Defaults: PIVOT at 900 Hz, LOW CUT at its bottom.
  EXPECT_NEAR(default_knob_position(*params, "fx_eq_pivot"), std::log(9.0f) / std::log(100.0f),
              1e-6f);
  EXPECT_EQ(default_knob_position(*params, "fx_eq_low"), 0.0f);
  // Moves the live value to the geometric middle of 100 and 10000 Hz; current_knob_position has to
  // follow it.
  param_by_id(*params, "fx_eq_pivot")->set_plain(1000);
  EXPECT_NEAR(current_knob_position(*params, "fx_eq_pivot"), 0.5f, 1e-6f);
}

TEST(KnobMapping, EveryKnobRoundTripsToTheSameStep) {
  // normalised -> position -> angle -> position -> normalised lands on the
  // same step of the parameter, for every knob of every table.
  const auto params = SynthParams::make_default();
  const auto ids = all_knob_ids();
  // Knobs of the synth panel, the envelope editor and the effects, in the order they were
  // gathered.
  EXPECT_EQ(ids.size(), 15u + 5u + 45u);
  for (std::string_view id : ids) {
    const Parameter& p = *param_by_id(*params, id);
    // 201 points, both ends included.
    for (int i = 0; i <= 200; ++i) {
      const float normalized = static_cast<float>(i) / 200.0f;
      // Gives the step this value would land on without storing it, so params stays at its
      // defaults throughout.
      const float plain = p.preview_plain(normalized);
      const float position = plain_to_knob_position(*params, id, plain);
      // Undoes knob_angle_degrees, whose sweep is 270 degrees starting at -225: position 0.5 is at
      // -90, and (-90 + 225) / 270 is 0.5 again.
      const float from_angle = static_cast<float>((knob_angle_degrees(position) + 225.0) / 270.0);
      const float back = knob_position_to_normalized(*params, id, from_angle);
      // Compares the plain steps and not the normalised values, whose last bits may change on the
      // way through log and angle.
      ASSERT_EQ(p.preview_plain(back), plain) << id << " at " << normalized;
    }
  }
}

TEST(KnobMappingDeathTest, UnknownIdStops) {
  const auto params = SynthParams::make_default();
  EXPECT_DEATH(plain_to_knob_position(*params, "no_such", 0), "panel control exists");
  EXPECT_DEATH(knob_position_to_normalized(*params, "no_such", 0), "panel control exists");
}

}  // namespace
}  // namespace korvel
