// The voice worker pool: worker threads that render the listed voices of a
// chunk beside the audio thread, claimed from one 64-bit job word.
//
// Protocol (the audio thread is the only writer of the payload and the only
// publisher; workers only claim and complete):
//
//   job_word   bits 32..63 generation g (never 0; 0xFFFFFFFF is followed by
//              1), bit 16 closed, bits 8..15 end (listed voices), bits 0..7
//              next list position to claim.
//   payload    voice indices, sample count, rate, render parameters, input
//              samples, FTZ/DAZ bits: atomics (release stores, acquire
//              loads), written by the audio thread only while the previous
//              job is closed.
//   completion one word per voice (own cache line): the generation that
//              rendered it, bit 63 set when it could not be rendered.
//   stop       set once when the pool stops.
//
// Publish (audio thread): after the previous job's close (fetch_or, acq_rel)
// the payload stores (release), then job_word = g << 32 | end << 8 with a
// release store. A worker that loads g (acquire) therefore sees g's payload.
// Claim (workers and the audio thread): compare-and-exchange w -> w + c on
// job_word (acq_rel) while the generation is g, the job open and next <
// end, c = min(claim_size, end - next): a run of c consecutive positions
// (next .. next + c - 1) taken at once, which the claimer renders as one
// group of voices in lanes; each position is taken exactly once.
// claim_size (1..4, part of the payload) is the listed count shared evenly
// among the workers and the audio thread, at most four. A worker copies the payload
// after seeing g and before its first claim; should the copy have caught a
// store of a later payload, that store's release (after the close) and the
// copy's acquire make the close happen before the claim, which then fails:
// a successful claim proves the copy is g's. (Release stores and acquire
// loads cost nothing extra on x86-64 and need no fences.)
// Render (worker): locks the run's voices in list order (may wait: the
// audio thread holds voice locks only briefly, and no other thread waits
// for a voice lock while holding one, since runs are disjoint), re-reads
// job_word, and renders the run only while g is still current and open;
// unlocks; then completes each voice of the run. The audio thread try-locks
// the voices of its own runs and skips a busy one.
// Complete: the completion word moves forward only (serial-number order of
// the 32-bit generations, compare-and-exchange, release), so a late store of
// an older generation never replaces a newer one. Serial order holds only
// within half the generation space, so before publishing g the audio thread
// sets each listed voice's word that does not read as older than g (left
// 2^31 or more generations behind, or never written) to g's predecessor
// (relaxed; the publish orders it before every store of g). The audio
// thread reads the word with acquire and counts the voice rendered only
// when the generation is g.
// Close (audio thread): job_word |= closed (acq_rel) once it stops waiting,
// so no worker starts a voice of g afterwards; a worker already rendering
// finishes, and its output is never mixed (the voice is overwritten by its
// next render).
// Wake: a worker spins on job_word for 200 us after its last work, reading
// the clock every 64th turn, then parks on its own parker; dispatch unparks
// every worker when more than one voice is listed (a token, so an unpark
// that races with the decision to park is never lost).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "korvel/engine/engine_voice.hpp"
#include "korvel/engine/thread_budget.hpp"
#include "platform/clock.hpp"
#include "platform/parker.hpp"
#include "platform/threads.hpp"

namespace korvel {

inline constexpr std::size_t kMaxWorkers = 4;
inline constexpr std::uint64_t kJobClosed = 0x10000;
inline constexpr std::uint64_t kCompletionFailed = std::uint64_t{1} << 63;
// SCHED_FIFO priority the workers ask for (lowered to the rtprio limit).
inline constexpr int kWorkerPriority = 70;

// The generation after g: 0 is skipped (workers start having seen 0).
constexpr std::uint32_t next_generation(std::uint32_t g) {
  return g == 0xFFFFFFFF ? 1 : g + 1;
}

// Whether generation a comes after b in serial-number order. [any]
constexpr bool generation_after(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}

// Test hook: called by a worker between a voice's unlock and its
// completion store (to inject delays).
struct PoolProbe {
  void (*after_unlock)(std::size_t slot) = nullptr;
};

template <class V>
struct PoolJob {
  PoolJob(std::vector<SharedEngineVoice<V>> list, PoolProbe probe_)
      : voices(std::move(list)), probe(probe_) {}

  // Fixed at construction: the engine's voices by slot index.
  const std::vector<SharedEngineVoice<V>> voices;
  const PoolProbe probe;

  struct alignas(64) Completion {
    std::atomic<std::uint64_t> word{0};
  };
  std::array<Completion, kSlotCount> completion;

  alignas(64) std::atomic<std::uint64_t> job_word{0};
  alignas(64) std::atomic<bool> stop{false};

  // Payload of the current generation.
  std::array<std::atomic<std::uint8_t>, kSlotCount> voice_indices{};
  std::atomic<std::uint32_t> samples{0};
  std::atomic<double> rate{0};
  std::array<std::atomic<double>, 4> params{};  // VoiceRenderParams in field order
  std::array<std::atomic<double>, kChunkMax> input{};
  std::atomic<std::uint32_t> mxcsr{0};
  std::atomic<std::uint8_t> claim_size{1};  // list positions per claim, 1..4

  std::array<platform::Parker, kMaxWorkers> parkers;

  // Moves voice `slot`'s completion word forward to `value`. [worker]
  void complete(std::size_t slot, std::uint64_t value) noexcept;
};

template <EngineVoiceType V>
class PoolControl;

template <EngineVoiceType V>
class VoicePool {
 public:
  // A pool for configuration `generation` of `control`, or none when that
  // is no longer the configuration, it has no workers or voices, or a thread
  // cannot be started. Reserves its threads from the control's budget when a
  // period is configured (fewer, even none, when the budget is used up).
  // [main], [helper]
  static std::unique_ptr<VoicePool> spawn(PoolControl<V>& control, std::uint64_t generation);

  // Stops the workers (stop flag, wake, join) and returns the reservation.
  // [main], [helper]; never [audio]
  ~VoicePool();
  VoicePool(const VoicePool&) = delete;
  VoicePool& operator=(const VoicePool&) = delete;

  // Renders the `count` listed slots' voices for n (<= 128) samples on the
  // workers and this thread; rendered[k] tells whether list position k
  // finished. Waits for the workers until `deadline` (none: as long as it
  // takes). [audio]
  void dispatch(const std::size_t* listed, std::size_t count, std::size_t n, const double* input,
                double rate_hz, const VoiceRenderParams& params,
                std::optional<platform::Instant> deadline, bool* rendered) noexcept;

  std::size_t worker_count() const { return workers_.size(); }
  // Fewer workers than the configuration asked for (the budget was short).
  bool provisional() const { return workers_.size() < wanted_; }
  std::uint32_t dispatch_generation() const { return dispatch_generation_; }
  const std::shared_ptr<PoolJob<V>>& job() const { return job_; }

  // Test hook: the generation the next dispatch follows.
  void set_dispatch_generation(std::uint32_t g) { dispatch_generation_ = g; }

 private:
  VoicePool() = default;
  void render_alone(const std::size_t* listed, std::size_t count, std::size_t n,
                    const double* input, double rate_hz, const VoiceRenderParams& params,
                    bool* rendered) noexcept;

  std::shared_ptr<PoolJob<V>> job_;
  std::vector<platform::Thread> workers_;
  ThreadBudget* budget_ = nullptr;
  std::uint32_t reserved_ = 0;
  std::uint32_t wanted_ = 0;
  std::uint32_t dispatch_generation_ = 0;
  platform::ClockFn now_ = &platform::monotonic_now;
};

// The body of worker `index`: claims and renders until the pool stops. No
// exception leaves it. [worker]
template <EngineVoiceType V>
void voice_worker_loop(PoolJob<V>& job, std::size_t index, bool realtime) noexcept;

}  // namespace korvel
