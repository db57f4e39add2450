// The editor window's state that a frame shows: the page, the open overlays,
// the texts, the quantised meters and held keys, the sound library view, the
// save dialog and the FX page's scroll and header drag. The window handler
// keeps one record and its input code changes the fields; the panel writer
// turns the record and the parameter values into the frame's SVG text, so a
// frame is a pure function of the two. The defaults are the values a window
// opens with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/editor/mseg_state.hpp"
#include "korvel/sounds/presets.hpp"

namespace korvel {

// A drag of an FX module's header (present from the press until the drop,
// the cancel or an outside change of `fx_order`).
struct FxHeaderDrag {
  std::uint64_t fx_order_at_press = 0;  // `fx_order` when the header was pressed
  std::uint64_t source_slot = 0;        // 0..5, the pressed module's slot
  double press_x = 0.0, press_y = 0.0;  // logical pixels
  double current_x = 0.0, current_y = 0.0;
  std::uint64_t target_slot = 0;  // 0..6; 6 is after the last module
  bool moved = false;             // set once the cursor went more than 5 px from the press
};

struct PanelState {
  // Page and overlays: the SYNTH page with nothing open.
  bool fx_page = false;
  bool envelope_open = false;
  bool library_open = false;
  bool save_open = false;
  bool about_open = false;

  // The current sound's name (refreshed every redraw), whether the parameters
  // differ from the loaded sound (drawn as " •" after the name), its category.
  std::string shown_name;
  bool modified = false;
  std::string shown_category = "INIT";
  std::string status_line = "Ready. Connect MIDI or click the keys to play.";

  // Bit k set while key 48 + k is held (k 0..23).
  std::uint32_t key_mask = 0;
  // Peaks quantised by the redraw: output to 1/16 (not limited), voice to
  // 1/32 in 0..1.
  float output_meter = 0.0f;
  float voice_meter = 0.0f;
  // Index into the page's control list (synth_panel_controls on the SYNTH
  // page), drawn in the hover colour.
  std::optional<std::size_t> hovered_control;

  // Sound library: category tab text, search text, first shown row, the
  // entries that pass the filter.
  std::string library_category = "Bass";
  std::string library_search;
  std::uint64_t library_scroll = 0;
  std::vector<Preset> library_view;

  // Save dialog: the typed name and the category index 0..5.
  std::string save_name;
  std::uint64_t save_category = 0;

  // FX page: vertical scroll in logical pixels and the header drag.
  double fx_scroll = 0.0;
  std::optional<FxHeaderDrag> fx_header_drag;

  // Envelope editor: its drag, press memory, open gestures and the node
  // whose handles, wave and depth are shown.
  EnvelopeEditorState envelope;
};

}  // namespace korvel
