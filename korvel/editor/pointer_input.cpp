// The dispatch of window and mouse events: window events, cursor moves with
// knob drags, the presses in the order the panel's areas take them, releases
// and the wheel.
#include <cmath>

#include "korvel-core/base/stop.hpp"
#include "korvel/editor/fx_eq_ui.hpp"
#include "korvel/editor/value_text.hpp"
#include "korvel/editor/window_handler.hpp"
#include "korvel/voice_mode.hpp"

namespace korvel {
namespace {

using platform::EventAnswer;
using platform::MouseButton;

// All four edges count as inside, so two touching areas tested with this would both claim their
// shared edge. Neighbouring areas use the half-open form.
bool inside(double x, double y, double x0, double x1, double y0, double y1) {
  return x >= x0 && x <= x1 && y >= y0 && y <= y1;
}
// Left and top included, right and bottom excluded.
bool inside_half_open(double x, double y, double x0, double x1, double y0, double y1) {
  return x >= x0 && x < x1 && y >= y0 && y < y1;
}
// 24 keys spaced 24 apart from x 420 end at 996. The gaps between the drawn keys belong to the key
// on their left.
bool on_screen_keyboard(double x, double y) {
  return inside_half_open(x, y, 420, 996, 687, 730);
}
// on_press also uses this area for the envelope editor, not just for the FX page.
bool in_fx_content(double x, double y) {
  return inside(x, y, 28, 1092, 132, 674);
}

// Must keep the order of the tab labels drawn by the library, because press_library turns an x
// position into an index here.
constexpr std::string_view kLibraryCategories[7] = {"Bass", "Lead", "Key", "Pad",
                                                    "FX",   "Arp",  "User"};

}  // namespace

// hovered_control and control_at's result index this list. The first synth row is index 0 on both
// pages and the FX rows follow from 1, so an index kept across a page change or a scroll may name
// another control.
std::vector<PanelControl> EditorWindowHandler::current_controls() const {
  const auto synth = synth_panel_controls();
  if (!view.fx_page) return {synth.begin(), synth.end()};
  std::vector<PanelControl> rows{synth[0]};
  const std::vector<PanelControl> fx = fx_page_controls();
  rows.insert(rows.end(), fx.begin(), fx.end());
  return rows;
}

EventAnswer EditorWindowHandler::on_event(const platform::WindowEvent& event) {
  EventAnswer answer = EventAnswer::ignored;
  if (const auto* e = std::get_if<platform::WindowResized>(&event)) {
    // The sizes are held at 1 or more, since on_move divides by the logical ones. fmax also turns
    // a not-a-number size into 1.
    pixel_width = std::max<std::uint32_t>(e->pixel_width, 1);
    pixel_height = std::max<std::uint32_t>(e->pixel_height, 1);
    logical_width = std::fmax(e->logical_width, 1.0);
    logical_height = std::fmax(e->logical_height, 1.0);
    resize_window_surface(pixel_width, pixel_height);
    svg_cache.clear();
    answer = EventAnswer::captured;
  } else if (std::holds_alternative<platform::WindowFocused>(event)) {
    return EventAnswer::ignored;
  } else if (std::holds_alternative<platform::WindowUnfocused>(event) ||
             std::holds_alternative<platform::WindowWillClose>(event)) {
    // Losing the focus and closing end the same way: releases may no longer reach this window, so
    // drags, gestures and held keys are ended now.
    window_focus_lost();
    answer = EventAnswer::captured;
  } else if (std::holds_alternative<platform::WindowRender>(event)) {
    render();
    answer = EventAnswer::captured;
  } else if (const auto* e = std::get_if<platform::CursorMoved>(&event)) {
    answer = on_move(e->x, e->y, e->modifiers);
  } else if (const auto* e = std::get_if<platform::ButtonPressed>(&event)) {
    answer = on_press(e->button, e->modifiers);
  } else if (const auto* e = std::get_if<platform::ButtonReleased>(&event)) {
    answer = on_release(e->button);
  } else if (const auto* e = std::get_if<platform::WheelScrolled>(&event)) {
    // Pixel scrolling is turned into lines at 40 pixels each, so 80 pixels count as 2 lines.
    answer = on_wheel(e->in_pixels ? e->pixels / 40.0 : e->lines, e->modifiers);
  } else if (const auto* e = std::get_if<platform::KeyEvent>(&event)) {
    answer = handle_key(*e) ? EventAnswer::captured : EventAnswer::ignored;
  } else {
    return EventAnswer::ignored;  // entering, leaving
  }
  // Reached by the handled events, including a key that was not taken; the early returns above
  // skip it.
  publish_view();
  return answer;
}

void EditorWindowHandler::window_focus_lost() {
  end_drag();
  end_all_gestures();
  release_editor_keys();
  keyboard_armed = false;
}

EventAnswer EditorWindowHandler::on_move(double x, double y, platform::Modifiers modifiers) {
  // Window coordinates are scaled to panel coordinates: in a window 2240 wide, x 1120 becomes 560.
  // Presses and the wheel read this stored position, as they are handed none of their own.
  cursor_x = x * kPanelWidth / logical_width;
  cursor_y = y * kPanelHeight / logical_height;
  // The first live drag takes the move and returns, so scrollbar, header and envelope drags leave
  // the knob code below untouched.
  if (scrollbar_drag) {
    fx_scrollbar_move();
    view.hovered_control.reset();
    return EventAnswer::captured;
  }
  if (view.fx_header_drag) {
    fx_header_drag_move();
    return EventAnswer::captured;
  }
  if (view.envelope_open && envelope_dragging()) {
    apply_envelope_edit(envelope_drag_move(modifiers), false);
    return EventAnswer::captured;
  }
  view.hovered_control = control_under_cursor();
  if (knob_drag) {
    // Moving up lowers y and raises the value. 40 units up add 0.2, or 0.02 with shift. The
    // distance is taken from the press, not from the last move, so rounding does not add up.
    const double f = modifiers.shift ? 0.0005 : 0.005;
    const float position =
        knob_drag->start_position + static_cast<float>((knob_drag->start_y - cursor_y) * f);
    // The flag is false because the gesture opened in press_control is still running. The one-step
    // changes, reset and wheel, pass true.
    set_control_value(knob_drag->control, position, false);
    const PanelControl& c = knob_drag->control;
    view.status_line = std::string(c.caption) + ": " + control_value_text(*params_, c.id) +
                       "   /   SHIFT fine  \xE2\x80\xA2  CTRL-click reset";
  }
  return EventAnswer::captured;
}

// The areas are tried in a fixed order and the first one that takes the press returns, so moving a
// block changes which area wins where they overlap or where an overlay is open.
EventAnswer EditorWindowHandler::on_press(MouseButton button, platform::Modifiers modifiers) {
  if (button != MouseButton::left && button != MouseButton::right) return EventAnswer::captured;
  const bool left = button == MouseButton::left;
  const double x = cursor_x, y = cursor_y;

  // PANIC, whatever is open.
  if (left && inside(x, y, 1010, 1092, 687, 730)) {
    end_drag();
    end_all_gestures();
    release_editor_keys();
    keyboard_armed = false;
    // This only raises a shared flag; the notes are cleared by whoever reads it.
    cells_.panic_request->store(true);
    view.status_line = "PANIC \xE2\x80\x94 all notes cleared.";
    return EventAnswer::captured;
  }
  if (view.about_open) {
    take_keyboard_focus();  // publishes the about box's view
    // The box closes on its button or on a press outside it. A press elsewhere within the box is
    // swallowed, so nothing underneath reacts.
    if (inside(x, y, 475, 645, 495, 533) || !inside(x, y, 300, 820, 190, 570))
      view.about_open = false;
    return EventAnswer::captured;
  }
  // A press away from the drawn keys disarms the keyboard, and one on them arms it again further
  // down.
  if (!on_screen_keyboard(x, y)) keyboard_armed = false;

  // While the save dialog is open every press that gets here ends here, used or not.
  if (view.save_open) {
    if (y >= 393 && y < 427) {
      if (x >= 340 && x < 540) {
        // Wraps from 5 to 0, which keeps the index in the range save_to_library insists on.
        view.save_category = (view.save_category + 1) % 6;
      } else if (x >= 562 && x < 662) {
        view.save_open = false;
      } else if (x >= 680 && x < 780) {
        save_to_library();
      }
    }
    return EventAnswer::captured;
  }

  // With the library open the tabs do not switch pages; a press on them falls through to
  // press_library.
  if (!view.library_open) {
    const bool synth_tab = inside(x, y, 242, 320, 36, 62), fx_tab = inside(x, y, 242, 320, 72, 98);
    if (synth_tab || fx_tab) {
      end_drag();
      end_all_gestures();
      view.fx_page = fx_tab;
      view.envelope_open = false;
      // The index belongs to the old page's list and would point at another control on the new
      // page.
      view.hovered_control.reset();
      view.status_line =
          fx_tab ? "FX / SCROLL TO VIEW / DRAG HEADERS TO CHANGE ORDER" : "Synth controls.";
      return EventAnswer::captured;
    }
    // The open envelope editor covers the page, so the FX page gets no presses then. A press it
    // does not use goes on to the areas below.
    if (view.fx_page && !view.envelope_open && fx_page_press(x, y, button))
      return EventAnswer::captured;
  }

  if (left && inside(x, y, 28, 238, 25, 78)) {  // the logo opens the about box
    end_all_gestures();
    end_drag();
    release_editor_keys();
    view.about_open = true;
    view.hovered_control.reset();
    take_keyboard_focus();
    return EventAnswer::captured;
  }
  if (left && inside(x, y, 236, 406, 687, 730)) {  // MULTI-STAGE ENV.
    end_drag();
    end_all_gestures();
    release_editor_keys();
    // The editor is shown over the SYNTH page, and opening it closes the library. The library bar
    // closes the editor in turn, so these two buttons do not leave both open.
    view.fx_page = false;
    view.envelope_open = !view.envelope_open;
    view.library_open = false;
    take_keyboard_focus();
    return EventAnswer::captured;
  }
  if (view.envelope_open && in_fx_content(x, y)) {
    end_all_gestures();
    const EnvelopePressResult press = envelope_press(x, y, !left, modifiers);
    // envelope_dragging is asked after envelope_press, which may have started a drag. If it did,
    // the flag is false, as it is for the moves that follow.
    apply_envelope_edit(press.edits, !envelope_dragging());
    switch (press.action) {
      case EnvelopeAction::none:
        break;
      case EnvelopeAction::close:
        end_all_gestures();
        view.envelope_open = false;
        break;
      case EnvelopeAction::save:
      case EnvelopeAction::load:
        envelope_file_dialog(press.action == EnvelopeAction::save);
        break;
    }
    return EventAnswer::captured;
  }
  if (left && inside(x, y, 340, 770, 40, 78)) {  // the sound library bar
    end_drag();
    end_all_gestures();
    view.envelope_open = false;
    release_editor_keys();
    view.library_open = !view.library_open;
    if (view.library_open) {
      // The entries are read again on each opening, and the filtered view is built from them, so
      // the order of these two calls matters.
      reload_sound_library_entries();
      refresh_library_view();
      take_keyboard_focus();
    }
    return EventAnswer::captured;
  }
  // From here on an open library takes the press, so the preset bar, export, keys and controls
  // below cannot be reached.
  if (view.library_open) {
    take_keyboard_focus();
    press_library(x, y, left);
    return EventAnswer::captured;
  }
  if (press_preset_bar(x, y)) return EventAnswer::captured;
  if (inside_half_open(x, y, 868, 990, 84, 107)) {
    export_sound();
    return EventAnswer::captured;
  }
  if (on_screen_keyboard(x, y)) {
    keyboard_armed = true;
    screen_key_held = true;
    // x 500 gives 80 / 24 = 3.33, so index 3, which is key 51. The area test above keeps x at 420
    // or more, so the cast never sees a negative number.
    screen_key = std::min<std::uint32_t>(static_cast<std::uint32_t>((x - 420) / 24), 23);
    update_note_mask();
    take_keyboard_focus();
    return EventAnswer::captured;
  }
  press_control(x, y, left, modifiers);
  return EventAnswer::captured;
}

bool EditorWindowHandler::press_library(double x, double y, bool left) {
  if (y >= 140 && y < 174 && x > 980) {
    view.library_open = false;
    return true;
  }
  // The clear button exists only while there is a search text; otherwise the press goes on to the
  // tests below.
  if (left && !view.library_search.empty() && inside(x, y, 1040, 1072, 185, 215)) {
    view.library_search.clear();
    view.library_scroll = 0;
    // Rows hold other sounds once the filter changes, so the remembered click must not pair with
    // the next one.
    last_row_click.reset();
    refresh_library_view();
    return true;
  }
  if (inside_half_open(x, y, 48, 748, 185, 215)) {
    // Tabs are 100 wide: x 250 gives 2.02, so index 2, "Key". The cap at 6 keeps the index within
    // the seven tabs.
    const auto t = std::min<std::size_t>(static_cast<std::size_t>((x - 48) / 100), 6);
    view.library_category = std::string(kLibraryCategories[t]);
    view.library_scroll = 0;
    refresh_library_view();
    return true;
  }
  if (inside_half_open(x, y, 48, 1072, 234, 594)) {
    // Ten rows of 36 fill y 234 to 594, and the right column starts at x 568. At x 600, y 310 with
    // a scroll of 20 the row is 2 + 10 + 20 = 32.
    std::uint64_t row =
        static_cast<std::uint64_t>((y - 234) / 36) + (x >= 568 ? 10 : 0) + view.library_scroll;
    if (!left || row >= view.library_view.size()) return true;
    // A copy, so it stays valid even if the view is rebuilt while the sound is applied.
    const Preset sound = view.library_view[row];
    // Each click applies the sound; the second of a double click also closes the library.
    const bool twice = is_double_click(row, clock_());
    apply_library_entry(sound);
    if (twice) view.library_open = false;
    return true;
  }
  last_row_click.reset();
  return true;
}

// Returns false in the gaps between the buttons, such as x 815, so that on_press can try the areas
// after it. Either mouse button works here.
bool EditorWindowHandler::press_preset_bar(double x, double y) {
  if (!(y >= 40 && y < 78)) return false;
  if (x >= 782 && x < 812) {
    step_preset(-1);
  } else if (x >= 820 && x < 850) {
    step_preset(+1);
  } else if (x >= 868 && x < 924) {
    release_editor_keys();
    view.save_open = true;
    // The name starts empty each time, while the category keeps its last choice.
    view.save_name.clear();
    view.status_line = "Choose a name; click category to change it.";
    take_keyboard_focus();
  } else if (x >= 934 && x < 990) {
    load_sound();
  } else {
    return false;
  }
  return true;
}

void EditorWindowHandler::press_control(double x, double y, bool left,
                                        platform::Modifiers modifiers) {
  const std::optional<std::size_t> hit = control_at(x, y);
  if (!hit) return;
  // Copied out, because the list is a temporary that is gone after this line.
  const PanelControl row = current_controls()[*hit];
  // Tested before the reset below, so a modifier click cannot change the waveform in this mode
  // either.
  if (row.id == "waveform") {
    const Parameter* mode = param_by_id(*params_, "mode");
    if (mode != nullptr && voice_mode(mode->value()) == VoiceMode::supersaw) {
      view.status_line = "SuperSaw always uses seven Korvel saw oscillators.";
      return;
    }
  }
  // Resets knobs and boxes alike, with either mouse button.
  if (modifiers.alt || modifiers.control) {
    set_control_value(row, default_knob_position(*params_, row.id), true);
    return;
  }
  if (row.kind == ControlKind::kKnob) {
    if (!left) return;
    if (knob_drag) end_drag();  // a drag that lost its release ends first
    Parameter* p = param_by_id(*params_, row.id);
    if (p == nullptr) stop("known control");
    gui_context_->begin_gesture(*p);
    // Keeps the start point that on_move measures from. The gesture opened above stays open until
    // the drag ends.
    knob_drag = KnobDrag{row, cursor_y, current_knob_position(*params_, row.id)};
    return;
  }
  step_selector(row, left ? 1.0f : -1.0f);
}

EventAnswer EditorWindowHandler::on_release(MouseButton button) {
  if (button == MouseButton::left && view.fx_header_drag) {
    // The drop is worked out while the drag still exists; end_drag must come after it. Releasing
    // another button during a header drag ends it without a new order.
    const std::optional<std::uint64_t> order = fx_header_drop();
    end_drag();
    if (order) {
      set_fx_order(*order);
      view.status_line = "FX order updated.";
    }
  } else {
    end_drag();
  }
  end_all_gestures();
  screen_key_held = false;
  // Stores only the keys held on the computer keyboard, which drops the note of the on-screen key.
  cells_.note_mask->store(computer_keys);
  release_capture_if_idle();
  return EventAnswer::captured;
}

EventAnswer EditorWindowHandler::on_wheel(double d, platform::Modifiers modifiers) {
  if (view.about_open) return EventAnswer::captured;
  const std::optional<std::size_t> hovered = view.hovered_control;
  const std::vector<PanelControl> rows = current_controls();
  // The bounds are checked because the list may have become shorter since the index was stored.
  const bool hovered_box =
      hovered && *hovered < rows.size() && rows[*hovered].kind == ControlKind::kBox;
  // The page scrolls over empty space and over boxes, but a hovered knob keeps the wheel for its
  // value. During a header drag the page scrolls even over a knob.
  if (view.fx_page && !view.library_open && !view.save_open && in_fx_content(cursor_x, cursor_y) &&
      (view.fx_header_drag || !hovered || hovered_box)) {
    fx_scroll_lines(d);
    // The rows have moved under the cursor, so the old index may name another one.
    view.hovered_control.reset();
    return EventAnswer::captured;
  }
  if (view.envelope_open) {
    apply_envelope_edit(envelope_wheel(d, modifiers), true);
  } else if (view.library_open) {
    last_row_click.reset();
    // The last scroll that still fills the view: 45 entries give 25. Scrolling down from 20 stops
    // at 25 instead of 40; scrolling up from there gives 5, then 0.
    const std::uint64_t limit = view.library_view.size() > 20 ? view.library_view.size() - 20 : 0;
    view.library_scroll = d >= 0 ? (view.library_scroll > 20 ? view.library_scroll - 20 : 0)
                                 : std::min<std::uint64_t>(view.library_scroll + 20, limit);
  } else if (view.save_open || !hovered) {
  } else {
    if (*hovered >= rows.size()) stop("control index outside the list");
    const PanelControl& row = rows[*hovered];
    if (row.kind == ControlKind::kKnob) {
      // One line moves a knob by 0.02, or 0.002 with shift, so 3 lines add 0.06.
      const float g = modifiers.shift ? 0.002f : 0.02f;
      set_control_value(row, current_knob_position(*params_, row.id) + static_cast<float>(d) * g,
                        true);
    } else {
      step_selector(row, d >= 0 ? 1.0f : -1.0f);
    }
  }
  return EventAnswer::captured;
}

}  // namespace korvel
