// An offline render (no deadline) of a fixed script of notes, bends, voice
// mode changes and an all-sound-off, with the circuit voices, gives the same
// bytes whether 0, 1, 2 or 4 workers render beside the audio thread.
// test-traits: threads
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "korvel/engine/voice_engine.hpp"
#include "platform/fpu.hpp"

namespace {

using namespace korvel;
using namespace std::chrono_literals;

std::uint32_t sixteen_processors() noexcept {
  return 16;
}

// With flush-to-zero and denormals-are-zero on, as hosts run process: the
// workers must take the same bits for the output to match.
std::vector<float> render_script(std::uint32_t workers) {
  const std::uint32_t saved_bits = platform::denormal_bits();
  platform::set_denormal_bits(platform::kDenormalBits);
  ThreadBudget budget(&sixteen_processors);
  EngineEnvironment env;
  env.budget = &budget;
  auto params = SynthParams::make_default();
  (*params)[kParamMode].set_plain(0);
  VoiceEngine e(env);
  e.apply_settings(engine_settings_from_params(*params));
  e.prepare_voices(48000, 0x4B6F7276656C);
  EXPECT_EQ(e.prepare(workers, 2667us), workers);
  std::vector<float> out, left(256), right(256);
  auto blocks = [&](int count) {
    for (int b = 0; b < count; ++b) {
      e.apply_settings(engine_settings_from_params(*params));
      e.set_deadline(std::nullopt);
      e.take_prepared_pool();
      e.render_block({}, left, right);
      e.peak_level(256);
      out.insert(out.end(), left.begin(), left.end());
      out.insert(out.end(), right.begin(), right.end());
    }
  };
  auto notes = [&](std::initializer_list<int> keys, bool on) {
    for (int k : keys) e.handle_event(note_event(static_cast<std::uint8_t>(k), on));
  };
  notes({48, 52, 55, 60}, true);
  blocks(30);
  e.handle_event(value_event(EngineEventKind::pitch_bend, 0.5f));
  blocks(15);
  (*params)[kParamMode].set_plain(1);  // SUPERSAW: eight voices
  notes({62, 65, 69, 72, 74, 77, 79, 81}, true);
  blocks(30);
  notes({62, 69}, false);
  blocks(10);
  e.handle_event(plain_event(EngineEventKind::all_sound_off));
  blocks(10);
  notes({50, 57, 64}, true);
  e.handle_event(value_event(EngineEventKind::pitch_bend, -1.0f));
  blocks(20);
  (*params)[kParamMode].set_plain(0);
  notes({45, 52}, true);
  blocks(20);
  platform::set_denormal_bits(saved_bits);
  return out;
}

TEST(PoolDeterminism, OutputIsTheSameWithAnyWorkerCount) {
  const std::vector<float> reference = render_script(0);
  float peak = 0;
  for (float x : reference) peak = std::max(peak, std::fabs(x));
  ASSERT_GT(peak, 0.01f);
  for (std::uint32_t workers : {1u, 2u, 4u}) {
    const std::vector<float> out = render_script(workers);
    ASSERT_EQ(out.size(), reference.size());
    EXPECT_EQ(std::memcmp(out.data(), reference.data(), out.size() * sizeof(float)), 0)
        << workers << " workers";
  }
}

}  // namespace
