// The voice against its reference renders (tests/data/voice_reference/): in
// economy each sound of the table stays within -120 dB of its reference
// relative to the reference's peak (faster forms of the same arithmetic may
// move the last bits); precise and standard renders stay bit-identical (their
// 64-bit hashes).
//
// After a change that is meant to change the sound, write the references
// anew from a build of the change, and check the economy figures against
// the change's parent first:
//   KORVEL_WRITE_VOICE_REFERENCE=1 build/release/tests/voice_reference_test
// test-traits: threads
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "korvel-core/voice/voice.hpp"
#include "tests/support/reference_file.hpp"
#include "tests/support/reference_sounds.hpp"

namespace korvel {
namespace {

using test::ReferenceSound;

TEST(VoiceReference, EconomyStaysWithin120DbOfItsReference) {
  for (const ReferenceSound& sound : test::reference_sounds()) {
    const std::vector<double> x = test::render_reference(sound, Quality::Economy);
    const auto file =
        test::reference_path("voice_reference/economy_" + std::string(sound.name) + ".f32");
    if (test::writing_references()) {
      test::write_f32(file, x);
      continue;
    }
    const auto ref = test::read_f32(file);
    ASSERT_TRUE(ref.has_value()) << file;
    ASSERT_EQ(ref->size(), x.size()) << sound.name;
    const double d = test::difference_db(x, *ref);
    // The reference's own rounding to 32 bits lies near -144 dB.
    EXPECT_LE(d, -120) << sound.name;
    std::printf("%-14s %8.1f dB\n", sound.name, d);
  }
}

TEST(VoiceReference, PreciseAndStandardAreBitIdentical) {
  const auto file = test::reference_path("voice_reference/hashes.txt");
  std::map<std::string, std::uint64_t> expected;
  std::ofstream out;
  if (test::writing_references()) {
    out.open(file);
  } else {
    std::ifstream in(file);
    std::string name;
    std::uint64_t h = 0;
    while (in >> name >> std::hex >> h) expected[name] = h;
    ASSERT_FALSE(expected.empty()) << file;
  }
  for (const ReferenceSound& sound : test::bit_identical_sounds()) {
    for (const Quality q : {Quality::Precise, Quality::Standard}) {
      const std::string name =
          std::string(q == Quality::Precise ? "precise_" : "standard_") + sound.name;
      const std::uint64_t h = test::bits_hash(test::render_reference(sound, q));
      if (out.is_open()) {
        out << name << ' ' << std::hex << h << '\n';
        continue;
      }
      ASSERT_TRUE(expected.count(name)) << name;
      EXPECT_EQ(h, expected[name]) << name;
    }
  }
}

}  // namespace
}  // namespace korvel
