// Reading a bank of 512 sounds in the built-in bank's form (values in
// parameter order, whole numbers without a point), as every library reload
// and every filtering of the library does.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "korvel/params.hpp"
#include "korvel/sounds/presets.hpp"

namespace {

constexpr int kBankSounds = 512;
constexpr const char* kCategories[] = {"Bass", "Lead", "Key", "Pad", "FX", "Arp"};

// About 3 MB: each value a random point of its parameter's step grid.
std::string make_bank_text() {
  std::mt19937 random(512);
  std::string text = "[";
  for (int s = 0; s < kBankSounds; ++s) {
    if (s > 0) text += ',';
    text +=
        "\n  {\n    \"format\": 2,\n    \"name\": \"Sound " + std::to_string(s) +
        "\",\n    \"category\": \"" + kCategories[s % 6] +
        "\",\n    \"description\": \"A generated sound for reading speed.\",\n    \"values\": {";
    bool first = true;
    for (const korvel::ParamSpec& row : korvel::param_table()) {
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

void BM_ReadBank(benchmark::State& state) {
  const std::string text = make_bank_text();
  for (auto _ : state) {
    auto bank = korvel::deserialize_preset_list(text);
    if (!bank || bank.value().size() != kBankSounds) std::abort();
    benchmark::DoNotOptimize(bank);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadBank)->Unit(benchmark::kMillisecond);

// Reading and checking every sound, as the library listing does.
void BM_ReadAndValidateBank(benchmark::State& state) {
  const std::string text = make_bank_text();
  for (auto _ : state) {
    auto bank = korvel::deserialize_preset_list(text);
    if (!bank) std::abort();
    for (const korvel::Preset& preset : bank.value()) {
      benchmark::DoNotOptimize(korvel::validate_preset(preset));
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadAndValidateBank)->Unit(benchmark::kMillisecond);

}  // namespace
