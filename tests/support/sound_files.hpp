// Scratch folders, environment settings and sound files for the tests of
// the sound library and envelope files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/sounds/presets.hpp"

namespace korvel::test {

// A new empty folder under `base` (the system's temporary folder by
// default), removed with everything in it at the end of the scope.
class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A current sound with every parameter at its default.
Preset default_sound(std::string name = "Foundation", std::string category = "Bass");

void write_bytes(const std::filesystem::path& path, std::string_view bytes);
std::string read_bytes(const std::filesystem::path& path);

// The names of a folder's entries in the order the file system lists them.
std::vector<std::string> listing_order(const std::filesystem::path& folder);

// Entries that no reader of the program's files may choke on, each named
// "*.<extension>" in `folder`: a FIFO, a link to /dev/zero, a folder, a
// 10 MB file, invalid UTF-8 and JSON nested 50000 deep. Answers each
// entry's name with the start of the message a reader gives for it.
std::vector<std::pair<std::string, std::string>> make_hostile_files(
    const std::filesystem::path& folder, std::string_view extension, std::string_view too_large);

}  // namespace korvel::test
