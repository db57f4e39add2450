/*
 * Stores sample sequences as raw 32-bit floats and reads them back as doubles, with two ways to
 * compare renders: a level in dB and a hash of the exact bits. An environment switch tells tests
 * whether to write or compare.
 */
#include "tests/support/reference_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

namespace korvel::test {

std::filesystem::path reference_path(const std::filesystem::path& name) {
  return std::filesystem::path(KORVEL_SOURCE_DIR) / "tests/data" / name;
}

// Unset, empty and "0" mean compare; any other text, even "false", means write.
bool writing_references() {
  const char* v = std::getenv("KORVEL_WRITE_VOICE_REFERENCE");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

void write_f32(const std::filesystem::path& file, std::span<const double> x) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  for (const double v : x) {
    const float f = static_cast<float>(v);
    out.write(reinterpret_cast<const char*>(&f), sizeof f);
  }
}

std::optional<std::vector<double>> read_f32(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<double> x;
  // The read loop ends at the first incomplete value, so trailing bytes short of a whole float are
  // dropped.
  float f = 0;
  while (in.read(reinterpret_cast<char*>(&f), sizeof f)) x.push_back(f);
  return x;
}

double difference_db(std::span<const double> x, std::span<const double> ref) {
  double peak = 0;
  double diff = 0;
  for (std::size_t i = 0; i < ref.size() && i < x.size(); ++i) {
    peak = std::max(peak, std::fabs(ref[i]));
    diff = std::max(diff, std::fabs(x[i] - ref[i]));
  }
  // Returns before the logarithm of zero, and also covers two silent signals, where the peak is 0
  // as well. Otherwise a difference of 0.0005 against a peak of 0.5 gives -60 dB.
  if (diff == 0) return -std::numeric_limits<double>::infinity();
  return 20 * std::log10(diff / peak);
}

std::uint64_t bits_hash(std::span<const double> x) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const double v : x) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    for (int k = 0; k < 8; ++k) {
      // Takes the bytes by shifting, lowest first, so the hash does not depend on the machine's
      // byte order.
      h ^= (b >> (8 * k)) & 0xFF;
      h *= 0x100000001b3ULL;
    }
  }
  return h;
}

}  // namespace korvel::test
