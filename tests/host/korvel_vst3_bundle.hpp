// The built Korvel.vst3 as the bundle tests load it: installed once, with one
// load kept for the whole run (so the voices' caches in the bundle survive
// from one instance to the next as in a host, and the leak checker sees the
// pointer held), and the class id of its one audio class.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/host/install.hpp"
#include "tests/host/vst3_test_host.hpp"

namespace korvel::test::vst3host {

inline const std::string& bundle_path() {
  static const std::string path = install_test_bundle("Korvel.vst3", "vst3");
  static const Vst3Bundle* const kept = new Vst3Bundle(path);
  EXPECT_TRUE(kept->ok()) << kept->error();
  return path;
}

// "KorvelAudioSynth": on Linux the class id is its 16 bytes in text order.
inline std::array<std::uint8_t, 16> class_id() {
  constexpr std::string_view text = "KorvelAudioSynth";
  std::array<std::uint8_t, 16> cid{};
  for (std::size_t i = 0; i < 16; ++i) cid[i] = static_cast<std::uint8_t>(text[i]);
  return cid;
}

}  // namespace korvel::test::vst3host
