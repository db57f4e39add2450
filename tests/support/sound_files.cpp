/*
 * Gives tests folders and environment settings that are undone at the end of their scope, and
 * fills folders with ordinary and awkward files. The two scope classes do their work in the
 * constructor and undo it in the destructor. The file helpers work on whole byte strings, and
 * make_hostile_files uses write_bytes for its regular files.
 */
#include "tests/support/sound_files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "korvel/params.hpp"

namespace korvel::test {

ScratchDir::ScratchDir(const std::filesystem::path& base) {
  std::string pattern = (base / "korvel-test-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
  // and holds the real folder name only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec, where the other would throw out
  // of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is copied before the change, because setenv and unsetenv may invalidate the
  // pointer from getenv. An unset variable leaves old_ empty, and the destructor then unsets it
  // again.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

Preset default_sound(std::string name, std::string category) {
  Preset p{kPresetFormat, std::move(name), std::move(category), "A test sound.", {}};
  for (const ParamSpec& row : param_table()) p.values.emplace(row.id, row.default_value);
  return p;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open makes the write fail too, so this one check reports a missing folder as well.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> listing_order(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::vector<std::pair<std::string, std::string>> make_hostile_files(
    const std::filesystem::path& folder, std::string_view extension, std::string_view too_large) {
  const std::string ext(extension);
  std::vector<std::pair<std::string, std::string>> made;

  const std::string fifo = "fifo." + ext;
  if (::mkfifo((folder / fifo).c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
  made.emplace_back(fifo, "Not a regular file");

  const std::string zero = "zero." + ext;
  std::filesystem::create_symlink("/dev/zero", folder / zero);
  made.emplace_back(zero, "Not a regular file");

  const std::string dir = "folder." + ext;
  std::filesystem::create_directory(folder / dir);
  made.emplace_back(dir, "Is a directory (os error 21)");

  // Sparse: its length is what matters.
  const std::string big = "big." + ext;
  write_bytes(folder / big, "");
  // 10u << 20 is 10485760 bytes; growing the empty file sets that length without writing the data.
  std::filesystem::resize_file(folder / big, 10u << 20);
  made.emplace_back(big, std::string(too_large));

  const std::string bad_utf8 = "latin1." + ext;
  // In UTF-8 the byte E9 opens a three-byte sequence, but a quote follows it, so decoding fails
  // there.
  write_bytes(folder / bad_utf8, "{\"format\": 1, \"name\": \"Caf\xE9\"}");
  made.emplace_back(bad_utf8, "stream did not contain valid UTF-8");

  const std::string deep = "deep." + ext;
  // The brackets balance, so the text is well-formed JSON and only its depth and the type of
  // "values" are unusual.
  write_bytes(folder / deep,
              "{\"values\": " + std::string(50000, '[') + std::string(50000, ']') + "}");
  made.emplace_back(deep, "invalid type: array");
  return made;
}

}  // namespace korvel::test
