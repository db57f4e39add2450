// A bank of 512 sounds in the built-in bank's form (values in parameter
// order, whole numbers without a point), for the benchmarks that read one.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "korvel/params.hpp"

namespace korvel::bench {

inline constexpr int kBankSounds = 512;
inline constexpr const char* kBankCategories[] = {"Bass", "Lead", "Key", "Pad", "FX", "Arp"};

// About 3 MB: each value a random point of its parameter's step grid.
inline std::string make_bank_text() {
  std::mt19937 random(512);
  std::string text = "[";
  for (int s = 0; s < kBankSounds; ++s) {
    if (s > 0) text += ',';
    text +=
        "\n  {\n    \"format\": 2,\n    \"name\": \"Sound " + std::to_string(s) +
        "\",\n    \"category\": \"" + kBankCategories[s % 6] +
        "\",\n    \"description\": \"A generated sound for reading speed.\",\n    \"values\": {";
    bool first = true;
    for (const ParamSpec& row : param_table()) {
      const auto steps = static_cast<std::uint32_t>(std::floor((row.max - row.min) / row.step));
      const float value = row.min + static_cast<float>(random() % (steps + 1)) * row.step;
      char number[32];
      const auto r = std::to_chars(number, number + sizeof number, value);
      text += first ? "\n      \"" : ",\n      \"";
      first = false;
      text.append(row.id);
      text += "\": ";
      text.append(number, r.ptr);
    }
    text += "\n    }\n  }";
  }
  text += "\n]\n";
  return text;
}

}  // namespace korvel::bench
