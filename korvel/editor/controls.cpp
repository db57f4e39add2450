/*
 * Holds the editor's control layout as compile-time tables and answers questions about it: which
 * rows a page has, which ids are on/off switches, and whether a point hits a row. The accessors
 * hand out views or references into these static tables, so nothing is copied and the results stay
 * valid for the whole run. Nothing here changes after start-up, so calls need no order. The
 * parameter ids tie the parts together: the switch lists and the EQ ring test compare id text, so
 * a renamed id must change wherever it is spelled.
 */
#include "korvel/editor/controls.hpp"

#include <cmath>

#include "korvel-core/base/stop.hpp"

namespace korvel {
namespace {

constexpr ControlKind K = ControlKind::kKnob;
constexpr ControlKind B = ControlKind::kBox;

// The radius goes into w and h stays 0, because both kinds of control share one record and
// control_hit reads w according to the kind.
constexpr PanelControl knob(std::string_view id, std::string_view caption, double x, double y,
                            double r) {
  return {id, caption, x, y, r, 0.0, K};
}
constexpr PanelControl box(std::string_view id, std::string_view caption, double x, double y,
                           double w, double h) {
  return {id, caption, x, y, w, h, B};
}

// The array size comes from the header. One row too many fails to compile, but one too few
// compiles and leaves a default row with an empty id at the end, so change the count together with
// the rows. Keep `volume` first, since its index is part of the interface.
constexpr std::array<PanelControl, kSynthControlCount> kSynthControls = {
    knob("volume", "OUTPUT", 1045, 59, 22),
    box("mode", "VOICE", 48, 194, 286, 32),
    box("waveform", "WAVEFORM", 48, 258, 160, 34),
    box("octave", "RANGE", 224, 258, 110, 34),
    knob("detune", "DETUNE", 115, 367, 36),
    knob("cutoff", "CUTOFF", 453, 245, 35),
    knob("emphasis", "EMPHASIS", 607, 245, 27),
    knob("contour", "CONTOUR", 607, 371, 24),
    knob("overload", "OVERLOAD", 453, 371, 24),
    box("filter_mod", "FILTER MOD", 548, 146, 108, 28),
    knob("attack", "ATTACK", 756, 235, 30),
    knob("decay", "DECAY", 882, 235, 30),
    knob("sustain", "SUSTAIN", 1008, 235, 30),
    knob("noise", "NOISE", 756, 361, 27),
    box("noise_color", "COLOR", 811, 343, 80, 32),
    box("release", "CONTOUR DECAY", 924, 343, 142, 32),
    knob("mod_depth", "MOD DEPTH", 88, 567, 27),
    knob("lfo_rate", "LFO RATE", 195, 567, 27),
    knob("glide", "GLIDE", 302, 567, 24),
    box("osc_mod", "OSC MOD", 48, 636, 126, 24),
    box("arp_on", "ARP", 394, 532, 80, 30),
    box("arp_mode", "DIRECTION", 494, 532, 132, 30),
    box("arp_rate", "DIVISION", 646, 532, 100, 30),
    box("arp_octaves", "OCTAVES", 766, 532, 100, 30),
    box("arp_latch", "HOLD", 886, 532, 80, 30),
    box("arp_sync", "HOST", 986, 532, 86, 30),
    knob("tempo", "TEMPO", 439, 616, 16),
    knob("arp_gate", "GATE", 568, 616, 16),
};

constexpr std::array<PanelControl, kEnvelopeControlCount> kEnvelopeControls = {
    knob("mseg_duration", "DURATION", 100, 558, 25), knob("mseg_curve", "CURVE", 230, 558, 25),
    box("mseg_mode", "PLAYBACK", 304, 543, 112, 32), knob("mseg_attack", "AD ATTACK", 480, 558, 25),
    knob("mseg_decay", "AD DECAY", 610, 558, 25),    knob("mseg_amount", "AMOUNT", 740, 558, 25),
    box("mseg_target", "TARGET", 940, 543, 124, 32), box("mseg_gridx", "X GRID", 56, 190, 88, 30),
    box("mseg_gridy", "Y GRID", 156, 190, 88, 30),   box("mseg_snap", "SNAP", 256, 190, 88, 30),
    box("mseg_brush", "BRUSH", 356, 190, 140, 30),   box("mseg_enable", "MULTI", 536, 144, 128, 30),
};

// These one-letter kinds keep the effect tables narrow. They are a different enum from K and B
// above, so mixing the two sets does not compile.
constexpr FxRowKind k = FxRowKind::kKnob;
constexpr FxRowKind s = FxRowKind::kSwitch;
constexpr FxRowKind t = FxRowKind::kStepped;

// Effect rows carry no position, unlike the panel rows. The two slope rows are stepped and have no
// knob in kEqDialControls.
constexpr FxControlRow kEqRows[] = {
    {"fx_eq_on", "ON", s},
    {"fx_eq_tilt", "TILT", k},
    {"fx_eq_pivot", "PIVOT", k},
    {"fx_eq_bass", "BASS", k},
    {"fx_eq_q", "TILT Q", k},
    {"fx_eq_bass_q", "BASS Q", k},
    {"fx_eq_low", "LOW CUT", k},
    {"fx_eq_high", "HIGH CUT", k},
    {"fx_eq_output", "OUTPUT", k},
    {"fx_eq_mix", "MIX", k},
    {"fx_eq_analog", "ANALOG", s},
    {"fx_eq_saturation", "SATURATION", k},
    {"fx_eq_low_slope", "LOW SLOPE", t},
    {"fx_eq_high_slope", "HIGH SLOPE", t},
};
constexpr FxControlRow kInflatorRows[] = {
    {"fx_infl_on", "ON", s},         {"fx_infl_input", "INPUT", k},
    {"fx_infl_amount", "AMOUNT", k}, {"fx_infl_curve", "CURVE", k},
    {"fx_infl_clip", "CLIP", s},     {"fx_infl_split", "BAND SPLIT", s},
    {"fx_infl_output", "OUTPUT", k}, {"fx_infl_mix", "MIX", k},
};
constexpr FxControlRow kPhaserRows[] = {
    {"fx_phaser_on", "ON", s},         {"fx_phaser_rate", "RATE", k},
    {"fx_phaser_depth", "DEPTH", k},   {"fx_phaser_freq", "FREQUENCY", k},
    {"fx_phaser_stages", "STAGES", t}, {"fx_phaser_feedback", "FEEDBACK", k},
    {"fx_phaser_spread", "SPREAD", k}, {"fx_phaser_mix", "MIX", k},
};
constexpr FxControlRow kChorusRows[] = {
    {"fx_chorus_on", "ON", s},       {"fx_chorus_mode", "MODE", t},   {"fx_chorus_rate", "RATE", k},
    {"fx_chorus_depth", "DEPTH", k}, {"fx_chorus_width", "WIDTH", k}, {"fx_chorus_mix", "MIX", k},
};
constexpr FxControlRow kDelayRows[] = {
    {"fx_delay_on", "ON", s},
    {"fx_delay_time_l", "TIME L", k},
    {"fx_delay_time_r", "TIME R", k},
    {"fx_delay_link", "LINK", s},
    {"fx_delay_sync", "SYNC", s},
    {"fx_delay_div_l", "DIVISION L", t},
    {"fx_delay_div_r", "DIVISION R", t},
    {"fx_delay_ping", "PING PONG", s},
    {"fx_delay_feedback", "FEEDBACK", k},
    {"fx_delay_low", "LOW CUT", k},
    {"fx_delay_high", "HIGH CUT", k},
    {"fx_delay_mod_rate", "MOD RATE", k},
    {"fx_delay_mod_depth", "MOD DEPTH", k},
    {"fx_delay_width", "PING WIDTH", k},
    {"fx_delay_duck", "DUCKING", k},
    {"fx_delay_drive", "DRIVE", k},
    {"fx_delay_wow", "WOW / FLUTTER", k},
    {"fx_delay_diffusion", "DIFFUSION", k},
    {"fx_delay_mix", "MIX", k},
};
constexpr FxControlRow kReverbRows[] = {
    {"fx_reverb_on", "ON", s},       {"fx_reverb_size", "SIZE", k},
    {"fx_reverb_decay", "DECAY", k}, {"fx_reverb_predelay", "PRE DELAY", k},
    {"fx_reverb_low", "LOW CUT", k}, {"fx_reverb_high", "HIGH CUT", k},
    {"fx_reverb_width", "WIDTH", k}, {"fx_reverb_mix", "MIX", k},
};
// The position in this array is the effect kind that fx_module_controls takes, so the order is
// part of the interface. Spans are used because the tables differ in length, from 6 chorus rows to
// 19 delay rows.
constexpr std::span<const FxControlRow> kFxRows[] = {kEqRows,     kInflatorRows, kPhaserRows,
                                                     kChorusRows, kDelayRows,    kReverbRows};

// Tilt, pivot and tilt Q share the centre (350, 238) and differ only in radius: 40, 83 and 63. The
// plain hit test would let them overlap, which is why control_hit_eq tells them apart by ring.
// Callers use the index, so tilt Q stays last although its ring lies between the other two.
constexpr std::array<PanelControl, kEqDialControlCount> kEqDialControls = {
    knob("fx_eq_tilt", "TILT", 350, 238, 40),
    knob("fx_eq_pivot", "PIVOT", 350, 238, 83),
    knob("fx_eq_bass", "BASS LIFT", 555, 175, 26),
    knob("fx_eq_bass_q", "BASS Q", 688, 175, 26),
    knob("fx_eq_low", "LOW CUT", 119, 175, 26),
    knob("fx_eq_high", "HIGH CUT", 119, 305, 26),
    knob("fx_eq_output", "VOLUME", 688, 305, 26),
    knob("fx_eq_saturation", "SATURATION", 555, 305, 26),
    knob("fx_eq_q", "TILT Q", 350, 238, 63),
};

// These twelve ids are the rows marked as switches in the effect tables above. The list is kept by
// hand, so a switch added to a table must be added here too, or fx_switch_ids answers false for
// it.
constexpr std::string_view kFxSwitches[] = {
    "fx_eq_on",      "fx_eq_analog",  "fx_infl_on",    "fx_infl_clip",
    "fx_infl_split", "fx_phaser_on",  "fx_chorus_on",  "fx_delay_on",
    "fx_delay_link", "fx_delay_sync", "fx_delay_ping", "fx_reverb_on",
};
// Boxes of the SYNTH page that are missing here, such as `mode` or `arp_rate`, count as selectors.
constexpr std::string_view kSynthSwitches[] = {"arp_on",   "release",   "osc_mod",
                                               "arp_sync", "arp_latch", "filter_mod"};

}  // namespace

std::span<const PanelControl, kSynthControlCount> synth_panel_controls() {
  return kSynthControls;
}

std::span<const PanelControl, kEnvelopeControlCount> envelope_editor_controls() {
  return kEnvelopeControls;
}

std::span<const FxControlRow> fx_module_controls(std::size_t kind) {
  // The kind is unsigned, so a negative value converted by a caller becomes huge and is stopped
  // here as well. The bound follows the table, but the range in the message is fixed text and must
  // be edited when a kind is added.
  if (kind >= std::size(kFxRows)) stop("effect kind 0 to 5");
  return kFxRows[kind];
}

std::span<const PanelControl, kEqDialControlCount> eq_dial_controls() {
  return kEqDialControls;
}

const PanelControl& eq_dial_control(std::size_t index) {
  if (index >= kEqDialControlCount) stop("EQ dial control 0 to 8");
  return kEqDialControls[index];
}

bool fx_switch_ids(std::string_view id) {
  // The loop variable s hides the row kind s declared above.
  for (std::string_view s : kFxSwitches)
    if (s == id) return true;
  return false;
}

// Effect ids are tried first, then the synth list. An id found in neither gives false, so an
// unknown id is treated as a selector rather than an error.
bool is_switch_box(std::string_view id) {
  if (fx_switch_ids(id)) return true;
  for (std::string_view s : kSynthSwitches)
    if (s == id) return true;
  return false;
}

bool control_hit(const PanelControl& row, double x, double y) {
  // For `volume`, with radius 22, the reach is 38: a point 37 pixels below the centre hits and one
  // exactly 38 below misses.
  if (row.kind == ControlKind::kKnob) return std::hypot(x - row.x, y - row.y) < row.w + 16;
  return row.x <= x && x <= row.x + row.w && row.y <= y && y <= row.y + row.h;
}

bool control_hit_eq(const PanelControl& row, double x, double y) {
  // Dividing by the scale turns a screen distance back into design units, so the row's centre and
  // the point must both be given in screen coordinates. The ring limits below are in design units:
  // 84 pixels from the centre gives 84 * 31 / 42 = 62, which is the tilt Q ring.
  const double d = std::hypot(x - row.x, y - row.y) / kEqScale;
  // Each ring takes its outer edge and leaves its inner edge to the ring inside it, so 44 belongs
  // to tilt and 65 to tilt Q, and no distance hits two of the three. The row's own radius is not
  // used for these ids.
  if (row.id == "fx_eq_tilt") return d <= 44;
  if (row.id == "fx_eq_q") return 44 < d && d <= 65;
  if (row.id == "fx_eq_pivot") return 65 < d && d < 93;
  if (row.id == "fx_eq_low_slope" || row.id == "fx_eq_high_slope") return false;
  // The remaining rows are tested in screen units, so their w must already be scaled, while the
  // margin of 16 stays in screen pixels.
  return control_hit(row, x, y);
}

}  // namespace korvel
