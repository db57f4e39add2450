// The engine with its worker pool and helper thread (fake voices): the
// hand-over decision table, building and retiring pools across mode
// changes, a short pool asking again when threads are free, the deadline
// keeping a slow voice's slot, the helper's refills and its stop.
// test-traits: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
using Helper = HelperThread<FakeVoice>;

constexpr std::chrono::nanoseconds kPeriod = 2667us;

std::size_t thread_count() {
  return live_thread_names().size();
}

// take_prepared_pool over its inputs: mode, the engine's generation, pool
// and request, what waits in the control, and a busy slot lock.
TEST(TakePreparedPool, DecisionTable) {
  ThreadBudget budget(&sixteen_processors);
  Control control(budget, &platform::monotonic_now);
  const auto voices = fake_voices();
  const std::uint64_t g = control.reconfigure(voices, 1, kPeriod);
  auto make_pool = [&] { return Pool::spawn(control, g); };
  struct Case {
    const char* name;
    bool poly;
    std::uint64_t generation;
    bool engine_pool;
    PoolRequest request;
    bool prepared;  // of generation g
    bool prepared_stale;
    bool retired;
    bool busy;
    // expected
    bool returns;
    bool engine_pool_after;
    PoolRequest request_after;
    std::uint64_t wanted_after;
  };
  using R = PoolRequest;
  const Case cases[] = {
      {"no configuration", true, 0, false, R::none, false, false, false, false, false, false,
       R::none, 0},
      {"poly installed", true, g, true, R::installed, false, false, false, false, false, true,
       R::installed, 0},
      {"poly asks", true, g, false, R::none, false, false, false, false, true, false, R::requested,
       g},
      {"poly asked already", true, g, false, R::requested, false, false, false, false, false, false,
       R::requested, 0},
      {"poly takes", true, g, false, R::requested, true, false, false, false, false, true,
       R::installed, 0},
      {"poly stale prepared", true, g, false, R::none, false, true, false, false, true, false,
       R::requested, g},
      {"poly busy lock", true, g, false, R::none, false, false, false, true, false, false, R::none,
       0},
      {"mono nothing", false, g, false, R::none, false, false, false, false, false, false, R::none,
       g},
      {"mono retires", false, g, true, R::installed, false, false, false, false, true, false,
       R::none, 0},
      {"mono retired full", false, g, true, R::installed, false, false, true, false, false, true,
       R::none, 0},
      {"mono drops prepared", false, g, false, R::requested, true, false, false, false, true, false,
       R::none, 0},
      {"mono busy lock", false, g, true, R::installed, false, false, false, true, false, true,
       R::installed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto s = control.waiting().lock();
      s->prepared = c.prepared || c.prepared_stale ? make_pool() : nullptr;
      s->prepared_generation = c.prepared ? g : g + 100;
      s->retired = c.retired ? make_pool() : nullptr;
      s->wanted_generation = c.name[0] == 'm' ? g : 0;
    }
    std::unique_ptr<Pool> pool = c.engine_pool ? make_pool() : nullptr;
    PoolRequest request = c.request;
    bool result;
    {
      auto busy = c.busy ? control.waiting().lock() : platform::Locked<Control::Waiting>::Guard();
      result = take_prepared_pool(control, c.poly, c.generation, pool, request);
    }
    EXPECT_EQ(result, c.returns);
    EXPECT_EQ(pool != nullptr, c.engine_pool_after);
    EXPECT_EQ(request, c.request_after);
    if (!c.busy && c.generation != 0 && !(c.poly && c.engine_pool)) {
      EXPECT_EQ(control.waiting().lock()->wanted_generation, c.wanted_after);
    }
    control.waiting().lock()->prepared.reset();
    control.waiting().lock()->retired.reset();
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

// A pool that got fewer workers than configured (the budget was used up)
// is handed back for a new one only once the budget has a thread free and
// nothing waits to be stopped.
TEST(TakePreparedPool, AShortPoolIsHandedBackOnlyWhenThreadsAreFree) {
  ThreadBudget budget(&sixteen_processors);  // 4 threads
  Control control(budget, &platform::monotonic_now);
  const auto voices = fake_voices();
  const std::uint64_t g = control.reconfigure(voices, 2, kPeriod);
  struct Case {
    const char* name;
    bool budget_free;
    bool retired;
    // expected
    bool returns;
    bool engine_keeps;
    PoolRequest request_after;
    std::uint64_t wanted_after;
  };
  using R = PoolRequest;
  const Case cases[] = {
      {"threads free", true, false, true, false, R::requested, g},
      {"budget used up", false, false, false, true, R::installed, 0},
      {"retired waiting", true, true, false, true, R::installed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t taken = budget.reserve(4);
    std::unique_ptr<Pool> pool = Pool::spawn(control, g);  // no thread left: short
    budget.release(taken);
    ASSERT_TRUE(pool && pool->provisional());
    if (c.retired) control.waiting().lock()->retired = Pool::spawn(control, g);
    const std::uint32_t held = c.budget_free ? 0 : budget.reserve(4);
    PoolRequest request = PoolRequest::installed;
    const Pool* short_pool = pool.get();
    EXPECT_EQ(take_prepared_pool(control, true, g, pool, request), c.returns);
    EXPECT_EQ(pool != nullptr, c.engine_keeps);
    EXPECT_EQ(request, c.request_after);
    {
      auto s = control.waiting().lock();
      EXPECT_EQ(s->wanted_generation, c.wanted_after);
      if (!c.engine_keeps) {
        EXPECT_EQ(s->retired.get(), short_pool);  // for the helper to stop
      }
      s->retired.reset();
      s->wanted_generation = 0;
    }
    budget.release(held);
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

struct EngineRig {
  explicit EngineRig(ThreadBudget& budget, float mode = 0) {
    EngineEnvironment env;
    env.budget = &budget;
    engine = make_fake_engine(mode, 48000, env);
    helper = Helper::spawn(engine->spare_voices(), engine->pool_control());
  }
  // One block as the plug-in's process ends it: the hand-over and requests.
  void block(std::size_t n = 128) {
    engine->take_prepared_pool();
    render(*engine, n);
    engine->peak_level(n);
    helper->request(engine->take_rebuild_requests());
  }
  std::unique_ptr<FakeEngine> engine;
  std::unique_ptr<Helper> helper;
};

TEST(EnginePool, ModeChangesRetireAndRebuildThroughTheHelper) {
  ThreadBudget budget(&sixteen_processors);
  const std::size_t base = thread_count();
  EngineRig rig(budget);
  EXPECT_EQ(rig.engine->prepare(2, kPeriod), 2u);
  EXPECT_EQ(rig.engine->pool_request(), PoolRequest::installed);
  EXPECT_EQ(budget.in_use(), 2u);
  EXPECT_EQ(rig.engine->prepare(2, kPeriod), 2u);  // same configuration: kept

  rig.engine->apply_settings(settings_for_mode(6));
  rig.block();
  EXPECT_EQ(rig.engine->pool(), nullptr);
  EXPECT_EQ(rig.engine->pool_request(), PoolRequest::none);
  EXPECT_TRUE(eventually([&] { return budget.in_use() == 0; }));  // stopped by the helper

  rig.engine->apply_settings(settings_for_mode(0));
  rig.block();
  EXPECT_EQ(rig.engine->pool_request(), PoolRequest::requested);
  EXPECT_TRUE(eventually(
      [&] { return rig.engine->pool_control()->waiting().lock()->prepared != nullptr; }));
  rig.block();
  EXPECT_EQ(rig.engine->pool_request(), PoolRequest::installed);
  ASSERT_NE(rig.engine->pool(), nullptr);
  EXPECT_EQ(rig.engine->pool()->worker_count(), 2u);

  // Deactivate, initialize again: no thread left behind, the budget back.
  for (int cycle = 0; cycle < 3; ++cycle) {
    rig.engine->release_pool();
    EXPECT_EQ(budget.in_use(), 0u);
    rig.engine->prepare_voices(cycle % 2 ? 48000 : 44100, kEngineSeed);
    EXPECT_EQ(rig.engine->prepare(2, kPeriod), 2u);
  }
  rig.engine->release_pool();
  rig.helper.reset();
  EXPECT_TRUE(eventually([&] { return thread_count() == base; }));
}

// Two instances share the budget; the second's pool is short, and once the
// first returns its threads the second gives its pool back and asks again.
TEST(EnginePool, AShortPoolAsksAgainWhenTheBudgetHasRoom) {
  ThreadBudget budget(&sixteen_processors);
  EngineRig a(budget), b(budget);
  EXPECT_EQ(a.engine->prepare(4, kPeriod), 4u);
  EXPECT_EQ(b.engine->prepare(4, kPeriod), 0u);
  ASSERT_NE(b.engine->pool(), nullptr);
  EXPECT_TRUE(b.engine->pool()->provisional());
  b.block();
  EXPECT_EQ(b.engine->pool_request(), PoolRequest::installed);  // nothing free yet
  a.engine->release_pool();
  b.block();  // hands the short pool back and asks
  EXPECT_EQ(b.engine->pool_request(), PoolRequest::requested);
  EXPECT_TRUE(
      eventually([&] { return b.engine->pool_control()->waiting().lock()->prepared != nullptr; }));
  b.block();
  ASSERT_NE(b.engine->pool(), nullptr);
  EXPECT_EQ(b.engine->pool()->worker_count(), 4u);
  EXPECT_EQ(budget.in_use(), 4u);
  b.engine->release_pool();
  EXPECT_EQ(budget.in_use(), 0u);
}

// Voices that miss the deadline are left out of the chunk and keep their
// slots (a released one too); the next dispatch mixes them again.
TEST(EnginePool, ADeadlineLeavesSlowVoicesOutButAllocated) {
  ThreadBudget budget(&sixteen_processors);
  EngineRig rig(budget);
  ASSERT_EQ(rig.engine->prepare(2, kPeriod), 2u);
  for (int k : {60, 64, 67})
    rig.engine->handle_event(note_event(static_cast<std::uint8_t>(k), true));
  rig.block(128);
  for (std::size_t s = 0; s < 3; ++s) voice_of(*rig.engine, s)->voice->spin_ns_per_sample = 100000;
  rig.engine->handle_event(note_event(60, false));
  rig.engine->set_deadline(platform::monotonic_now() + 1ms);
  const Stereo out = render(*rig.engine, 128);
  rig.engine->peak_level(128);
  for (std::size_t s = 0; s < 3; ++s) EXPECT_TRUE(rig.engine->slots()[s].active) << s;
  EXPECT_LE(out.left[64], 3 * static_cast<float>(FakeVoice::kHeldLevel));
  rig.engine->set_deadline(std::nullopt);
  // Taking each voice's lock waits for a late worker to finish.
  for (std::size_t s = 0; s < 3; ++s) voice_of(*rig.engine, s)->voice->spin_ns_per_sample = 0;
  const Stereo next = render(*rig.engine, 128);
  EXPECT_FLOAT_EQ(next.left[100], 2 * static_cast<float>(FakeVoice::kHeldLevel));
  rig.engine->release_pool();
}

TEST(Helper, RefillsUsedSparesAtTheirRateAndFreesTheUsedVoices) {
  ThreadBudget budget(&sixteen_processors);
  EngineRig rig(budget);
  rig.engine->handle_event(note_event(60, true));
  voice_of(*rig.engine, 0)->voice->nan_from = 0;
  rig.block(16);
  rig.block(16);  // swapped; the cell holds the used voice
  EXPECT_TRUE(eventually([&] { return (*rig.engine->spare_voices())[0].lock()->ready; }));
  voice_of(*rig.engine, 0)->voice->nan_from = 0;
  rig.block(16);
  rig.block(16);
  EXPECT_FALSE(voice_of(*rig.engine, 0)->broken);  // the refilled spare went in
}

TEST(Helper, StopsPromptlyWhileParkedAndAtTheNextCellWhileRefilling) {
  auto spares = std::make_shared<SpareVoiceList<FakeVoice>>();
  ThreadBudget budget(&sixteen_processors);
  auto control = std::make_shared<Control>(budget, &platform::monotonic_now);
  {
    auto helper = Helper::spawn(spares, control);
    EXPECT_TRUE(eventually([] {
      for (const std::string& name : live_thread_names()) {
        if (name == "korvel-helper") return true;
      }
      return false;
    }));
    EXPECT_TRUE(eventually([] {
      for (const std::string& name : sleeping_thread_names()) {
        if (name == "korvel-helper") return true;  // parked
      }
      return false;
    }));
    helper.reset();  // returns only once the parked helper woke and stopped
  }
  for (auto& cell : *spares) cell.lock()->spare = std::make_unique<FakeVoice>(48000);  // all used
  FakeVoice::build_delay_ns = 30'000'000;  // 30 ms per voice
  const auto built = FakeVoice::built.load();
  {
    auto helper = Helper::spawn(spares, control);
    helper->request(kRebuildVoices);
    ASSERT_TRUE(eventually([&] { return (*spares)[0].lock()->ready; }));
    helper.reset();
  }
  FakeVoice::build_delay_ns = 0;
  const auto refilled = FakeVoice::built.load() - built;
  EXPECT_GE(refilled, 1u);
  EXPECT_LE(refilled, 3u);  // not all eight
  EXPECT_FALSE((*spares)[7].lock()->ready);
}

}  // namespace
