// The control tables of the editor's panel: every knob, switch and selector as
// one row (parameter id, caption, place and size), drawn and hit-tested from
// the same rows, and the two hit tests. Coordinates are logical pixels of the
// 1120 x 760 panel, x to the right, y downwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvel {

enum class ControlKind : std::uint8_t { kBox = 0, kKnob = 1 };

// One control. A knob: (x, y) its centre, w its radius (h 0 in the static
// tables; the EQ dial rows repeat the radius). A box (switch or selector):
// (x, y) its top-left corner, w x h its size.
struct PanelControl {
  std::string_view id;
  std::string_view caption;
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  ControlKind kind = ControlKind::kBox;
};

// One row of an effect module's table.
enum class FxRowKind : std::uint8_t { kKnob = 0, kSwitch = 1, kStepped = 2 };
struct FxControlRow {
  std::string_view id;
  std::string_view caption;
  FxRowKind kind = FxRowKind::kKnob;
};

// The EQ panel's design space is scaled onto the screen by this factor.
inline constexpr double kEqScale = 42.0 / 31.0;

inline constexpr std::size_t kSynthControlCount = 28;
inline constexpr std::size_t kEnvelopeControlCount = 12;
inline constexpr std::size_t kEqDialControlCount = 9;

// The SYNTH page in drawing and hit-test order; row 0 (`volume`, OUTPUT) is
// also the one synth control on the FX page. [any]
std::span<const PanelControl, kSynthControlCount> synth_panel_controls();
// The envelope editor's rows. [any]
std::span<const PanelControl, kEnvelopeControlCount> envelope_editor_controls();
// One table per effect kind, in kind order (EQ, inflator, phaser, chorus,
// stereo delay, reverb); row 0 of each is the module's on switch. [any]
std::span<const FxControlRow> fx_module_controls(std::size_t kind);
// The EQ panel's nine knobs in its own drawing coordinates (scaled onto the
// screen by 42 / 31): 0 tilt, 1 pivot, 2 bass, 3 bass Q, 4 low cut, 5 high
// cut, 6 output, 7 saturation, 8 tilt Q. [any]
std::span<const PanelControl, kEqDialControlCount> eq_dial_controls();
// One of them; an index beyond 8 stops the program. [any]
const PanelControl& eq_dial_control(std::size_t index);

// The six sound categories in index order: "Bass", "Lead", "Key", "Pad",
// "FX", "Arp". [any]
inline constexpr std::array<std::string_view, 6> kPresetCategories = {"Bass", "Lead", "Key",
                                                                      "Pad",  "FX",   "Arp"};

// Whether the id is one of the twelve effect on/off switches. [any]
bool fx_switch_ids(std::string_view id);
// Whether a box with this id is drawn as an on/off switch (else a selector). [any]
bool is_switch_box(std::string_view id);

// The plain hit test: a knob within its radius + 16 of the centre (strictly),
// a box inside its rectangle, edges included. [any]
bool control_hit(const PanelControl& row, double x, double y);
// The same, except that the EQ dial's three controls, which share one centre,
// are hit by their rings (tilt the inner disc, Q the middle ring, pivot the
// outer ring) and the two EQ slope rows never. [any]
bool control_hit_eq(const PanelControl& row, double x, double y);

}  // namespace korvel
