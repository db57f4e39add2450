// The sound library as the editor lists it: the built-in bank's sounds in
// stored order, then the user's sounds from the user library folder, and
// the filter behind the category tabs and the search field. Runs on the
// editor's thread. [main]
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/sounds/bank.hpp"
#include "korvel/sounds/presets.hpp"

namespace korvel {

// The user's sounds, sorted by preset_name_order (equal names in the order
// the folder listing gave them), and how many ".korvel" entries failed to
// load.
struct LibraryScan {
  std::vector<Preset> sounds;
  std::size_t failures = 0;
};

// Loads every entry of the user library folder whose extension is exactly
// "korvel" (case counts; subfolders are not entered, one named like a sound
// counts as a failure). A folder that is missing or cannot be listed gives
// nothing and no failure.
LibraryScan scan_preset_library();

// Whether name `a` sorts before `b`: both lower-cased (full mapping with
// Final_Sigma), then compared as UTF-8 bytes.
bool preset_name_order(std::string_view a, std::string_view b);

// Rebuilds `library_entries` (the editor's list): the bank's sounds, then
// the scanned user sounds. When some user files could not be read,
// `status_line` becomes "{} user preset file(s) could not be read"; else it
// keeps its text.
void reload_sound_library(std::vector<Preset>& library_entries, std::string& status_line,
                          const BuiltinBank& bank = builtin_bank());

// Copies of the entries that pass library_filter for the category tab's
// text and the search text (lower-cased here), in library order.
std::vector<Preset> filtered_library_entries(const std::vector<Preset>& library_entries,
                                             std::string_view category, std::string_view search,
                                             const BuiltinBank& bank = builtin_bank());

// Whether the sound at `position` is shown: for "User" every position from
// `builtin_count` on, else the sounds whose category equals `category`
// byte for byte; then `lowered_search` must occur in the lower-cased name
// or, failing that, the lower-cased description (an empty search occurs
// everywhere).
bool library_filter(std::size_t position, const Preset& preset, std::string_view category,
                    std::size_t builtin_count, std::string_view lowered_search);

}  // namespace korvel
