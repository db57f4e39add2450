// The editor's operations on whole sounds: the library view's filter,
// stepping to a neighbouring sound, applying one, and the sound files asked
// for through the desktop's file dialog.
#include <algorithm>

#include "korvel/editor/window_handler.hpp"
#include "korvel/sounds/apply.hpp"
#include "korvel/sounds/library_listing.hpp"
#include "korvel/sounds/user_library.hpp"

namespace korvel {

void EditorWindowHandler::refresh_library_view() {
  // A click remembered from the old list must not count for whatever row takes its place.
  last_row_click.reset();
  view.library_view =
      filtered_library_entries(library_entries, view.library_category, view.library_search);
  const std::uint64_t n = view.library_view.size();
  // Limits the scroll to the last start that still fills 20 rows: 25 entries allow at most 5, 12
  // entries only 0. The test on n keeps the unsigned subtraction from wrapping.
  view.library_scroll = std::min<std::uint64_t>(view.library_scroll, n > 20 ? n - 20 : 0);
}

// Only the sign of direction matters: negative steps back, anything else forward. The step runs
// through the filtered list, so category and search decide which sounds it can reach.
void EditorWindowHandler::step_preset(int direction) {
  refresh_library_view();
  const std::size_t m = view.library_view.size();
  if (m == 0) return;
  // Used when no sound is loaded or the filter hides it: forward then starts at the first entry,
  // backward at the last.
  std::size_t target = direction < 0 ? m - 1 : 0;
  if (loaded_sound) {
    for (std::size_t k = 0; k < m; ++k) {
      // Sounds are matched by name, and the first match wins.
      if (view.library_view[k].name == loaded_sound->name) {
        // Wraps at both ends. With m = 5, back from k = 0 gives (0 + 5 - 1) % 5 = 4; adding m
        // first avoids unsigned wrap-around.
        target = direction < 0 ? (k + m - 1) % m : (k + 1) % m;
        break;
      }
    }
  }
  // A copy, so the sound does not depend on library_view staying unchanged while it is applied.
  const Preset sound = view.library_view[target];
  apply_library_entry(sound);
}

// A drag is ended first, before the parameters change under it. On failure only the status line
// changes here; loaded_sound keeps the former sound, and step_preset goes on from there.
void EditorWindowHandler::apply_library_entry(const Preset& sound) {
  end_drag();
  if (auto error = apply_preset(sound, *params_, *gui_context_)) {
    view.status_line = *error;
    return;
  }
  view.status_line = sound.description;
  view.shown_category = sound.category;
  loaded_sound = sound;
}

void EditorWindowHandler::export_sound() {
  std::string name = params_->preset_name()->get();
  std::string category = "Bass";
  // A shown category that is not among the presets' own falls back to "Bass".
  for (const auto c : kPresetCategories) {
    if (view.shown_category == c) category = view.shown_category;
  }
  // The values are taken now, at the click, not when the dialog answers.
  Preset sound = preset_from_params(*params_, name, category);
  platform::FileDialogRequest request;
  request.mode = platform::FileDialogRequest::Mode::save;
  request.title = "Export Korvel sound";
  request.filter_name = "Korvel sound";
  request.extension = "korvel";
  // The cleaned name: "A/B" would otherwise read as a folder.
  request.suggested_name = sanitize_file_name(name) + ".korvel";
  request.parent = shell_ != nullptr ? shell_->window() : 0;
  // The sound is moved into the callback, and the window arrives as an argument instead of being
  // captured.
  ask_file(request, [sound = std::move(sound)](EditorWindowHandler& window,
                                               platform::FileDialogAnswer answer) {
    if (answer.kind != platform::FileDialogAnswer::Kind::chosen) return;
    const auto error = save_preset_file(platform::with_extension(answer.path, "korvel"), sound);
    window.view.status_line = error ? *error : "Sound exported.";
  });
}

void EditorWindowHandler::load_sound() {
  platform::FileDialogRequest request;
  request.mode = platform::FileDialogRequest::Mode::open;
  request.title = "Load Korvel sound";
  request.filter_name = "Korvel sound";
  request.extension = "korvel";
  request.parent = shell_ != nullptr ? shell_->window() : 0;
  ask_file(request, [](EditorWindowHandler& window, platform::FileDialogAnswer answer) {
    if (answer.kind != platform::FileDialogAnswer::Kind::chosen) return;
    auto loaded = load_preset_file(answer.path);
    // A file that cannot be loaded leaves the current sound in place and only reports the error.
    if (!loaded) {
      window.view.status_line = loaded.error();
      return;
    }
    window.view.shown_category = loaded.value().category;
    window.apply_library_entry(loaded.value());
  });
}

}  // namespace korvel
