/*
 * Finds the user's sound folder, turns a sound's name into a file name, and loads and saves sound
 * files. Both saves and the load go through convert_legacy_preset, so a sound is brought up to
 * date and checked before it is written or returned. The saves then share write_converted and
 * differ in how they publish: the library refuses to replace a file, the export replaces it.
 */
#include "korvel/sounds/user_library.hpp"

#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "korvel/sounds/files.hpp"
#include "korvel/sounds/unicode.hpp"

namespace korvel {
namespace {

// An environment variable's value when it is set and not empty.
std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

// An environment path that counts only when absolute (the XDG rule).
std::optional<std::filesystem::path> absolute_environment(const char* name) {
  const auto value = environment(name);
  if (!value || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

// Writes a sound that is already converted; no answer means success. target_exists is set only
// when the write itself fails, so the caller gives it a starting value.
std::optional<std::string> write_converted(const std::filesystem::path& path, const Preset& sound,
                                           Publish how, bool* target_exists = nullptr) {
  auto text = serialize_preset(sound);
  if (!text) return std::string(kNotUtf8);
  if (auto error = write_file_atomically(path, *text, how)) {
    if (target_exists != nullptr) *target_exists = error->target_exists;
    return std::move(error->message);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> preset_library_dir() {
  // Taken as it stands: a relative path counts here, and no Korvel/Presets is added.
  if (const auto folder = environment("KORVEL_PRESETS")) return std::filesystem::path(*folder);
  if (const auto data = absolute_environment("XDG_DATA_HOME")) return *data / "Korvel" / "Presets";
  if (const auto home = absolute_environment("HOME")) {
    return *home / ".local" / "share" / "Korvel" / "Presets";
  }
  return std::nullopt;
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    // The sign test comes first because an ill-formed sequence gives a negative c. Slashes and
    // dots are not kept, so "../A" becomes "___A" and cannot name another folder.
    const bool keep = c >= 0 && (c == ' ' || c == '-' || c == '_' ||
                                 is_unicode_alphanumeric(static_cast<char32_t>(c)));
    if (keep) {
      out.append(
          name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    } else {
      out += '_';
    }
  }
  return out;
}

fw::Outcome<std::filesystem::path> save_user_preset(const Preset& preset) {
  using Result = fw::Outcome<std::filesystem::path>;
  const auto folder = preset_library_dir();
  if (!folder) return Result::failure(std::string(kNoLibraryFolder));
  // Cleaning has turned other white space into '_', so the trim finds only plain spaces: " My/Bass
  // " gives "user-My_Bass.korvel". The trimmed view points into a temporary that lives until the
  // end of this statement, long enough for the copy.
  const std::string file_name =
      "user-" + std::string(trim_unicode_white_space(sanitize_file_name(preset.name))) + ".korvel";
  const std::filesystem::path path = *folder / file_name;
  if (path_entry_exists(path)) return Result::failure(std::string(kPresetExists));
  auto converted = convert_legacy_preset(preset);
  if (!converted) return Result::failure(converted.error());
  // The limit counts bytes: prefix and extension take 12, and 64 scalars of four bytes take 256,
  // so a valid name can pass the 255 that Linux allows.
  if (file_name.size() > NAME_MAX) return Result::failure(std::string(kFileNameTooLong));
  bool exists = false;
  // The check above can be out of date by now, so no_replace decides, and `exists` tells a lost
  // race from other write errors.
  if (auto message = write_converted(path, converted.value(), Publish::no_replace, &exists)) {
    return Result::failure(exists ? std::string(kPresetExists) : std::move(*message));
  }
  return path;
}

fw::Outcome<Preset> load_preset_file(const std::filesystem::path& path) {
  auto text = read_text_file(path, kPresetFileMaxBytes, kPresetTooLarge);
  if (!text) return fw::Outcome<Preset>::failure(text.error());
  auto preset = deserialize_preset(text.value());
  if (!preset) return preset;
  return convert_legacy_preset(std::move(preset).value());
}

std::optional<std::string> save_preset_file(const std::filesystem::path& path,
                                            const Preset& preset) {
  auto converted = convert_legacy_preset(preset);
  if (!converted) return converted.error();
  return write_converted(path, converted.value(), Publish::replace);
}

}  // namespace korvel
