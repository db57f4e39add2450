// Sound files and the user library folder: where the user's sounds live,
// the file name a sound is saved under, and reading and writing sound
// files. Runs on the editor's thread. [main]
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json/outcome.hpp"
#include "korvel/sounds/presets.hpp"

namespace korvel {

inline constexpr std::string_view kPresetExists =
    "That user preset already exists; choose another name or Export to replace a file";
inline constexpr std::string_view kNoLibraryFolder =
    "No folder for the Korvel preset library: set HOME, XDG_DATA_HOME or KORVEL_PRESETS";
inline constexpr std::string_view kFileNameTooLong =
    "That preset name is too long for a file name; choose a shorter name";

// The user library folder, computed at each call: KORVEL_PRESETS when set
// and not empty; else $XDG_DATA_HOME/Korvel/Presets when that is an absolute
// path; else $HOME/.local/share/Korvel/Presets when HOME is absolute; else
// none (never the shared temporary folder).
std::optional<std::filesystem::path> preset_library_dir();

// The name as it stands in a file name: each Unicode scalar value that is
// alphanumeric, a space, '-' or '_' stays, every other one (an ill-formed
// byte too) becomes one '_'.
std::string sanitize_file_name(std::string_view name);

// Saves a sound into the user library as "user-{cleaned name}.korvel" and
// answers the path. An entry already at that path (a dangling link too) is
// refused with kPresetExists before the sound's rules are applied; so is a
// file that another writer publishes first. The sound is converted and
// checked as save_preset_file does.
fw::Outcome<std::filesystem::path> save_user_preset(const Preset& preset);

// Reads a sound file (at most kPresetFileMaxBytes, a regular UTF-8 file)
// and converts it to the current form; the answer is valid.
fw::Outcome<Preset> load_preset_file(const std::filesystem::path& path);

// Converts and checks a copy of the sound and writes it at `path`,
// replacing any file there (export). The message, if any, is the answer.
std::optional<std::string> save_preset_file(const std::filesystem::path& path,
                                            const Preset& preset);

}  // namespace korvel
