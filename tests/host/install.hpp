// For the test hosts: puts a built bundle into a scratch folder of this
// process through the build's install step, so that tests load what users
// install. Only test executables include this (it uses their build paths).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::test {

// `name` is the bundle's file or folder name in the build's bundle folder,
// `kind` "clap" or "vst3". The installed path, or "" when installing failed.
inline std::string install_test_bundle(std::string_view name, std::string_view kind) {
  const auto dest = std::filesystem::temp_directory_path() /
                    ("korvel-" + std::string(kind) + "-" + std::to_string(::getpid()));
  const std::string command = std::string("\"") + KORVEL_CMAKE_COMMAND +
                              "\" -DBUNDLE=" + KORVEL_BUNDLE_DIR + "/" + std::string(name) +
                              " -DKIND=" + std::string(kind) + " -DDEST=" + dest.string() +
                              " -P " KORVEL_SOURCE_DIR "/cmake/install_bundle.cmake > /dev/null";
  if (std::system(command.c_str()) != 0) return "";
  return (dest / name).string();
}

}  // namespace korvel::test
