// Parameter lookup and the range operations the editor and the host call.
#include <benchmark/benchmark.h>

#include "korvel/params.hpp"

namespace {

void BM_ParamById(benchmark::State& state) {
  auto params = korvel::SynthParams::make_default();
  // Each iteration makes two lookups, so the reported time is for the pair.
  for (auto _ : state) {
    benchmark::DoNotOptimize(korvel::param_by_id(*params, "fx_delay_diffusion"));
    benchmark::DoNotOptimize(korvel::param_by_id(*params, "cutoff"));
  }
}
BENCHMARK(BM_ParamById);

void BM_SetNormalized(benchmark::State& state) {
  auto params = korvel::SynthParams::make_default();
  float x = 0.0f;
  for (auto _ : state) {
    (*params)[3].set_normalized(x);
    // The test comes before the step, so each sweep from 0 ends with one value just above 1 before
    // x returns to 0.
    x = x > 1.0f ? 0.0f : x + 0.001f;
  }
}
BENCHMARK(BM_SetNormalized);

void BM_MakeDefault(benchmark::State& state) {
  // The temporary result is destroyed within the iteration, so its teardown is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(korvel::SynthParams::make_default());
}
BENCHMARK(BM_MakeDefault);

}  // namespace
