// The voice against its reference renders (tests/data/voice_reference/): in
// economy each sound of the table stays within -120 dB of its reference
// relative to the reference's peak (faster forms of the same arithmetic may
// move the last bits); precise and standard renders stay bit-identical (their
// 64-bit hashes).
//
// After a change that is meant to change the sound, write the references
// anew from a build of the change's parent first, then of the change:
//   KORVEL_WRITE_VOICE_REFERENCE=1 build/release/tests/voice_reference_test
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel-core/voice/voice.hpp"
#include "tests/support/reference_sounds.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::ReferenceSound;

const fs::path kDir = fs::path(KORVEL_SOURCE_DIR) / "tests/data/voice_reference";

bool writing() {
  const char* v = std::getenv("KORVEL_WRITE_VOICE_REFERENCE");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// Little-endian 32-bit floats: below the -120 dB rule by 24 dB.
void write_f32(const fs::path& file, const std::vector<double>& x) {
  std::ofstream out(file, std::ios::binary);
  for (const double v : x) {
    const float f = static_cast<float>(v);
    out.write(reinterpret_cast<const char*>(&f), sizeof f);
  }
}

std::optional<std::vector<double>> read_f32(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<double> x;
  float f = 0;
  while (in.read(reinterpret_cast<char*>(&f), sizeof f)) x.push_back(f);
  return x;
}

// FNV-1a over the samples' bit patterns.
std::uint64_t hash_of(const std::vector<double>& x) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const double v : x) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    for (int k = 0; k < 8; ++k) {
      h ^= (b >> (8 * k)) & 0xFF;
      h *= 0x100000001b3ULL;
    }
  }
  return h;
}

// Largest difference relative to the reference's peak, dB.
double difference_db(const std::vector<double>& x, const std::vector<double>& ref) {
  double peak = 0;
  double diff = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    peak = std::max(peak, std::fabs(ref[i]));
    diff = std::max(diff, std::fabs(x[i] - ref[i]));
  }
  if (diff == 0) return -std::numeric_limits<double>::infinity();
  return 20 * std::log10(diff / peak);
}

TEST(VoiceReference, EconomyStaysWithin120DbOfItsReference) {
  for (const ReferenceSound& sound : test::reference_sounds()) {
    const std::vector<double> x = test::render_reference(sound, Quality::Economy);
    const fs::path file = kDir / ("economy_" + std::string(sound.name) + ".f32");
    if (writing()) {
      fs::create_directories(kDir);
      write_f32(file, x);
      continue;
    }
    const auto ref = read_f32(file);
    ASSERT_TRUE(ref.has_value()) << file;
    ASSERT_EQ(ref->size(), x.size()) << sound.name;
    const double d = difference_db(x, *ref);
    // The reference's own rounding to 32 bits lies near -144 dB.
    EXPECT_LE(d, -120) << sound.name;
    std::printf("%-14s %8.1f dB\n", sound.name, d);
  }
}

TEST(VoiceReference, PreciseAndStandardAreBitIdentical) {
  const fs::path file = kDir / "hashes.txt";
  std::map<std::string, std::uint64_t> expected;
  if (!writing()) {
    std::ifstream in(file);
    std::string name;
    std::uint64_t h = 0;
    while (in >> name >> std::hex >> h) expected[name] = h;
    ASSERT_FALSE(expected.empty()) << file;
  }
  std::ofstream out;
  if (writing()) out.open(file);
  for (const ReferenceSound& sound : test::bit_identical_sounds()) {
    for (const Quality q : {Quality::Precise, Quality::Standard}) {
      const std::string name =
          std::string(q == Quality::Precise ? "precise_" : "standard_") + sound.name;
      const std::uint64_t h = hash_of(test::render_reference(sound, q));
      if (writing()) {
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
