// Reading a bank of 512 sounds in the built-in bank's form (values in
// parameter order, whole numbers without a point), as every library reload
// and every filtering of the library does.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/bank_text.hpp"
#include "korvel/sounds/presets.hpp"

namespace {

using korvel::bench::kBankSounds;
using korvel::bench::make_bank_text;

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
