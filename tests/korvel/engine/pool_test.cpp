// The worker pool with fake voices: the worker allowance, generations and
// completion words, claims and completions under random delays and
// deadlines, the deadline with a slow voice, thread lifecycle and names.
// test-traits: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/live_threads.hpp"

namespace {

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;
using Pool = VoicePool<FakeVoice>;
using Control = PoolControl<FakeVoice>;

std::vector<std::string> task_names() {
  return live_thread_names();
}
std::size_t thread_count() {
  return task_names().size();
}

// Waits (bounded) until the process has `n` threads.
bool settles_at(std::size_t n) {
  for (int i = 0; i < 2000; ++i) {
    if (thread_count() == n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

struct Rig {
  explicit Rig(std::uint32_t workers, bool with_period = true, PoolProbe probe = {})
      : budget(&sixteen_processors), control(budget, &platform::monotonic_now, probe) {
    voices = fake_voices();
    generation =
        control.reconfigure(voices, workers, with_period ? std::optional(2667us) : std::nullopt);
    pool = Pool::spawn(control, generation);
  }
  ThreadBudget budget;
  Control control;
  std::vector<SharedEngineVoice<FakeVoice>> voices;
  std::uint64_t generation = 0;
  std::unique_ptr<Pool> pool;
};

TEST(ThreadBudget, WorkersByProcessorCount) {
  const std::uint32_t expected[] = {0, 0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 64};
  for (std::uint32_t p = 0; p < 17; ++p) EXPECT_EQ(voice_worker_count(p), expected[p]) << p;
  EXPECT_EQ(voice_worker_count(64), 4u);
}

std::atomic<int> g_processor_queries{0};
std::uint32_t counted_sixteen_processors() noexcept {
  ++g_processor_queries;
  return 16;
}

TEST(ThreadBudget, InstancesShareTheAllowance) {
  ThreadBudget budget(&counted_sixteen_processors);
  EXPECT_EQ(budget.reserve(4), 4u);
  EXPECT_EQ(budget.reserve(4), 0u);
  budget.release(3);
  // What the audio thread asks every block: no system call.
  const int queries = g_processor_queries;
  EXPECT_EQ(budget.available(), 3u);
  EXPECT_EQ(g_processor_queries, queries);
  EXPECT_EQ(budget.reserve(4), 3u);
  budget.release(4);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(Generations, WrapSkipsZeroAndCompletionsOnlyMoveForward) {
  EXPECT_EQ(next_generation(0xFFFFFFFF), 1u);
  EXPECT_EQ(next_generation(0), 1u);
  EXPECT_TRUE(generation_after(1, 0xFFFFFFFF));
  EXPECT_FALSE(generation_after(0xFFFFFFFF, 1));
  PoolJob<FakeVoice> job(fake_voices(), {});
  job.complete(3, 7);
  job.complete(3, 6);  // a late worker of an older generation
  EXPECT_EQ(job.completion[3].word.load(), 7u);
  job.complete(3, 0xFFFFFFFF);
  EXPECT_EQ(job.completion[3].word.load(), 7u);  // older in serial order
  job.completion[4].word = 0xFFFFFFFE;
  job.complete(4, 0xFFFFFFFF);
  EXPECT_EQ(job.completion[4].word.load(), 0xFFFFFFFFu);
  job.complete(4, 1);  // after the wrap
  EXPECT_EQ(job.completion[4].word.load(), 1u);
}

TEST(Dispatch, TheGenerationAfter0xFFFFFFFFIs1) {
  Rig rig(2);
  ASSERT_EQ(rig.pool->worker_count(), 2u);
  rig.pool->set_dispatch_generation(0xFFFFFFFF);
  const std::size_t listed[] = {0, 1, 2, 3};
  std::array<double, 128> input{};
  bool rendered[4];
  rig.pool->dispatch(listed, 4, 64, input.data(), 48000, {}, std::nullopt, rendered);
  EXPECT_EQ(rig.pool->dispatch_generation(), 1u);
  EXPECT_EQ(rig.pool->job()->job_word.load() >> 32, 1u);
  for (bool r : rendered) EXPECT_TRUE(r);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(rig.voices[i]->lock()->voice->samples, 64u);
}

// Aborts the test program unless `done` is set within a minute, so that a
// dispatch that waits forever fails instead of hanging.
class Watchdog {
 public:
  explicit Watchdog(const char* what)
      : thread_([this, what] {
          for (int i = 0; i < 600 && !done_; ++i) std::this_thread::sleep_for(100ms);
          if (!done_) {
            std::fprintf(stderr, "%s hung\n", what);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Completion words that no worker wrote for half the generation space or
// more (here: never, at generations from 0x80000000 on, and after a jump of
// 2^31) still take a worker's completion, so an offline dispatch finishes
// and reports every voice rendered. Each start is repeated until a worker
// really rendered a voice.
TEST(Dispatch, CompletionsLandAfterAnyGenerationGap) {
  Watchdog watchdog("offline dispatch after a generation gap");
  const std::uint32_t starts[] = {0x7FFFFFFF, 0xBFFFFFFF, 0xFFFFFFFD, 0x3FFFFFFF};
  const std::size_t listed[] = {0, 1, 2, 3, 4, 5, 6, 7};
  std::array<double, 128> input{};
  for (const std::uint32_t start : starts) {
    Rig rig(2);  // fresh completion words, all 0
    ASSERT_EQ(rig.pool->worker_count(), 2u);
    for (auto& v : rig.voices) v->lock()->voice->spin_ns_per_sample = 500;
    std::uint32_t generation = start;
    bool worker_rendered = false;
    for (int round = 0; round < 200 && !worker_rendered; ++round) {
      rig.pool->set_dispatch_generation(generation);
      std::uint64_t before = 0, after = 0;
      for (auto& v : rig.voices) before += v->lock()->voice->worker_samples;
      bool rendered[8];
      {
        platform::AudioThreadScope audio;
        rig.pool->dispatch(listed, 8, 32, input.data(), 48000, {}, std::nullopt, rendered);
      }
      for (bool r : rendered) ASSERT_TRUE(r) << std::hex << generation;
      for (auto& v : rig.voices) after += v->lock()->voice->worker_samples;
      worker_rendered = after > before;
      generation += 0x80000000u;  // every word is now half the space behind
    }
    EXPECT_TRUE(worker_rendered) << std::hex << start;
  }
}

std::atomic<std::int64_t> g_max_delay_ns{0};
void random_delay(std::size_t slot) {
  thread_local std::mt19937 rng(static_cast<unsigned>(slot * 7919 + 13));
  const auto ns = std::uniform_int_distribution<std::int64_t>(0, g_max_delay_ns.load())(rng);
  const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
  while (std::chrono::steady_clock::now() < end) {
  }
}

// Random chunk sizes, voice lists and deadlines (some already passed), with
// random delays between a worker's unlock and its completion store: every
// voice reported rendered rendered exactly this generation's samples, none
// rendered twice, and the job is closed when dispatch returns.
// One compare-and-exchange claims a run of up to `most` positions; the run
// size shares the listed voices evenly among the renderers, at most four.
TEST(Dispatch, ClaimsTakeRunsOfConsecutivePositions) {
  std::atomic<std::uint64_t> word{std::uint64_t{5} << 32 | 7 << 8};
  const std::pair<std::size_t, std::size_t> runs[] = {{0, 4}, {4, 3}};
  for (const auto& [first, count] : runs) {
    const auto c = detail::claim(word, 5, 4);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->first, first);
    EXPECT_EQ(c->count, count);
  }
  EXPECT_FALSE(detail::claim(word, 5, 4)) << "all claimed";
  word = std::uint64_t{5} << 32 | 7 << 8;
  EXPECT_FALSE(detail::claim(word, 6, 4)) << "another generation";
  word |= kJobClosed;
  EXPECT_FALSE(detail::claim(word, 5, 4)) << "closed";
  const struct {
    std::size_t listed, threads;
    std::uint64_t size;
  } sizes[] = {{8, 1, 4}, {8, 2, 4}, {8, 3, 3}, {8, 5, 2}, {3, 5, 1}, {1, 1, 1}, {5, 2, 3}};
  for (const auto& z : sizes) {
    EXPECT_EQ(detail::claim_size(z.listed, z.threads), z.size) << z.listed << " " << z.threads;
  }
}

// With 4 workers the claims are runs of one or two positions, with one
// worker of up to four.
TEST(Dispatch, ClaimAndCompletionStress) {
  for (const std::uint32_t workers : {4u, 1u}) {
    SCOPED_TRACE(workers);
    g_max_delay_ns = 30000;
    PoolProbe probe;
    probe.after_unlock = &random_delay;
    Rig rig(workers, true, probe);
    ASSERT_EQ(rig.pool->worker_count(), workers);
    std::mt19937 rng(99);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::array<double, 128> input{};
    const int rounds = 3000;
    for (int round = 1; round <= rounds; ++round) {
      const std::size_t n = static_cast<std::size_t>(pick(1, 128));
      const std::size_t count = static_cast<std::size_t>(pick(1, 8));
      std::array<std::size_t, 8> all = {0, 1, 2, 3, 4, 5, 6, 7};
      std::shuffle(all.begin(), all.end(), rng);
      const double tag = round % 1000;  // the voices count their samples by input value
      input.fill(tag);
      std::array<std::uint64_t, 8> before{};
      for (std::size_t k = 0; k < count; ++k)
        before[k] = rig.voices[all[k]]->lock()->voice->input_counts[round % 1000];
      std::optional<platform::Instant> deadline;
      switch (pick(0, 3)) {
        case 0:
          break;  // offline
        case 1:
          deadline = platform::monotonic_now() - 1ms;
          break;  // passed
        default:
          deadline = platform::monotonic_now() + std::chrono::microseconds(pick(0, 200));
      }
      bool rendered[8];
      rig.pool->dispatch(all.data(), count, n, input.data(), 48000, {}, deadline, rendered);
      ASSERT_TRUE(rig.pool->job()->job_word.load() & kJobClosed);
      for (std::size_t k = 0; k < count; ++k) {
        const auto now = rig.voices[all[k]]->lock()->voice->input_counts[round % 1000];
        if (rendered[k]) {
          ASSERT_EQ(now - before[k], n) << "round " << round << " voice " << all[k];
        }
        ASSERT_TRUE(now - before[k] == 0 || now - before[k] == n) << "rendered twice";
      }
    }
  }
}

// Offline dispatch waits for every worker; a watchdog fails the test
// instead of hanging it.
TEST(Dispatch, OfflineNeverHangs) {
  g_max_delay_ns = 100000;
  PoolProbe probe;
  probe.after_unlock = &random_delay;
  Rig rig(4, true, probe);
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) {
      std::fprintf(stderr, "offline dispatch hung\n");
      std::abort();
    }
  });
  std::array<double, 128> input{};
  const std::size_t listed[] = {0, 1, 2, 3, 4, 5, 6, 7};
  for (int round = 0; round < 2000; ++round) {
    bool rendered[8];
    rig.pool->dispatch(listed, 8, 128, input.data(), 48000, {}, std::nullopt, rendered);
    for (bool r : rendered) ASSERT_TRUE(r);
  }
  done = true;
  watchdog.join();
}

// When a worker first rendered the slow voice of the deadline test, in
// nanoseconds of the monotonic clock; 0 until then.
std::atomic<std::int64_t> g_slow_started_ns{0};
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             platform::monotonic_now().time_since_epoch())
      .count();
}
// Samples of the slow voice that a worker has begun, by input tag.
std::array<std::atomic<std::uint32_t>, 128> g_slow_samples_begun{};
void note_slow_start(FakeVoice& voice) {
  if (platform::on_audio_thread()) return;
  if (g_slow_started_ns == 0) g_slow_started_ns = now_ns();
  const auto tag = static_cast<std::size_t>(voice.last_input.external_input);
  if (tag < g_slow_samples_begun.size()) ++g_slow_samples_begun[tag];
}
// The quick voice, rendered on the audio thread, holds it (at most 2 s) until
// a worker has started the slow voice, so that the slow voice goes to a
// worker however late the workers wake on a busy machine.
void wait_for_slow_start(FakeVoice&) {
  if (!platform::on_audio_thread()) return;
  const auto give_up = platform::monotonic_now() + 2s;
  while (g_slow_started_ns == 0 && platform::monotonic_now() < give_up) std::this_thread::yield();
}

// One voice slow on the workers (0.64 s per chunk): dispatch returns at the
// deadline without it, long before the slow render ends; a voice reported
// rendered always rendered that very dispatch's input, so the late
// completion that arrives during the next dispatch (which lists the voice
// again) never counts for it. Repeated until a worker really rendered late.
TEST(Dispatch, ASlowVoiceIsLeftOutAtTheDeadline) {
  Rig rig(2);
  {
    auto v = rig.voices[0]->lock();
    v->voice->spin_ns_per_sample = 40000;  // 5 ms a chunk
    v->voice->on_process = &wait_for_slow_start;
  }
  {
    auto v = rig.voices[1]->lock();
    v->voice->spin_ns_per_sample = 5000000;
    v->voice->spin_off_audio_thread_only = true;
    v->voice->on_process = &note_slow_start;
  }
  const std::size_t listed[] = {0, 1};
  std::array<double, 128> input{};
  bool rendered[2];
  auto dispatch = [&](double tag, platform::Instant deadline) {
    input.fill(tag);
    platform::AudioThreadScope audio;
    rig.pool->dispatch(listed, 2, 128, input.data(), 48000, {}, deadline, rendered);
    return rendered[1];
  };
  // Samples voice 1 rendered with input `tag`, once no render is running.
  auto rendered_with = [&](double tag) {
    return rig.voices[1]->lock()->voice->input_counts[static_cast<std::size_t>(tag)];
  };
  bool late_seen = false;
  for (int attempt = 0; attempt < 40 && !late_seen; ++attempt) {
    const double first = 1 + 2 * attempt, second = first + 1;
    g_slow_started_ns = 0;
    const bool first_rendered = dispatch(first, platform::monotonic_now() + 8ms);
    const std::uint32_t begun_at_return =
        g_slow_samples_begun[static_cast<std::size_t>(first)].load();
    if (!first_rendered && g_slow_started_ns != 0) {
      // Returned while the slow render was still under way: before its last
      // sample began.
      EXPECT_LT(begun_at_return, 128u) << attempt;
    }
    const bool second_rendered = dispatch(second, platform::monotonic_now() + 950ms);
    const std::uint32_t first_samples = rendered_with(first);
    if (second_rendered) {
      EXPECT_EQ(rendered_with(second), 128u) << attempt;
    }
    if (first_rendered) {
      EXPECT_EQ(first_samples, 128u) << attempt;
    }
    late_seen = !first_rendered && first_samples == 128;
  }
  EXPECT_TRUE(late_seen);
}

TEST(PoolLifecycle, ThreadsAreNamedAndStopWhileParkedWorkingOrWaitingOnALock) {
  const std::size_t base = thread_count();
  {
    Rig rig(4);
    ASSERT_TRUE(settles_at(base + 4));
    auto named = [] {
      std::multiset<std::string> names;
      for (const auto& n : task_names()) names.insert(n);
      for (int k = 0; k < 4; ++k)
        if (names.count("korvel-voice-" + std::to_string(k)) != 1) return false;
      return true;
    };
    bool all_named = false;
    for (int i = 0; i < 2000 && !all_named; ++i, std::this_thread::sleep_for(1ms))
      all_named = named();  // each thread names itself as it starts
    EXPECT_TRUE(all_named);
    EXPECT_TRUE(eventually([] {  // past their spin: parked
      std::size_t parked = 0;
      for (const auto& name : sleeping_thread_names()) parked += name.starts_with("korvel-voice-");
      return parked == 4;
    }));
  }
  EXPECT_TRUE(settles_at(base));
  {
    // A worker waits on a voice lock this thread holds while the pool drops.
    Rig rig(2);
    auto held = rig.voices[1]->lock();
    std::array<double, 128> input{};
    const std::size_t listed[] = {0, 1};
    bool rendered[2];
    rig.pool->dispatch(listed, 2, 128, input.data(), 48000, {}, platform::monotonic_now() + 1ms,
                       rendered);
    std::thread release_soon([&] {
      std::this_thread::sleep_for(10ms);
      held.release();
    });
    rig.pool.reset();
    release_soon.join();
  }
  EXPECT_TRUE(settles_at(base));
  {
    // Dropped while working on a slow voice.
    Rig rig(2);
    rig.voices[0]->lock()->voice->spin_ns_per_sample = 20000;
    std::array<double, 128> input{};
    const std::size_t listed[] = {0, 1, 2};
    bool rendered[3];
    rig.pool->dispatch(listed, 3, 128, input.data(), 48000, {}, platform::monotonic_now(),
                       rendered);
    rig.pool.reset();
    EXPECT_EQ(rig.budget.in_use(), 0u);
  }
  EXPECT_TRUE(settles_at(base));
}

TEST(PoolLifecycle, ABudgetUsedUpGivesFewerWorkersAndDropsReturnIt) {
  ThreadBudget budget(&sixteen_processors);
  Control a(budget, &platform::monotonic_now), b(budget, &platform::monotonic_now);
  auto va = fake_voices(), vb = fake_voices();
  auto pa = Pool::spawn(a, a.reconfigure(va, 4, 2667us));
  auto pb = Pool::spawn(b, b.reconfigure(vb, 4, 2667us));
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->worker_count(), 4u);
  EXPECT_EQ(pb->worker_count(), 0u);
  EXPECT_TRUE(pb->provisional());
  EXPECT_EQ(budget.in_use(), 4u);
  pa.reset();
  EXPECT_EQ(budget.in_use(), 0u);
  // Without a period nothing is reserved (offline tools).
  auto pc = Pool::spawn(b, b.reconfigure(vb, 2, std::nullopt));
  EXPECT_EQ(pc->worker_count(), 2u);
  EXPECT_EQ(budget.in_use(), 0u);
  // A stale generation builds nothing.
  const auto old = b.reconfigure(vb, 2, 2667us);
  b.reconfigure(vb, 2, 2667us);
  EXPECT_EQ(Pool::spawn(b, old), nullptr);
}

}  // namespace
