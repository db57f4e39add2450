#include "korvel-core/voice/resample/resample.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/base/text.hpp"
#include "korvel-core/voice/common/lane_vectors.hpp"

namespace korvel {

namespace {

// Terms of bessel_i0's series, the first of them 1; at the stages' beta
// 10.06 the 1e-17 stop comes at the 25th.
constexpr int kBesselTerms = 60;

// Modified Bessel function of the first kind, order 0, by its power series;
// stops after the first term below 1e-17 of the sum, or after kBesselTerms
// terms.
double bessel_i0(double x) {
  const double q = x * x / 4;
  double sum = 1;
  double term = 1;
  for (int i = 1; i < kBesselTerms; ++i) {
    term = term * q / (static_cast<double>(i) * i);
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

}  // namespace

HalfbandStage design_halfband(std::size_t taps, double beta) {
  const std::size_t n = taps | 1;
  const std::size_t m = taps / 2;
  const double pi = std::numbers::pi;
  const double i0_beta = bessel_i0(beta);
  HalfbandStage s;
  s.taps.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double d = static_cast<double>(k) - static_cast<double>(m);
    const double h = d == 0 ? 0.5 : std::sin(pi * d / 2) / (pi * d);
    const double r = d / static_cast<double>(m);
    const double a = beta * std::sqrt(std::fmax(1 - r * r, 0.0));
    s.taps[k] = h * bessel_i0(a) / i0_beta;
  }
  s.delay.assign(2 * n, 0.0);
  return s;
}

HalfbandStage halfband_stage(std::size_t taps, double beta) {
  HalfbandStage s = design_halfband(taps, beta);
  const std::size_t m = s.size() / 2;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const std::size_t distance = k > m ? k - m : m - k;
    if (distance != 0 && distance % 2 == 0) s.taps[k] = 0;
  }
  s.halfband = true;
  return s;
}

void HalfbandStage::use_partial_sums() {
  const std::size_t n = taps.size();
  const std::size_t m = n / 2;
  const std::size_t count = (n + 1) / 2;
  if (!halfband || m % 2 == 0 || count % 4 != 0) {
    stop(format("half-band stage of {} taps has no partial-sum form", n));
  }
  odd_taps.clear();
  for (std::size_t k = 0; k < n; k += 2) odd_taps.push_back(taps[k]);
  partial_sums = true;
  reset();
}

namespace {

using lanes::load4;
using lanes::V;

// The sum of taps[i] * w[i] over i < count (a multiple of four) in four
// partial sums, lane q of the vector summing the terms at i = q mod 4, then
// (s0 + s1) + (s2 + s3): in the full window these are the odd-distance taps
// k = 2i, summed as four interleaved sums over k = 0, 2, 4, 6 mod 8.
template <std::size_t Fixed>
KORVEL_LANE double partial_sum_of(const double* taps, const double* w, std::size_t count) {
  if constexpr (Fixed != 0) count = Fixed;
  V s = lanes::splat(0.0);
#pragma GCC unroll 10
  for (std::size_t i = 0; i < count; i += 4) s += load4(taps + i) * load4(w + i);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// The long stage's count (the odd-distance taps of kLongStageTaps) with a
// loop of fixed length, which unrolls whole; any other as given.
constexpr std::size_t kLongOddTaps = (kLongStageTaps + 1) / 2;
KORVEL_LANE double partial_sum(const double* taps, const double* w, std::size_t count) {
  return count == kLongOddTaps ? partial_sum_of<kLongOddTaps>(taps, w, count)
                               : partial_sum_of<0>(taps, w, count);
}

// partial_sum of up to four stages' windows side by side (lane l that of
// taps[l] and w[l], count terms each): each lane's four partial sums in
// its own vector as partial_sum keeps them, then the four transposed so
// that (s0 + s1) + (s2 + s3) is taken for all lanes at once.
template <std::size_t Fixed>
KORVEL_LANE V partial_sums_of(const std::array<const double*, lanes::L>& taps,
                              const std::array<const double*, lanes::L>& w, std::size_t count) {
  if constexpr (Fixed != 0) count = Fixed;
  std::array<V, lanes::L> s;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < lanes::L; ++l) s[l] = lanes::splat(0.0);
#pragma GCC unroll 10
  for (std::size_t i = 0; i < count; i += 4) {
#pragma GCC unroll 4
    for (std::size_t l = 0; l < lanes::L; ++l) s[l] += load4(taps[l] + i) * load4(w[l] + i);
  }
  V t[lanes::L];
  lanes::transpose4(s[0], s[1], s[2], s[3], t);
  return (t[0] + t[1]) + (t[2] + t[3]);
}

// partial_sum's two forms for the lanes.
KORVEL_LANE V partial_sums(const std::array<const double*, lanes::L>& taps,
                           const std::array<const double*, lanes::L>& w, std::size_t count) {
  return count == kLongOddTaps ? partial_sums_of<kLongOddTaps>(taps, w, count)
                               : partial_sums_of<0>(taps, w, count);
}

// The dot products the lane forms collect: the windows of up to four
// stages (the only stage of a factor-2 chain in the partial-sum form, all
// of one length) and which chain each belongs to.
struct LaneDots {
  std::array<const double*, lanes::L> taps, window;  // set up to k, then padded
  std::array<std::size_t, lanes::L> slot;
  std::size_t k = 0, count = 0;

  // The stage of `stages` that may join the lanes, else null.
  HalfbandStage* stage_of(std::vector<HalfbandStage>& stages) const {
    if (stages.size() != 1 || !stages[0].partial_sums) return nullptr;
    if (k != 0 && stages[0].odd_taps.size() != count) return nullptr;
    return &stages[0];
  }
  // Adds the window w of `stage`, for chain l.
  void add(const HalfbandStage& stage, const double* w, std::size_t l) {
    count = stage.odd_taps.size();
    taps[k] = stage.odd_taps.data();
    window[k] = w;
    slot[k++] = l;
  }
  // The partial sums of the k windows, the lanes from k on repeating the
  // first; k must be at least 1.
  KORVEL_LANE V sums() {
    for (std::size_t j = k; j < lanes::L; ++j) {
      taps[j] = taps[0];
      window[j] = window[0];
    }
    return partial_sums(taps, window, count);
  }
};

}  // namespace

std::size_t HalfbandStage::write(double x, std::size_t count) noexcept {
  const std::size_t i = write_index;
  delay[i] = x;
  delay[i + count] = x;
  write_index = (i == 0 ? count : i) - 1;
  return i;  // delay[i .. i + count - 1] is the window, newest first
}

KORVEL_HOT double HalfbandStage::dot(std::span<const double> window) const noexcept {
  const std::size_t count = std::min(taps.size(), window.size());
  double y = 0;
  if (!halfband) {
    for (std::size_t k = 0; k < count; ++k) y += taps[k] * window[k];
    return y;
  }
  const std::size_t m = taps.size() / 2;
  const std::size_t first = (m % 2 == 1) ? 0 : 1;
  for (std::size_t k = first; k < count; k += 2) y += taps[k] * window[k];
  if (m < count) y += taps[m] * window[m];
  return y;
}

KORVEL_HOT std::optional<double> HalfbandStage::push(double x) noexcept {
  return step(x);
}

std::optional<double> HalfbandStage::step(double x) noexcept {
  if (partial_sums) {
    const double* w;
    double centre;
    if (!step_deferred(x, w, centre)) return std::nullopt;
    return partial_sum(odd_taps.data(), w, odd_taps.size()) + taps[taps.size() / 2] * centre;
  }
  const bool skip = phase;
  phase = !phase;
  const std::size_t start = write(x, taps.size());
  if (skip) return std::nullopt;
  return dot(std::span<const double>(delay).subspan(start, taps.size()));
}

bool HalfbandStage::step_deferred(double x, const double*& window, double& centre) noexcept {
  const bool skip = phase;
  phase = !phase;
  // The pushes that yield an output meet the odd-distance taps, the others
  // only the centre tap, as the input m samples before an output push.
  const std::size_t count = odd_taps.size();
  double* const other = &delay[2 * count];
  const std::size_t ring = count / 2;
  if (skip) {
    other[other_index] = x;
    other_index = (other_index == 0 ? ring : other_index) - 1;
    return false;
  }
  window = &delay[write(x, count)];
  // The oldest of the ring, where the next write goes.
  centre = other[other_index];
  return true;
}

const double* HalfbandStage::interpolate_deferred(double v) noexcept {
  return &delay[write(2 * v, odd_taps.size())];
}

void HalfbandStage::interpolate(double v, double& first, double& second) noexcept {
  // An interpolating stage holds 2v and inserted zeros in turn, so in each
  // window every other sample is an exact 0. The sums skip those products
  // (each a +-0), which leaves them unchanged: first meets the 2v samples at
  // even k, second at odd k, where a half-band stage has only its centre tap.
  const std::size_t n = taps.size();
  const std::size_t m = n / 2;
  if (partial_sums) {
    // Only the 2v samples are kept: k = 2i meets the i-th newest, and after
    // the inserted 0 the centre (m odd) meets the one (m - 1) / 2 back.
    const double* a = interpolate_deferred(v);
    first = partial_sum(odd_taps.data(), a, odd_taps.size());
    second = taps[m] * a[(m - 1) / 2];
    return;
  }
  const double* w = &delay[write(2 * v, n)];
  double y = 0;
  for (std::size_t k = 0; k < n; k += 2) y += taps[k] * w[k];
  first = y;
  w = &delay[write(0.0, n)];
  if (halfband && m % 2 == 1) {
    second = taps[m] * w[m];
    return;
  }
  y = 0;
  for (std::size_t k = 1; k < n; k += 2) y += taps[k] * w[k];
  second = y;
}

void HalfbandStage::reset() noexcept {
  std::fill(delay.begin(), delay.end(), 0.0);
  write_index = 0;
  other_index = 0;
  phase = false;
}

namespace {

std::vector<HalfbandStage> build_stages(std::size_t count, std::size_t long_stage,
                                        StageDesigner designer) {
  std::vector<HalfbandStage> stages;
  stages.reserve(count);
  for (std::size_t j = 0; j < count; ++j) {
    stages.push_back(
        designer(j == long_stage ? kLongStageTaps : kShortStageTaps, kStageKaiserBeta));
  }
  return stages;
}

}  // namespace

std::vector<HalfbandStage> decimator_stages(std::size_t count, StageDesigner designer) {
  return build_stages(count, count - 1, designer);
}

std::vector<HalfbandStage> interpolator_stages(std::size_t count, StageDesigner designer) {
  return build_stages(count, 0, designer);
}

std::size_t stage_count_for_factor(std::uint64_t factor) {
  switch (factor) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 4:
      return 2;
    case 8:
      return 3;
    default:
      stop(format("oversampling factor {}: 1, 2, 4 or 8", factor));
  }
}

Decimator::Decimator(std::uint64_t factor, StageDesigner designer)
    : stages(decimator_stages(stage_count_for_factor(factor), designer)) {}

std::optional<double> Decimator::run(double x) noexcept {
  for (HalfbandStage& stage : stages) {
    const std::optional<double> y = stage.step(x);
    if (!y) return std::nullopt;
    x = *y;
  }
  return x;
}

KORVEL_HOT std::optional<double> Decimator::push(double x) noexcept {
  return run(x);
}

KORVEL_HOT std::optional<double> Decimator::push2(double a, double b) noexcept {
  const std::optional<double> first = run(a);
  const std::optional<double> second = run(b);
  return second ? second : first;
}

KORVEL_HOT void Decimator::push2_lanes(std::span<Decimator* const> decimators,
                                       std::span<const double> a, std::span<const double> b,
                                       std::span<std::optional<double>> out) noexcept {
  const std::size_t n = decimators.size();
  if (n > lanes::L || a.size() != n || b.size() != n || out.size() != n) {
    stop("Decimator::push2_lanes: at most four decimators, two inputs and an output each");
  }
  LaneDots dots;
  V centre_tap{}, centre{};
  for (std::size_t l = 0; l < n; ++l) {
    Decimator& d = *decimators[l];
    HalfbandStage* stage = dots.stage_of(d.stages);
    if (stage == nullptr) {
      out[l] = d.push2(a[l], b[l]);
      continue;
    }
    // push(a) then push(b): one of the two yields the output.
    const double* w = nullptr;
    double c = 0;
    const bool first = stage->step_deferred(a[l], w, c);
    const bool second = stage->step_deferred(b[l], w, c);
    if (!first && !second) {
      out[l] = std::nullopt;
      continue;
    }
    centre_tap[dots.k] = stage->taps[stage->taps.size() / 2];
    centre[dots.k] = c;
    dots.add(*stage, w, l);
  }
  if (dots.k == 0) return;
  const V y = dots.sums() + centre_tap * centre;
  for (std::size_t j = 0; j < dots.k; ++j) out[dots.slot[j]] = y[j];
}

void Decimator::reset() noexcept {
  for (HalfbandStage& stage : stages) stage.reset();
}

double Decimator::latency() const {
  // Stage j runs at factor / 2^j times the base rate.
  double samples = 0;
  double rate = static_cast<double>(factor());
  for (const HalfbandStage& stage : stages) {
    samples += static_cast<double>(stage.delay_samples()) / rate;
    rate /= 2;
  }
  return samples;
}

Interpolator::Interpolator(std::uint64_t factor, StageDesigner designer)
    : stages(interpolator_stages(stage_count_for_factor(factor), designer)) {}

KORVEL_HOT void Interpolator::process(double x, std::span<double> out) noexcept {
  const std::size_t f = factor();
  if (out.size() < f) {
    stop(format("interpolator output of {} samples for factor {}", out.size(), f));
  }
  if (stages.empty()) {
    out[0] = x;
    return;
  }
  if (stages.size() == 1) {
    stages.front().interpolate(x, out[0], out[1]);
    return;
  }
  // Each stage reads the samples the one before wrote; the last writes out.
  std::array<std::array<double, 8>, 2> buffers;
  const double* in = &x;
  std::size_t count = 1;
  for (std::size_t j = 0; j < stages.size(); ++j) {
    double* to = j + 1 == stages.size() ? out.data() : buffers[j % 2].data();
    for (std::size_t i = 0; i < count; ++i) stages[j].interpolate(in[i], to[2 * i], to[2 * i + 1]);
    in = to;
    count *= 2;
  }
}

KORVEL_HOT void Interpolator::process_lanes(std::span<Interpolator* const> interpolators,
                                            std::span<const double> x,
                                            std::span<std::array<double, 8>> out) noexcept {
  const std::size_t n = interpolators.size();
  if (n > lanes::L || x.size() != n || out.size() != n) {
    stop("Interpolator::process_lanes: at most four interpolators, an input and an output each");
  }
  LaneDots dots;
  for (std::size_t l = 0; l < n; ++l) {
    Interpolator& p = *interpolators[l];
    HalfbandStage* stage = dots.stage_of(p.stages);
    if (stage == nullptr) {
      p.process(x[l], out[l]);
      continue;
    }
    // HalfbandStage::interpolate's partial-sum form.
    const std::size_t m = stage->taps.size() / 2;
    const double* w = stage->interpolate_deferred(x[l]);
    out[l][1] = stage->taps[m] * w[(m - 1) / 2];
    dots.add(*stage, w, l);
  }
  if (dots.k == 0) return;
  const V first = dots.sums();
  for (std::size_t j = 0; j < dots.k; ++j) out[dots.slot[j]][0] = first[j];
}

void Interpolator::reset() noexcept {
  for (HalfbandStage& stage : stages) stage.reset();
}

double Interpolator::latency() const {
  // Stage j runs at 2^(j + 1) times the base rate.
  double samples = 0;
  double rate = 2;
  for (const HalfbandStage& stage : stages) {
    samples += static_cast<double>(stage.delay_samples()) / rate;
    rate *= 2;
  }
  return samples;
}

}  // namespace korvel
