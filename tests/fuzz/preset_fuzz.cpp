// Fuzz target: reading a sound, validating and converting it. Beyond "no
// crash", it checks that every error names its position and that every sound
// read and written again reads back bit for bit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvel/sounds/presets.hpp"
#include "tests/fuzz/fuzz_checks.hpp"

namespace {

using korvel::fuzz::ends_with_position;
using korvel::fuzz::require;

bool same_bits(const korvel::Preset& a, const korvel::Preset& b) {
  return a.format == b.format && a.name == b.name && a.category == b.category &&
         a.description == b.description && korvel::fuzz::same_bits(a.values, b.values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = korvel::deserialize_preset(text);
  if (!read) {
    require(ends_with_position(read.error()));
  } else {
    const korvel::Preset& preset = read.value();
    const auto problem = korvel::validate_preset(preset);
    const auto converted = korvel::convert_legacy_preset(preset);
    // A sound that fails validation fails conversion too (a valid 220-value
    // sound may still fail it, its doubled delay depth out of range), and a
    // converted sound is valid.
    require(!(problem && converted.ok()));
    if (converted) require(!korvel::validate_preset(converted.value()));
    if (const auto written = korvel::serialize_preset(preset)) {
      const auto again = korvel::deserialize_preset(*written);
      require(again.ok() && same_bits(again.value(), preset));
    }
  }
  const auto list = korvel::deserialize_preset_list(text);
  if (!list) require(ends_with_position(list.error()));
  return 0;
}
