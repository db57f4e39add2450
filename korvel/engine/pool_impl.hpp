// VoicePool and the worker loop (the protocol is in pool.hpp).
#pragma once

#include <algorithm>
#include <string>

#include "korvel-core/base/stop.hpp"
#include "korvel-core/voice/common/voice_settings.hpp"
#include "korvel/engine/pool.hpp"
#include "korvel/engine/pool_control.hpp"
#include "korvel/engine/render_chunk.hpp"
#include "platform/fpu.hpp"

namespace korvel {

namespace detail {
// Starts a pool's threads and renders a chunk's voices on them and on the calling thread, with
// both sides drawing list positions from one job word. dispatch writes the payload, publishes a
// new generation, claims runs itself, waits on the completion words of the positions others took
// and then closes the job. voice_worker_loop watches for a generation it has not seen, copies the
// payload and claims until nothing is left. dispatch must have one caller at a time, since nothing
// guards the payload or the generation counter against a second.
constexpr std::uint32_t job_generation(std::uint64_t w) {
  return static_cast<std::uint32_t>(w >> 32);
}
constexpr bool job_open(std::uint64_t w) {
  return (w & kJobClosed) == 0;
}
constexpr std::uint64_t job_next(std::uint64_t w) {
  return w & 0xFF;
}
// With generation 5, three voices listed and two claimed, the low half of the word is 0x302: next
// reads 2 and end reads 3.
constexpr std::uint64_t job_end(std::uint64_t w) {
  return w >> 8 & 0xFF;
}

// A run of consecutive list positions.
struct Claim {
  std::size_t first;
  std::size_t count;
};

// Claims the next up to `most` (1..4) list positions of generation g with
// one compare-and-exchange; none when the job is closed, of another
// generation, or fully claimed.
inline std::optional<Claim> claim(std::atomic<std::uint64_t>& job_word, std::uint32_t g,
                                  std::uint64_t most) noexcept {
  std::uint64_t w = job_word.load(std::memory_order_acquire);
  while (job_generation(w) == g && job_open(w) && job_next(w) < job_end(w)) {
    // Limiting c to what is left stops next at end, so adding c cannot carry out of the low byte.
    // With end 5, next 4 and most 2, c is 1.
    const std::uint64_t c = std::min(most, job_end(w) - job_next(w));
    // A failed exchange reloads w, so the loop tests generation, closed bit and range afresh; a
    // successful one leaves the old value in w, whose next is the first position taken.
    if (job_word.compare_exchange_weak(w, w + c, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
      return Claim{static_cast<std::size_t>(job_next(w)), static_cast<std::size_t>(c)};
  }
  return std::nullopt;
}

// Positions per claim for k listed voices and `threads` renderers: an even
// share, at most a lane group.
inline std::uint64_t claim_size(std::size_t k, std::size_t threads) noexcept {
  // Rounds up: 6 voices for 4 threads give 9 / 4 = 2. No voices for 3 threads give 2 / 3 = 0,
  // which the clamp lifts to 1.
  const std::size_t share = (k + threads - 1) / std::max<std::size_t>(threads, 1);
  return std::clamp<std::size_t>(share, 1, kVoiceGroupMax);
}

inline VoiceRenderParams load_params(const std::array<std::atomic<double>, 4>& p) {
  constexpr auto acquire = std::memory_order_acquire;
  return {p[0].load(acquire), p[1].load(acquire), p[2].load(acquire), p[3].load(acquire)};
}
}  // namespace detail

template <class V>
void PoolJob<V>::complete(std::size_t slot, std::uint64_t value) noexcept {
  std::atomic<std::uint64_t>& word = completion[slot].word;
  std::uint64_t old = word.load(std::memory_order_relaxed);
  // Only the low 32 bits are compared, so the failed bit plays no part in the order. Across the
  // wrap, value 1 against old 0xFFFFFFFF differs by 2 and still moves forward. The release pairs
  // with dispatch's acquire load, which makes the voice's output visible to the thread that reads
  // g here.
  while (generation_after(static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(old)) &&
         !word.compare_exchange_weak(old, value, std::memory_order_release,
                                     std::memory_order_relaxed)) {
  }
}

template <EngineVoiceType V>
std::unique_ptr<VoicePool<V>> VoicePool<V>::spawn(PoolControl<V>& control,
                                                  std::uint64_t generation) {
  std::vector<SharedEngineVoice<V>> voices;
  std::uint32_t workers = 0;
  std::optional<std::chrono::nanoseconds> period;
  {
    auto c = control.configuration().lock();
    if (c->generation != generation || c->workers == 0 || c->voices.empty()) return nullptr;
    voices = c->voices;
    workers = c->workers;
    period = c->period;
  }
  std::unique_ptr<VoicePool> pool(new VoicePool);
  pool->wanted_ = std::min<std::uint32_t>(workers, kMaxWorkers);
  std::uint32_t start = pool->wanted_;
  // Without a period nothing is reserved and budget_ stays null, so the destructor has nothing to
  // return. The grant is recorded before the first thread starts, so a failed start still gives it
  // back.
  if (period) {
    pool->budget_ = &control.budget();
    start = pool->reserved_ = control.budget().reserve(pool->wanted_);
  }
  pool->job_ = std::make_shared<PoolJob<V>>(std::move(voices), control.probe());
  pool->now_ = control.clock();
  for (std::uint32_t k = 0; k < start; ++k) {
    // Each thread holds its own reference to the job and none to the pool. The index k also picks
    // its parker, so workers_ and parkers must stay in the same order.
    auto thread = platform::Thread::start("korvel-voice-" + std::to_string(k),
                                          [job = pool->job_, k, realtime = period.has_value()] {
                                            voice_worker_loop(*job, k, realtime);
                                          });
    if (!thread) return nullptr;  // the pool built so far stops as it goes
    pool->workers_.push_back(std::move(*thread));
  }
  return pool;
}

template <EngineVoiceType V>
VoicePool<V>::~VoicePool() {
  if (job_) {
    // The flag goes up before the wake-up: a worker woken first could find it clear, park again
    // with its token spent and never be joined.
    job_->stop.store(true, std::memory_order_release);
    for (std::size_t k = 0; k < workers_.size(); ++k) {
      job_->parkers[k].unpark();
      workers_[k].join();
    }
  }
  // Returned after the joins, so that the budget does not count a thread as free while it still
  // runs.
  if (budget_) budget_->release(reserved_);
}

template <EngineVoiceType V>
void VoicePool<V>::render_alone(const std::size_t* listed, std::size_t count, std::size_t n,
                                const double* input, double rate_hz,
                                const VoiceRenderParams& params, bool* rendered) noexcept {
  // Takes the whole list as one range without publishing a job, so the generation does not move. A
  // voice still locked by a worker is skipped and keeps the false that dispatch stored.
  try_render_positions<V>(
      [this](std::size_t slot) -> LockedEngineVoice<V>& { return *job_->voices[slot]; }, listed, 0,
      count, n, input, rate_hz, params, rendered);
}

template <EngineVoiceType V>
void VoicePool<V>::dispatch(const std::size_t* listed, std::size_t count, std::size_t n,
                            const double* input, double rate_hz, const VoiceRenderParams& params,
                            std::optional<platform::Instant> deadline, bool* rendered) noexcept {
  const std::size_t k = std::min(count, kSlotCount);
  std::fill_n(rendered, k, false);
  if (workers_.empty() || (deadline && now_() >= *deadline)) {
    render_alone(listed, k, n, input, rate_hz, params, rendered);
    return;
  }
  if (n > kChunkMax) stop("dispatch_voice_jobs: more than 128 samples");
  PoolJob<V>& job = *job_;
  const std::uint32_t previous = dispatch_generation_;
  const std::uint32_t g = dispatch_generation_ = next_generation(dispatch_generation_);

  // A completion word that no worker moved for half the generation space or
  // more no longer reads as older than g, and would refuse g's store: such a
  // word is brought to the previous generation first (no worker can be
  // storing g or later before the publish below).
  for (std::size_t i = 0; i < k; ++i) {
    // With g = 0x80000005 and a word left at 5, the difference 0x80000000 is negative as a signed
    // number, so the word is set to 0x80000004 and g's store is accepted again.
    std::atomic<std::uint64_t>& word = job.completion[listed[i]].word;
    if (!generation_after(g, static_cast<std::uint32_t>(word.load(std::memory_order_relaxed))))
      word.store(previous, std::memory_order_relaxed);
  }

  // Publish: the payload (release stores, so a worker's acquire load of
  // any of it also sees the previous close), then the job word.
  constexpr auto release = std::memory_order_release;
  for (std::size_t i = 0; i < k; ++i)
    job.voice_indices[i].store(static_cast<std::uint8_t>(listed[i]), release);
  job.samples.store(static_cast<std::uint32_t>(n), release);
  job.rate.store(rate_hz, release);
  const double p[4] = {params.filter_drift, params.pitch_drift, params.drift_depth,
                       params.stereo_spread};
  for (std::size_t i = 0; i < 4; ++i) job.params[i].store(p[i], release);
  for (std::size_t i = 0; i < n; ++i) job.input[i].store(input[i], release);
  job.mxcsr.store(platform::denormal_bits(), release);
  const std::uint64_t most = detail::claim_size(k, workers_.size() + 1);
  job.claim_size.store(static_cast<std::uint8_t>(most), release);
  // Replacing the whole word also clears the closed bit and puts next back to 0: generation 2 with
  // three voices gives 0x200000300.
  job.job_word.store(std::uint64_t{g} << 32 | std::uint64_t{k} << 8, std::memory_order_release);
  // A single voice is not worth a wake-up: this thread claims it below unless a worker still
  // spinning gets there first.
  if (k > 1)
    for (std::size_t w = 0; w < workers_.size(); ++w) job.parkers[w].unpark();

  // Claim beside the workers; a busy voice is skipped for this chunk.
  std::array<bool, kSlotCount> mine{};
  while (const auto run = detail::claim(job.job_word, g, most)) {
    // Marked even when the voice proves busy: no worker will complete this position for g, so
    // waiting on its word would last until the deadline, or forever without one.
    for (std::size_t i = 0; i < run->count; ++i) mine[run->first + i] = true;
    try_render_positions<V>(
        [&job](std::size_t slot) -> LockedEngineVoice<V>& { return *job.voices[slot]; }, listed,
        run->first, run->count, n, input, rate_hz, params, rendered);
  }

  // Wait for the workers' voices until the deadline; after it, read once.
  bool late = false;
  for (std::size_t pos = 0; pos < k; ++pos) {
    if (mine[pos]) continue;
    SpinWait spin;
    for (;;) {
      const std::uint64_t c = job.completion[listed[pos]].word.load(std::memory_order_acquire);
      if ((c & ~kCompletionFailed) == g) {
        rendered[pos] = (c & kCompletionFailed) == 0;
        break;
      }
      if (late) break;
      if (deadline && now_() >= *deadline) {
        late = true;
        break;
      }
      spin.spin();
    }
  }
  job.job_word.fetch_or(kJobClosed, std::memory_order_acq_rel);
}

template <EngineVoiceType V>
void voice_worker_loop(PoolJob<V>& job, std::size_t index, bool realtime) noexcept {
  using namespace std::chrono_literals;
  platform::Parker& parker = job.parkers[index];
  parker.park_for(1ns);  // a wake-up left from before
  if (realtime) platform::raise_to_realtime(kWorkerPriority);
  std::array<double, kChunkMax> input{};
  std::array<std::uint8_t, kSlotCount> indices{};
  std::uint32_t applied_bits = platform::denormal_bits();
  // A worker that starts after a publish sees a generation other than 0 and tries to join that
  // job; if it is already closed, the claim simply fails.
  std::uint32_t last = 0;
  for (;;) {
    // Spin for work, then park.
    const platform::Instant start = platform::monotonic_now();
    std::uint64_t w = 0;
    for (std::uint32_t turn = 1;; ++turn) {
      if (job.stop.load(std::memory_order_acquire)) return;
      w = job.job_word.load(std::memory_order_acquire);
      if (detail::job_generation(w) != last) break;
      // `start` is not renewed after a park, so a worker woken without a new generation parks
      // again at the next 64th turn.
      if (turn % 64 == 0 && platform::monotonic_now() - start >= 200us)
        parker.park();
      else
        platform::cpu_pause();
    }
    // Remembered before claiming, so each generation is taken up once, whether or not a claim
    // succeeds.
    const std::uint32_t g = last = detail::job_generation(w);

    // Copy the payload (acquire loads); a claim below proves it is g's.
    constexpr auto acquire = std::memory_order_acquire;
    const std::size_t n = std::min<std::size_t>(job.samples.load(acquire), kChunkMax);
    const double rate = job.rate.load(acquire);
    const VoiceRenderParams params = detail::load_params(job.params);
    for (std::size_t i = 0; i < n; ++i) input[i] = job.input[i].load(acquire);
    // The list's length is not part of the copy, so all entries are read; those past the end may
    // be left from earlier jobs, but no claim reaches them.
    for (std::size_t i = 0; i < kSlotCount; ++i) indices[i] = job.voice_indices[i].load(acquire);
    const std::uint64_t most = std::clamp<std::uint64_t>(job.claim_size.load(acquire), 1, 4);
    const std::uint32_t bits = job.mxcsr.load(acquire);
    // The setting stays with the thread between jobs, so it is written only when the audio
    // thread's bits differ from those last applied.
    if (bits != applied_bits) {
      platform::set_denormal_bits(bits);
      applied_bits = bits;
    }

    while (const auto run = detail::claim(job.job_word, g, most)) {
      if (run->first + run->count > kSlotCount) stop("voice worker: list position beyond 7");
      std::array<std::size_t, kVoiceGroupMax> slots;
      bool rendered = false;
      {
        // The guards end with this block, before the completion stores, so this worker no longer
        // holds a voice once it reports it finished.
        std::array<typename LockedEngineVoice<V>::Guard, kVoiceGroupMax> locks;
        std::array<EngineVoice<V>*, kVoiceGroupMax> group;
        for (std::size_t i = 0; i < run->count; ++i) {
          slots[i] = indices[run->first + i];
          locks[i] = job.voices[slots[i]]->lock();
          group[i] = &*locks[i];
        }
        // Waiting for the locks can outlast the job, so the earlier claim alone does not show that
        // g is still open.
        const std::uint64_t now_word = job.job_word.load(std::memory_order_acquire);
        if (detail::job_generation(now_word) == g && detail::job_open(now_word)) {
          render_voice_group<V>(std::span<EngineVoice<V>* const>(group.data(), run->count), n,
                                input.data(), rate, params);
          rendered = true;
        }
      }
      // The run stays uncompleted, and no further claim of g could succeed, so the worker goes
      // back to watching the job word.
      if (!rendered) break;
      for (std::size_t i = 0; i < run->count; ++i) {
        if (job.probe.after_unlock) job.probe.after_unlock(slots[i]);
        job.complete(slots[i], g);
      }
    }
  }
}

}  // namespace korvel
