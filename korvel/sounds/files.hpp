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

// The whole file's bytes. Only a regular file is read: the entry's kind and
// length are asked before it is opened (without blocking) and checked again
// on what was opened, so a FIFO or a device named like a sound is never
// opened and never stalls the caller; a file longer than `max_bytes` gives
// `too_large`, by the length the file system reports and by the bytes read
// (at most max_bytes + 1, for a file that grows meanwhile).
fw::Outcome<std::string> read_file_bytes(const std::filesystem::path& path,
                                         std::uintmax_t max_bytes, std::string_view too_large);

// read_file_bytes, for a file that must be UTF-8 text.
fw::Outcome<std::string> read_text_file(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                        std::string_view too_large);

// Whether anything is at `path`, a dangling link included (lstat).
bool path_entry_exists(const std::filesystem::path& path);

// How write_file_atomically puts the new file in place: `replace` replaces
// an existing target; `no_replace` refuses one (target_exists), so two writers
// of one name cannot replace each other's file.
enum class Publish { replace, no_replace };

// Syncs a folder so that a rename inside it survives a power loss: 0, or
// errno of the failure (a file system that cannot sync a folder counts as
// synced).
int sync_folder(const std::filesystem::path& folder);

// The last step of write_file_atomically, which a caller may replace (tests
// make it fail), and what it did.
struct FolderSyncStep {
  int (*sync)(const std::filesystem::path& folder) = &sync_folder;
  // Set when the sync failed (a folder the process may write but not read,
  // an I/O error). The write has still succeeded: every reader sees the new
  // file; only whether its rename outlives a power loss is unknown. The
  // program's own code writes no log; this is the note a caller that logs
  // would report.
  std::optional<FileError> failure;
};

// Creates the target's folder (and missing parents), writes `bytes` to a
// new temporary ".korvel-{pid}-{ns}.tmp" beside the target, syncs it and
// moves it onto the target: a reader sees the old file or the whole new one;
// a failure up to here removes the temporary file and leaves the target as
// it was. Once the move has succeeded the write has succeeded; the folder's
// sync after it is a best effort whose failure goes to `folder_sync`.
std::optional<FileError> write_file_atomically(const std::filesystem::path& path,
                                               std::string_view bytes,
                                               Publish publish = Publish::replace,
                                               FolderSyncStep* folder_sync = nullptr);

}  // namespace korvel
