// The page-specific input the window's dispatch calls: the FX page's rows,
// presses, scrolling and header drag, the envelope editor's presses, drags, wheel, keys and file
// dialogs, and saving into the user library.
#include <chrono>

#include "korvel-core/base/stop.hpp"
#include "korvel/editor/fx_order.hpp"
#include "korvel/editor/fx_page.hpp"
#include "korvel/editor/window_handler.hpp"
#include "korvel/envelope/envelope_files.hpp"
#include "korvel/sounds/apply.hpp"
#include "korvel/sounds/unicode.hpp"
#include "korvel/sounds/user_library.hpp"

namespace korvel {

// The rows are laid out afresh from the parameters and the current scroll, so positions or indices
// taken before a scroll no longer hold. current_controls puts one synth row in front of these: row
// i here is index i + 1 there.
std::vector<PanelControl> EditorWindowHandler::fx_page_controls() const {
  return fx_controls_layout(*params_, view.fx_scroll);
}

// Returns true when the press was used; on false on_press goes on to the areas it tests later.
// Header arrows and slope buttons are tried first and answer to either mouse button, while a
// header drag or a scrollbar drag starts with the left one only.
bool EditorWindowHandler::fx_page_press(double x, double y, platform::MouseButton button) {
  const bool left = button == platform::MouseButton::left;
  if (const auto arrow = fx_header_arrow_hit(*params_, view.fx_scroll, x, y)) {
    set_fx_order(fx_order_after_arrow(current_fx_order(*params_), *arrow));  // ends any knob drag
    return true;
  }
  if (const auto slope = fx_eq_slope_hit(*params_, view.fx_scroll, x, y)) {
    Parameter* p = param_by_id(*params_, slope->id);
    if (p == nullptr) stop("known control");
    // The click is one complete gesture, opened and closed here, so no later release has to end
    // it. The slope is a plain value and is converted by preview_normalized before it is set.
    gui_context_->begin_gesture(*p);
    gui_context_->set_normalized(*p, p->preview_normalized(static_cast<float>(slope->value)));
    gui_context_->end_gesture(*p);
    return true;
  }
  if (!left) return false;
  if (auto drag = fx_header_press(*params_, view.fx_scroll, x, y)) {
    // An earlier drag ends before the new one is recorded. on_move tests scrollbar_drag ahead of
    // the header drag, so a scrollbar drag still set would take this drag's moves.
    end_drag();
    view.fx_header_drag = *drag;
    take_keyboard_focus();  // Escape cancels the drag
    view.hovered_control.reset();
    view.status_line = "DRAG FX HEADER / DROP AT ORANGE LINE / ESC TO CANCEL";
    return true;
  }
  if (fx_on_scrollbar(x, y)) {
    end_drag();
    scrollbar_drag = true;
    view.hovered_control.reset();
    // The grab is measured once, from the scroll at the press. fx_scrollbar_move uses it with each
    // new cursor position, so it must be set before the call below.
    grab = fx_scrollbar_grab(fx_page_max_scroll(*params_), view.fx_scroll, y);
    fx_scrollbar_move();
    return true;
  }
  return false;
}

// The scroll follows from the cursor and the grab, not from adding to the old scroll, so skipped
// moves do not build up an error.
void EditorWindowHandler::fx_scrollbar_move() {
  view.fx_scroll = fx_scroll_from_scrollbar(fx_page_max_scroll(*params_), cursor_y, grab);
}

void EditorWindowHandler::fx_header_drag_move() {
  // The korvel:: prefix is needed: inside the class the member of the same name hides the free
  // function.
  if (view.fx_header_drag)
    korvel::fx_header_drag_move(*params_, view.fx_scroll, *view.fx_header_drag, cursor_x, cursor_y);
}

// Neither stores the new order nor clears the drag. on_release must call this before end_drag, and
// passes an order to set_fx_order only when the drop changed something.
std::optional<std::uint64_t> EditorWindowHandler::fx_header_drop() {
  if (!view.fx_header_drag) return std::nullopt;
  const FxDrop drop =
      korvel::fx_header_drop(*params_, view.fx_scroll, *view.fx_header_drag, cursor_x, cursor_y);
  if (!drop.changed) return std::nullopt;
  return drop.order;
}

void EditorWindowHandler::fx_scroll_lines(double lines) {
  if (knob_drag) {  // the knob's gesture ends; a header drag goes on
    // The id is read from knob_drag before the reset below discards it. This closes the gesture
    // that press_control opened.
    if (Parameter* p = param_by_id(*params_, knob_drag->control.id)) gui_context_->end_gesture(*p);
    knob_drag.reset();
  }
  view.fx_scroll = fx_scroll_by_lines(*params_, view.fx_scroll, lines);
  // The page has moved under a cursor that stood still, so the header drag is brought up to date
  // for the new scroll. Without such a drag this does nothing.
  fx_header_drag_move();
}

void EditorWindowHandler::fx_redraw_tick() {
  if (view.fx_header_drag && !fx_header_drag_tick(*params_, view.fx_scroll, *view.fx_header_drag))
    view.fx_header_drag.reset();  // `fx_order` changed under the drag: no change
}

// The edits are only returned; on_press applies them. The time is a nanosecond count from the
// epoch of now()'s clock, so it means something only beside other times from that clock.
EnvelopePressResult EditorWindowHandler::envelope_press(double x, double y, bool right,
                                                        platform::Modifiers modifiers) {
  const auto time = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch());
  return envelope_editor_mouse(view.envelope, *params_, x, y, right, modifiers, time);
}
std::vector<EnvelopeEdit> EditorWindowHandler::envelope_drag_move(platform::Modifiers modifiers) {
  return envelope_editor_drag(view.envelope, *params_, cursor_x, cursor_y, modifiers);
}
std::vector<EnvelopeEdit> EditorWindowHandler::envelope_wheel(double lines,
                                                              platform::Modifiers modifiers) {
  return envelope_editor_wheel(*params_, cursor_x, cursor_y, view.envelope.selected_node,
                               static_cast<float>(lines), modifiers);
}
std::optional<std::vector<EnvelopeEdit>> EditorWindowHandler::envelope_key(
    const platform::KeyEvent& key) {
  std::vector<EnvelopeEdit> edits = envelope_editor_key(key, view.envelope, *params_);
  if (edits.empty()) return std::nullopt;  // the key may still play a note
  return edits;
}

void EditorWindowHandler::envelope_file_dialog(bool save) {
  end_all_gestures();
  platform::FileDialogRequest request;
  request.mode =
      save ? platform::FileDialogRequest::Mode::save : platform::FileDialogRequest::Mode::open;
  request.title = save ? "Save Korvel envelope" : "Load Korvel envelope";
  request.filter_name = "Korvel envelope";
  request.extension = std::string(kEnvelopeExtension);
  if (save) request.suggested_name = "Envelope.korvelenv";
  request.parent = shell_ != nullptr ? shell_->window() : 0;
  // The answer may come after this method has returned, so the callback copies `save` and takes
  // the window as an argument instead of capturing locals by reference.
  ask_file(request, [save](EditorWindowHandler& window, platform::FileDialogAnswer answer) {
    if (answer.kind != platform::FileDialogAnswer::Kind::chosen) return;
    SynthParams& params = window.params();
    if (save) {
      // The envelope as it is when the dialog answers.
      EnvelopePreset preset{kEnvelopeFormat, {}};
      for (auto& [id, value] : collect_envelope_values(param_list(params)))
        preset.values.emplace(std::move(id), value);
      // The optional holds an error text and is empty on success, so value_or supplies the success
      // message. apply_envelope_preset reports in the same way.
      window.view.status_line = save_envelope_file(preset, answer.path).value_or("Envelope saved.");
      return;
    }
    auto loaded = load_envelope_file(answer.path);
    // A file that fails to load leaves the parameters as they were: only its error reaches the
    // status line.
    if (!loaded) {
      window.view.status_line = loaded.error();
      return;
    }
    window.view.status_line = apply_envelope_preset(loaded.value(), params, window.gui_context())
                                  .value_or("Envelope loaded.");
  });
}

void EditorWindowHandler::save_to_library() {
  // Must come before the category table is indexed below. on_press keeps the value in 0 to 5 by
  // wrapping it.
  if (view.save_category >= kPresetCategories.size()) stop("save category 0 to 5");
  const std::string name(trim_unicode_white_space(view.save_name));
  Preset sound =
      preset_from_params(*params_, name, std::string(kPresetCategories[view.save_category]));
  auto saved = save_user_preset(sound);
  if (!saved) {  // the dialog stays open with its name and category
    view.status_line = saved.error();
    return;
  }
  // The current sound takes the new name only after the file was written, so a failed save changes
  // neither the name nor loaded_sound.
  params_->preset_name()->set(name);
  // The saved sound becomes the one the modified mark is judged against. `sound` is moved from and
  // must not be read after this.
  loaded_sound = std::move(sound);
  view.save_open = false;
  view.status_line = "Sound saved to your Korvel preset library.";
  reload_sound_library_entries();  // its count message replaces the status when files fail
  refresh_library_view();
}

}  // namespace korvel
