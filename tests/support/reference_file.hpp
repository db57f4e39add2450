// Reference renders kept under tests/data: 32-bit float files, the largest
// difference relative to a reference's peak, and the switch that makes the
// reference tests write their files instead of comparing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace korvel::test {

// tests/data/<name> in the source tree.
std::filesystem::path reference_path(const std::filesystem::path& name);

// KORVEL_WRITE_VOICE_REFERENCE set (and not "0"): write, do not compare.
bool writing_references();

// Little-endian 32-bit floats; their rounding lies near -144 dB of a peak.
void write_f32(const std::filesystem::path& file, std::span<const double> x);
std::optional<std::vector<double>> read_f32(const std::filesystem::path& file);

// max |x - ref| over max |ref|, in dB (minus infinity when equal).
double difference_db(std::span<const double> x, std::span<const double> ref);

// FNV-1a over the samples' bit patterns.
std::uint64_t bits_hash(std::span<const double> x);

}  // namespace korvel::test
