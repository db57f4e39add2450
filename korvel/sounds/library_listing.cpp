/*
 * Builds the editor's sound list and decides which of its entries are shown. A reload puts the
 * bank's sounds first and appends the scanned user sounds, and the filter then tells the two apart
 * by position alone. The list and the bank handed to the filter must therefore be the ones that
 * belong together. Sorting and searching both work on lower-cased text.
 */
#include "korvel/sounds/library_listing.hpp"

#include <dirent.h>

#include <algorithm>
#include <memory>

#include "korvel-core/base/text.hpp"
#include "korvel/sounds/unicode.hpp"
#include "korvel/sounds/user_library.hpp"

namespace korvel {
namespace {

constexpr std::string_view kUserCategory = "User";

// The part of a file name after its last dot; none when there is no dot or
// the only dot is the first character.
bool has_sound_extension(std::string_view file_name) {
  // Only the text after the last dot counts: "a.b.korvel" passes, while "a.korvel.bak" and a bare
  // ".korvel" do not.
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return file_name.substr(dot + 1) == "korvel";
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

LibraryScan scan_preset_library() {
  LibraryScan scan;
  const auto folder = preset_library_dir();
  if (!folder) return scan;
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder->c_str()));
  if (!dir) return scan;
  // Loaded sounds with their lower-cased names, in the listing's order.
  std::vector<std::pair<std::string, Preset>> loaded;
  // The name is a view into the directory entry, which the next readdir may overwrite, so it is
  // used only within this pass.
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (!has_sound_extension(name)) continue;
    auto sound = load_preset_file(*folder / name);
    if (!sound) {
      ++scan.failures;
      continue;
    }
    // The key is taken before the sound is moved from, and kept so that sorting does not
    // lower-case names at each comparison.
    std::string key = unicode_lower(sound.value().name);
    loaded.emplace_back(std::move(key), std::move(sound).value());
  }
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  scan.sounds.reserve(loaded.size());
  for (auto& [key, sound] : loaded) scan.sounds.push_back(std::move(sound));
  return scan;
}

bool preset_name_order(std::string_view a, std::string_view b) {
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  return unicode_lower(a) < unicode_lower(b);
}

void reload_sound_library(std::vector<Preset>& library_entries, std::string& status_line,
                          const BuiltinBank& bank) {
  // The new list is built apart and moved in at the end, with the bank's sounds at positions 0 to
  // count - 1 as the filter expects.
  std::vector<Preset> entries = bank.sounds();
  LibraryScan scan = scan_preset_library();
  entries.insert(entries.end(), std::make_move_iterator(scan.sounds.begin()),
                 std::make_move_iterator(scan.sounds.end()));
  library_entries = std::move(entries);
  if (scan.failures > 0) {
    status_line = format("{} user preset file(s) could not be read", scan.failures);
  }
}

std::vector<Preset> filtered_library_entries(const std::vector<Preset>& library_entries,
                                             std::string_view category, std::string_view search,
                                             const BuiltinBank& bank) {
  const std::string lowered = unicode_lower(search);
  std::vector<Preset> shown;
  for (std::size_t i = 0; i < library_entries.size(); ++i) {
    // The index must be the one in the full library; a position in an already filtered list would
    // misjudge which sounds are the user's.
    if (library_filter(i, library_entries[i], category, bank.count(), lowered)) {
      shown.push_back(library_entries[i]);
    }
  }
  return shown;
}

bool library_filter(std::size_t position, const Preset& preset, std::string_view category,
                    std::size_t builtin_count, std::string_view lowered_search) {
  if (category == kUserCategory) {
    // With 10 built-in sounds, position 9 is hidden and position 10 goes on to the search,
    // whatever category either sound carries.
    if (position < builtin_count) return false;
  } else if (preset.category != category) {
    return false;
  }
  if (lowered_search.empty()) return true;
  if (unicode_lower(preset.name).find(lowered_search) != std::string::npos) return true;
  return unicode_lower(preset.description).find(lowered_search) != std::string::npos;
}

}  // namespace korvel
