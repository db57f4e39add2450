// The program's own files (sounds, envelopes): reading a bounded regular
// file and the one way the program writes a file. Runs on the editor's
// thread; never on the audio thread. [main]
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json/outcome.hpp"

namespace korvel {

inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kNotRegularFile = "Not a regular file";

// A failure of the file system: errno (0 for a message of our own) and the
// text the user sees.
struct FileError {
  int code = 0;
  std::string message;
  bool target_exists = false;  // a no_replace write met an existing target
};

// "{description} (os error {code})".
std::string os_error_text(int code);

// The whole file as UTF-8 text. Only a regular file is read: the entry's
// kind and length are asked before it is opened (without blocking) and
// checked again on what was opened, so a FIFO or a device named like a sound
// is never opened and never stalls the caller; a file longer than
// `max_bytes` gives `too_large`, by the length the file system reports and
// by the bytes read (at most max_bytes + 1, for a file that grows
// meanwhile).
fw::Outcome<std::string> read_text_file(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                        std::string_view too_large);

// Whether anything is at `path`, a dangling link included (lstat).
bool path_entry_exists(const std::filesystem::path& path);

// How write_file_atomically puts the new file in place: `replace` replaces
// an existing target; `no_replace` refuses one (target_exists), so two writers
// of one name cannot replace each other's file.
enum class Publish { replace, no_replace };

// Creates the target's folder (and missing parents), writes `bytes` to a
// new temporary ".korvel-{pid}-{ns}.tmp" beside the target, syncs it, moves
// it onto the target and syncs the folder. A reader sees the old file or
// the whole new one; a failure removes the temporary file and leaves the
// target as it was.
std::optional<FileError> write_file_atomically(const std::filesystem::path& path,
                                               std::string_view bytes,
                                               Publish publish = Publish::replace);

}  // namespace korvel
