// Random play the way the plug-in object drives the engine: notes, mode
// changes, all-sound-off, bends (NaN among them), blocks of random length
// (zero-length ones too) and blocks that render nothing (an output of fewer
// than two channels). The output stays finite, and after all notes off and
// a stretch of silence every slot is free and no voice holds a key.
// KORVEL_SOAK_SECONDS sets the fake-voice length (default 4 s of audio).
// test-traits: threads
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string_view>
#include <vector>

#include "tests/support/fake_engine.hpp"

namespace {

using namespace korvel;
using namespace korvel::test;

double soak_seconds(double fallback) {
  const char* text = std::getenv("KORVEL_SOAK_SECONDS");
  if (text == nullptr) return fallback;
  double seconds = 0;
  const std::string_view t(text);
  std::from_chars(t.data(), t.data() + t.size(), seconds);  // a point, in any locale
  return seconds;
}

template <class Engine, class HeldKeys>
void soak(Engine& e, double seconds, std::uint32_t seed, HeldKeys held_keys) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto params = SynthParams::make_default();
  std::vector<float> left(2048), right(2048);
  const double rate = e.sample_rate();
  double t = 0;
  while (t < seconds) {
    if (pick(0, 60) == 0) (*params)[kParamMode].set_plain(static_cast<float>(pick(0, 6)));
    e.apply_settings(engine_settings_from_params(*params));
    const std::size_t length = pick(0, 8) == 0 ? 0 : static_cast<std::size_t>(pick(1, 2048));
    const bool renders = pick(0, 12) != 0;  // else an output of fewer than two channels
    std::size_t pos = 0;
    while (true) {
      const std::size_t next = length == 0 ? 0 : std::min<std::size_t>(length, pos + pick(0, 700));
      if (renders && next > pos) {
        std::span<float> l(left.data() + pos, next - pos), r(right.data() + pos, next - pos);
        e.render_block({}, l, r);
        for (std::size_t i = pos; i < next; ++i)
          ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i]));
      }
      pos = next;
      const int what = pick(0, 99);
      if (what < 70) {
        e.handle_event(note_event(static_cast<std::uint8_t>(pick(36, 84)), pick(0, 1) == 1));
      } else if (what < 80) {
        const float bends[] = {-1,
                               0,
                               0.3f,
                               1,
                               std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity()};
        e.handle_event(value_event(EngineEventKind::pitch_bend, bends[pick(0, 5)]));
      } else if (what < 84) {
        e.handle_event(value_event(EngineEventKind::mod_wheel, pick(0, 10) / 10.0f));
      } else if (what < 86) {
        e.handle_event(plain_event(EngineEventKind::all_sound_off));
      } else if (what < 88) {
        e.handle_event(plain_event(EngineEventKind::all_notes_off));
      } else if (what < 89) {
        e.handle_event(plain_event(EngineEventKind::reset_controllers));
      }
      if (pos >= length) break;
    }
    e.peak_level(length);
    t += static_cast<double>(length) / rate;
  }
  e.handle_event(plain_event(EngineEventKind::all_notes_off));
  for (int b = 0; b < 100; ++b) {
    e.render_block({}, std::span<float>(left.data(), 480), std::span<float>(right.data(), 480));
    e.peak_level(480);
  }
  for (std::size_t i = 0; i < e.slots().size(); ++i) {
    EXPECT_FALSE(e.slots()[i].active) << "slot " << i;
    auto v = e.slots()[i].voice->lock();
    EXPECT_EQ(held_keys(*v->voice), 0u) << "slot " << i;
  }
}

TEST(EngineSoak, FakeVoices) {
  auto e = make_fake_engine(0);
  soak(*e, soak_seconds(4), 20251216, [](const FakeVoice& v) { return std::size_t(v.held_count); });
}

TEST(EngineSoak, CircuitVoices) {
  auto e = std::make_unique<VoiceEngine>();
  auto params = SynthParams::make_default();
  e->apply_settings(engine_settings_from_params(*params));
  e->prepare_voices(48000, kEngineSeed);
  soak(*e, 0.5, 7, [](const Voice& v) { return v.keys.held_count; });
}

}  // namespace
