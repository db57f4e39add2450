// The page-specific input the window's dispatch calls: the FX page's rows and
// presses, the envelope editor's presses, drags, wheel and keys, and saving
// into the user library. These are the places the pages fill in; until then
// each does nothing.
#include "korvel/editor/window_handler.hpp"

namespace korvel {

std::vector<PanelControl> EditorWindowHandler::fx_page_controls() const {
  return {};
}
bool EditorWindowHandler::fx_page_press(double, double, platform::MouseButton) {
  return false;
}
void EditorWindowHandler::fx_scrollbar_move() {}
void EditorWindowHandler::fx_header_drag_move() {}
std::optional<std::uint64_t> EditorWindowHandler::fx_header_drop() {
  return std::nullopt;
}
void EditorWindowHandler::fx_scroll_lines(double) {}
void EditorWindowHandler::fx_redraw_tick() {}

EnvelopePress EditorWindowHandler::envelope_press(double, double, bool, platform::Modifiers) {
  return {};
}
std::vector<EnvelopeEdit> EditorWindowHandler::envelope_drag_move(platform::Modifiers) {
  return {};
}
std::vector<EnvelopeEdit> EditorWindowHandler::envelope_wheel(double, platform::Modifiers) {
  return {};
}
std::optional<std::vector<EnvelopeEdit>> EditorWindowHandler::envelope_key(
    const platform::KeyEvent&) {
  return std::nullopt;
}
void EditorWindowHandler::envelope_file_dialog(bool) {}

void EditorWindowHandler::save_to_library() {}

}  // namespace korvel
