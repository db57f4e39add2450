// test-traits: threads
#include "framework/gesture_queue.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "korvel/params.hpp"
#include "tests/support/alloc_counter.hpp"

namespace fw {
namespace {

// Each member is built from the ones above it, so their order must stay. The delivery callback
// captures this, so a fixture must not be copied or moved.
struct Fixture {
  std::shared_ptr<korvel::SynthParams> set = korvel::SynthParams::make_default();
  HostParamLayer layer{{set, korvel::host_param_map(*set)}};
  int deliveries = 0;
  QueuedEditContext context{layer, [this] { ++deliveries; }};

  // Accepts each event, so the drain must report success and leave the queue empty. Reserving the
  // full capacity up front means the vector does not grow inside the callback.
  std::vector<GestureEvent> drain_all() {
    std::vector<GestureEvent> out;
    out.reserve(GestureQueue::kCapacity);
    EXPECT_TRUE(context.drain([&](const GestureEvent& e) {
      out.push_back(e);
      return true;
    }));
    return out;
  }
};

TEST(QueuedEditContext, OneSoundApplicationReachesTheHostWholeAndInOrder) {
  Fixture f;
  // What applying a sound does: one gesture per parameter.
  for (std::size_t i = 0; i < korvel::kParamCount; ++i) {
    const FloatParam& p = (*f.set)[i];
    f.context.begin_gesture(p);
    f.context.set_normalized(p, 1.0f);
    f.context.end_gesture(p);
  }
  // The request is made when the first event enters an empty queue; nothing drains it during the
  // loop, so the later events ask for no more.
  EXPECT_EQ(f.deliveries, 1);  // one request for the whole burst
  std::vector<GestureEvent> got;
  // Reserved outside the counted scope, so that any allocation counted below would come from the
  // drain itself.
  got.reserve(3 * korvel::kParamCount);
  {
    korvel::test::AllocationCounter counter;
    f.context.drain([&](const GestureEvent& e) {
      got.push_back(e);  // within the reserved capacity
      return true;
    });
    EXPECT_EQ(counter.count(), 0u);
  }
  // Three events for each of 225 parameters. They are queued as begin, value, end, so parameter i
  // owns the slots 3i to 3i + 2.
  ASSERT_EQ(got.size(), 675u);
  for (std::size_t i = 0; i < korvel::kParamCount; ++i) {
    const auto index = static_cast<std::uint32_t>(i);
    const FloatParam& p = (*f.set)[i];
    EXPECT_EQ(got[3 * i], (GestureEvent{GestureKind::begin, index, 0, 0}));
    EXPECT_EQ(got[3 * i + 1], (GestureEvent{GestureKind::value, index, p.range().max, 1.0f}));
    EXPECT_EQ(got[3 * i + 2], (GestureEvent{GestureKind::end, index, 0, 0}));
    EXPECT_EQ(p.unmodulated_value(), p.range().max);
  }
  EXPECT_FALSE(f.context.take_overflow());
}

// Of the calls below, five leave an event: two begins, one value and two ends. The end without a
// begin, the second begin, the NaN value and the unknown parameter leave none, and none of them
// disturbs the order of the rest.
TEST(QueuedEditContext, SeveralGesturesAtOnceAndUnbalancedCallsDropped) {
  Fixture f;
  const FloatParam& cutoff = *korvel::param_by_id(*f.set, "cutoff");
  const FloatParam& emphasis = *korvel::param_by_id(*f.set, "emphasis");
  const auto ci = static_cast<std::uint32_t>(*korvel::param_index("cutoff"));
  const auto ei = static_cast<std::uint32_t>(*korvel::param_index("emphasis"));
  f.context.end_gesture(cutoff);  // never begun
  f.context.begin_gesture(cutoff);
  f.context.begin_gesture(emphasis);
  f.context.begin_gesture(cutoff);  // already open
  f.context.set_normalized(emphasis, 0.25f);
  f.context.set_normalized(cutoff, std::numeric_limits<float>::quiet_NaN());  // refused
  f.context.end_gesture(cutoff);
  // The cutoff gesture was closed just above, so emphasis is the one still open and a single end
  // event is added.
  f.context.end_all_gestures();
  // This parameter does not belong to the layer, so it has no index that an event could carry.
  const FloatParam stranger("Other", {0, 1}, 0, 0.1f);
  f.context.begin_gesture(stranger);
  const auto got = f.drain_all();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], (GestureEvent{GestureKind::begin, ci, 0, 0}));
  EXPECT_EQ(got[1], (GestureEvent{GestureKind::begin, ei, 0, 0}));
  EXPECT_EQ(got[2].kind, GestureKind::value);
  EXPECT_EQ(got[2].index, ei);
  EXPECT_FLOAT_EQ(got[2].normalized, 0.25f);
  EXPECT_EQ(got[3], (GestureEvent{GestureKind::end, ci, 0, 0}));
  EXPECT_EQ(got[4], (GestureEvent{GestureKind::end, ei, 0, 0}));
}

TEST(QueuedEditContext, ARefusedEventStaysForTheNextDrain) {
  Fixture f;
  const FloatParam& p = (*f.set)[0];
  f.context.begin_gesture(p);
  f.context.set_normalized(p, 0.5f);
  f.context.end_gesture(p);
  int accepted = 0;
  // The callback accepts the first event (1 <= 1) and refuses the second (2 <= 1). The begin is
  // therefore gone, while the refused value must still be at the front for the next drain.
  f.context.drain([&](const GestureEvent&) { return ++accepted <= 1; });  // host list full
  const auto rest = f.drain_all();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].kind, GestureKind::value);
  EXPECT_EQ(rest[1].kind, GestureKind::end);
  // Drained empty: the next change asks for a delivery again.
  f.context.set_normalized(p, 0.0f);
  // The first request came with the begin event. The refused drain added none, and the second
  // comes from this value, which is queued although no gesture is open.
  EXPECT_EQ(f.deliveries, 2);
}

TEST(QueuedEditContext, OverflowKeepsTheOldestEventsAndIsReportedOnce) {
  Fixture f;
  const FloatParam& p = (*f.set)[0];
  for (std::size_t i = 0; i < GestureQueue::kCapacity + 10; ++i)
    f.context.set_normalized(p, (i % 2) ? 1.0f : 0.0f);
  // Reading the overflow mark clears it, which is why the second call returns false with the queue
  // still full.
  EXPECT_TRUE(f.context.take_overflow());
  EXPECT_FALSE(f.context.take_overflow());
  const auto got = f.drain_all();
  ASSERT_EQ(got.size(), GestureQueue::kCapacity);
  EXPECT_EQ(got.front().normalized, 0.0f);
  EXPECT_EQ(got.back().normalized, 1.0f);
}

TEST(GestureQueue, HandsEventsAcrossThreadsInOrder) {
  GestureQueue queue;
  constexpr std::uint32_t kCount = 20000;  // several laps of the ring
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < kCount;) {
      // The index moves on only after a successful push, so a full queue delays an event instead
      // of losing it.
      if (queue.push({GestureKind::value, i, 0, 0}))
        ++i;
      else
        std::this_thread::yield();
    }
  });
  std::uint32_t next = 0;
  // Order is gathered in a flag rather than asserted in the loop: leaving the test early would
  // destroy a joinable thread, which terminates the program, and would leave the producer with
  // nobody emptying the queue.
  bool in_order = true;
  while (next < kCount) {
    if (const auto e = queue.front()) {
      in_order = in_order && e->index == next;
      queue.pop();
      ++next;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace fw
