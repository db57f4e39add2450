// Power-of-two resampling: cascades of 2x FIR stages, each a Kaiser-windowed
// half-band low-pass filter.
//
// A Decimator takes one high-rate sample per push and yields one base-rate
// sample every `factor` pushes; an Interpolator turns one base-rate sample into
// `factor` high-rate samples. Factors are 1, 2, 4 or 8. The stage at the
// base-rate end of a chain sees the sharpest transition band and has 79 taps;
// every other stage has 23. All stages use Kaiser beta 10.06.
//
// Two stage designs exist: `design_halfband` keeps the windowed sinc exactly as
// computed (the taps at even distance from the centre come out nearly, not
// exactly, zero) and multiplies every tap; `halfband_stage` sets those taps to
// exactly zero and skips them. Chains built from a factor alone use
// `design_halfband`.
//
// Chains are plain values: construction allocates, reset/push/process do not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvel {

inline constexpr std::size_t kLongStageTaps = 79;   // the stage at the base-rate end
inline constexpr std::size_t kShortStageTaps = 23;  // every other stage
inline constexpr double kStageKaiserBeta = 10.06;

// One 2x stage.
struct HalfbandStage {
  std::vector<double> taps;     // N coefficients, N odd
  std::vector<double> delay;    // 2N samples; each written at i and i + N so that
                                // every window of N samples is contiguous
  std::size_t write_index = 0;  // next write position; moves downwards
  bool phase = false;           // toggles on every decimating push
  bool halfband = false;        // even-distance taps are exactly 0 and skipped
  // Economy's form of a half-band stage (use_partial_sums): its dot products
  // summed in four interleaved partial sums, which shortens the chain of
  // dependent additions (the last bits may differ from the plain sums).
  bool partial_sums = false;
  // In that form the stage keeps its history in two phases (see
  // use_partial_sums): the taps at odd distance from the centre, in order,
  // and the write position of the other phase's ring.
  std::vector<double> odd_taps;
  std::size_t other_index = 0;

  std::size_t size() const { return taps.size(); }

  // Decimates by 2: stores x and returns an output on the 1st, 3rd, 5th ...
  // push after construction or reset. [audio]
  std::optional<double> push(double x) noexcept;

  // Dot product of the taps with a window of past samples, newest first
  // (window[k] is the input k samples ago); sums over at most the window's
  // length, term by term (the plain form's sums). [audio]
  double dot(std::span<const double> window) const noexcept;

  // Zeroes the delay line, the write indices and the phase; the taps stay. [audio]
  void reset() noexcept;

  // Turns an exact half-band stage (centre at an odd index, a multiple of
  // four taps at odd distance from it) into economy's form and resets it. The
  // history is kept by phase, so that each sum reads contiguous samples: the
  // samples that meet the odd-distance taps in a line written twice (at i
  // and i + count), and for a decimating stage the other phase's samples,
  // which meet only the centre tap, in a ring. Any other stage stops the
  // program. [main]
  void use_partial_sums();

  // Delay of the stage in samples at its high rate (half its length).
  std::size_t delay_samples() const { return taps.size() / 2; }

 private:
  friend class Decimator;
  friend class Interpolator;

  // The bodies of the per-sample calls, inlined into the chains' loops
  // (resample.cpp alone uses them).
  // Writes x at the current position of a line of `count` samples; returns
  // the window's start.
  [[gnu::always_inline]] inline std::size_t write(double x, std::size_t count) noexcept;
  [[gnu::always_inline]] inline std::optional<double> step(double x) noexcept;
  // step in the partial-sum form without its dot product: false for a push
  // that yields nothing, else the window (newest first) and the sample that
  // meets the centre tap.
  [[gnu::always_inline]] inline bool step_deferred(double x, const double*& window,
                                                   double& centre) noexcept;
  // interpolate in the partial-sum form without its dot product: writes 2v
  // and returns the window the odd-distance taps meet.
  [[gnu::always_inline]] inline const double* interpolate_deferred(double v) noexcept;
  // Interpolates by 2: the two high-rate outputs for one lower-rate sample v
  // (the stage filters 2v followed by an inserted 0). Only for stages that are
  // fed through this alone.
  [[gnu::always_inline]] inline void interpolate(double v, double& first, double& second) noexcept;
};

// Windowed-sinc design, taps kept as computed (`halfband` false). `taps` is
// made odd by setting its lowest bit. [main]
HalfbandStage design_halfband(std::size_t taps, double beta);

// The same design with the even-distance taps set to exactly 0 (`halfband`
// true). [main]
HalfbandStage halfband_stage(std::size_t taps, double beta);

using StageDesigner = HalfbandStage (*)(std::size_t taps, double beta);

// `count` stages ordered from the high-rate end to the base-rate end; the last
// one has 79 taps, the others 23. [main]
std::vector<HalfbandStage> decimator_stages(std::size_t count, StageDesigner designer);

// `count` stages ordered from the base-rate end to the high-rate end; the first
// one has 79 taps, the others 23. [main]
std::vector<HalfbandStage> interpolator_stages(std::size_t count, StageDesigner designer);

// Number of 2x stages for an oversampling factor of 1, 2, 4 or 8; any other
// factor stops the program with "oversampling factor {}: 1, 2, 4 or 8". [any]
std::size_t stage_count_for_factor(std::uint64_t factor);

class Decimator {
 public:
  // Stops the program on a factor other than 1, 2, 4 or 8. [main]
  explicit Decimator(std::uint64_t factor, StageDesigner designer = design_halfband);

  // Feeds one high-rate sample; returns the base-rate sample that this push
  // completes, if any. Factor 1 returns every input. [audio]
  std::optional<double> push(double x) noexcept;

  // push(a) then push(b) in one call; returns the sample the later push
  // completes, else the earlier's, else nothing. [audio]
  std::optional<double> push2(double a, double b) noexcept;

  // push2 of up to four distinct decimators side by side: out[l] is what
  // decimators[l]->push2(a[l], b[l]) returns, bit for bit. Those of factor 2
  // in economy's partial-sum form (HalfbandStage::use_partial_sums) with
  // one length share vector lanes for their dot products; any other pushes
  // alone. Spans of other lengths stop the program. [audio]
  static void push2_lanes(std::span<Decimator* const> decimators, std::span<const double> a,
                          std::span<const double> b, std::span<std::optional<double>> out) noexcept;

  // Clears every stage's history. [audio]
  void reset() noexcept;

  std::uint64_t factor() const { return std::uint64_t{1} << stages.size(); }

  // Group delay in samples at the base rate: each stage's half length counted
  // at the stage's high rate.
  double latency() const;

  std::vector<HalfbandStage> stages;  // high-rate end first

 private:
  [[gnu::always_inline]] inline std::optional<double> run(double x) noexcept;
};

class Interpolator {
 public:
  // Stops the program on a factor other than 1, 2, 4 or 8. [main]
  explicit Interpolator(std::uint64_t factor, StageDesigner designer = design_halfband);

  // Writes `factor` high-rate samples for one base-rate sample into out[0 ..
  // factor - 1]; a shorter buffer is an internal error that stops the
  // program. [audio]
  void process(double x, std::span<double> out) noexcept;

  // process of up to four distinct interpolators side by side:
  // interpolators[l]->process(x[l], out[l]), bit for bit. Those of factor 2
  // in economy's partial-sum form with one length share vector lanes for
  // their dot products; any other runs alone. Spans of other lengths stop
  // the program. [audio]
  static void process_lanes(std::span<Interpolator* const> interpolators, std::span<const double> x,
                            std::span<std::array<double, 8>> out) noexcept;

  // Clears every stage's history. [audio]
  void reset() noexcept;

  std::uint64_t factor() const { return std::uint64_t{1} << stages.size(); }

  // Group delay in samples at the base rate (see Decimator::latency).
  double latency() const;

  std::vector<HalfbandStage> stages;  // base-rate end first
};

}  // namespace korvel
