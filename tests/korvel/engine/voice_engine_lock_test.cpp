// The audio thread never waits: with slot 0's voice held by another thread,
// render_block returns with that voice skipped and its events queued, and
// the next render after the lock is free delivers them in order.
// test-traits: threads
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/fake_engine.hpp"

namespace {

using namespace korvel;
using namespace korvel::test;

// Holds a slot's voice lock on another thread while it lives.
class VoiceHolder {
 public:
  VoiceHolder(FakeEngine& e, std::size_t slot)
      : thread_([this, &e, slot] {
          auto v = e.slots()[slot].voice->lock();
          stage_ = 1;
          while (stage_ != 2) std::this_thread::yield();
        }) {
    while (stage_ != 1) std::this_thread::yield();
  }
  ~VoiceHolder() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    stage_ = 2;
    thread_.join();
  }

 private:
  std::atomic<int> stage_{0};
  std::thread thread_;
};

TEST(EngineLocks, ABusySlotZeroIsSkippedAndItsEventsQueued) {
  auto e = make_fake_engine(6);  // mono: slot 0 only
  e->handle_event(note_event(60, true));
  VoiceHolder holder(*e, 0);
  e->handle_event(note_event(62, true));
  e->handle_event(note_event(60, false));
  const Stereo out = render(*e, 512);  // returns although slot 0 is held
  for (float x : out.left) EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(e->slots()[0].pending.queued(), 2u);
  holder.release();
  const Stereo after = render(*e, 64);
  EXPECT_GT(after.left[63], 0.0f);
  auto v = voice_of(*e, 0);
  ASSERT_EQ(v->voice->log_count, 3u);
  EXPECT_EQ(v->voice->log[1].note, 62u);
  EXPECT_TRUE(v->voice->log[1].on);
  EXPECT_EQ(v->voice->log[2].note, 60u);
  EXPECT_FALSE(v->voice->log[2].on);
}

TEST(EngineLocks, ABusyPolyVoiceIsLeftOutAndKeepsItsSlot) {
  auto e = make_fake_engine(0);
  e->handle_event(note_event(60, true));
  e->handle_event(note_event(64, true));
  render(*e, 64);
  e->handle_event(note_event(60, false));
  VoiceHolder holder(*e, 0);
  const Stereo out = render(*e, 256);
  EXPECT_FLOAT_EQ(out.left[100], static_cast<float>(FakeVoice::kHeldLevel));  // slot 1 only
  e->peak_level(256);
  EXPECT_TRUE(e->slots()[0].active);
}

}  // namespace
