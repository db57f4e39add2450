// Contour generators and the VCA: cost of a contour tick at the control rate
// and of the VCA's control and audio sides per sample, in the three
// qualities, four VCAs' audio sides alone and in lanes; the VCA's trim and
// operating-point table build.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <numbers>

#include "korvel-core/voice/contour/contour.hpp"
#include "korvel-core/voice/vca/vca.hpp"
#include "korvel-core/voice/vca/vca_lanes.hpp"

namespace {

using korvel::ContourControls;
using korvel::Contours;
using korvel::Vca;

constexpr double kRate = 48000;

// Quality 0 precise, 1 standard, 2 economy, set the way the voice sets them.
void set_quality(Contours& c, int quality) {
  const double ratio = quality == 2 ? 8 : 2;
  c.dt = ratio / kRate;
  c.apply_quality(static_cast<korvel::Quality>(quality));
}

Contours rested(int quality, const ContourControls& k) {
  Contours c(kRate);
  for (int i = 0; i <= 48000; ++i) c.tick(0, k);
  set_quality(c, quality);
  return c;
}

// Notes of 0.2 s with 0.2 s between them (attack 10 kOhm, decay 100 kOhm,
// release following decay): attack, decay and release in turn. The time is
// per tick; a voice ticks every 2nd sample (every 8th in economy).
void BM_ContourTickPlaying(benchmark::State& state) {
  const int quality = static_cast<int>(state.range(0));
  const ContourControls k{1e4, 1e5, 0.6, 1e4, 1e5, 0.6, 1, 0};
  Contours c = rested(quality, k);
  const long period = static_cast<long>(0.4 / c.dt);
  long n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.tick((n % period) < period / 2 ? 1 : 0, k));
    ++n;
  }
  state.counters["ns_per_voice_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * (quality == 2 ? 8 : 2),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ContourTickPlaying)->Arg(0)->Arg(1)->Arg(2);

// An idle voice: gate off, circuit settled.
void BM_ContourTickIdle(benchmark::State& state) {
  const int quality = static_cast<int>(state.range(0));
  const ContourControls k{1e4, 1e5, 0.6, 1e4, 1e5, 0.6, 1, 0};
  Contours c = rested(quality, k);
  for (auto _ : state) benchmark::DoNotOptimize(c.tick(0, k));
}
BENCHMARK(BM_ContourTickIdle)->Arg(0)->Arg(1)->Arg(2);

const Vca& built_vca() {
  static const Vca v = [] {
    Vca vca(Vca::trim(korvel::default_vca_params), kRate, 0);
    korvel::vca_table(vca);
    return vca;
  }();
  return v;
}

// Control side per sample with a loudness contour moving through its range
// (a 2 Hz swing from 0.5 V to 5 V).
void BM_VcaControl(benchmark::State& state) {
  const int quality = static_cast<int>(state.range(0));
  Vca v = built_vca();
  v.fast = quality != 0;
  v.economy = quality == 2;
  long n = 0;
  for (auto _ : state) {
    const double x = 2.75 + 2.25 * std::sin(2 * std::numbers::pi * 2 * n / kRate);
    benchmark::DoNotOptimize(v.control(x));
    ++n;
  }
}
BENCHMARK(BM_VcaControl)->Arg(0)->Arg(1)->Arg(2);

// Audio side per sample: a 440 Hz, 1 V input at full contour.
void BM_VcaProcess(benchmark::State& state) {
  const int quality = static_cast<int>(state.range(0));
  Vca control = built_vca();
  control.economy = quality == 2;
  const korvel::VcaOperatingPoint op = control.control(4.45);
  Vca v = built_vca();
  v.fast = quality != 0;
  long n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v.process(std::sin(2 * std::numbers::pi * 440 * n / kRate), op));
    ++n;
  }
}
BENCHMARK(BM_VcaProcess)->Arg(0)->Arg(1)->Arg(2);

// Audio side of four VCAs per sample (standard or economy): 1 V inputs at
// 220, 330, 440 and 550 Hz at four contour levels, one after another (0) or
// side by side in lanes (1). The time is per VCA sample.
void process_four(benchmark::State& state, bool lanes) {
  const int quality = static_cast<int>(state.range(0));
  std::array<Vca, 4> vcas = {built_vca(), built_vca(), built_vca(), built_vca()};
  std::array<korvel::VcaOperatingPoint, 4> ops;
  std::array<Vca*, 4> pointers;
  std::array<const korvel::VcaOperatingPoint*, 4> op_pointers;
  for (std::size_t i = 0; i < 4; ++i) {
    Vca control = built_vca();
    control.fast = true;
    control.economy = quality == 2;
    for (int n = 0; n < 100; ++n) ops[i] = control.control(2.5 + 0.5 * static_cast<double>(i));
    vcas[i].fast = quality != 0;
    vcas[i].economy = quality == 2;
    pointers[i] = &vcas[i];
    op_pointers[i] = &ops[i];
  }
  long n = 0;
  std::array<double, 4> u{}, y{};
  for (auto _ : state) {
    for (std::size_t i = 0; i < 4; ++i) {
      u[i] = std::sin(2 * std::numbers::pi * 110 * static_cast<double>((i + 2) * n) / kRate);
    }
    if (lanes) {
      korvel::vca_process_lanes(pointers, u, op_pointers, y);
    } else {
      for (std::size_t i = 0; i < 4; ++i) y[i] = vcas[i].process(u[i], ops[i]);
    }
    benchmark::DoNotOptimize(y);
    ++n;
  }
  state.counters["ns_per_vca_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 4,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_VcaProcessFourOneAfterAnother(benchmark::State& state) {
  process_four(state, false);
}
void BM_VcaProcessFourInLanes(benchmark::State& state) {
  process_four(state, true);
}
BENCHMARK(BM_VcaProcessFourOneAfterAnother)->Arg(1)->Arg(2);
BENCHMARK(BM_VcaProcessFourInLanes)->Arg(1)->Arg(2);

void BM_VcaTrim(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Vca::trim(korvel::default_vca_params));
}
BENCHMARK(BM_VcaTrim)->Unit(benchmark::kMillisecond)->Iterations(3);

// The table build itself (the cache builds it once per process), with the
// argument's number of sensitivity workers beside the settling chain; memory
// of its entries as a counter.
void BM_VcaTableBuild(benchmark::State& state) {
  const korvel::VcaParams p = Vca::trim(korvel::default_vca_params);
  const auto workers = static_cast<std::size_t>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto table = korvel::vca_table_build(p, 25, workers);
    bytes = (table->grid1.capacity() + table->grid2.capacity() + table->grid1_steps.capacity()) *
            sizeof(korvel::VcaTableEntry);
    benchmark::DoNotOptimize(table.get());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_VcaTableBuild)
    ->Arg(0)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
