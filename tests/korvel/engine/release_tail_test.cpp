// Release tails through the plug-in object with the circuit voices, offline:
// the output does not depend on how the host cuts its blocks (one sample,
// seven, 128, 4096), down to the sample where a released voice stops and
// its slot is freed; a one-sample block on a zero crossing of a tail no
// longer cuts it short.
// test-traits: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/instance.hpp"
#include "korvel/engine/synth_plugin.hpp"
#include "korvel/identity.hpp"
#include "korvel/params.hpp"
#include "tests/support/sanitized.hpp"
#include "tools/support/voice_render.hpp"

namespace korvel {
namespace {

constexpr double kRate = 48000;

struct Score {
  const char* what;
  std::vector<int> keys;                // pressed at sample 0
  std::vector<std::uint32_t> releases;  // each key's release, in samples
};

struct Render {
  std::vector<float> left, right;
  bool slots_free = false;  // no slot active at the end
};

// `score` in POLY with the default sound, `total` samples in host blocks of
// `block` frames, each event at its own sample.
Render render(const Score& score, std::uint32_t block, std::uint32_t total) {
  static const fw::PluginDefinition definition{
      plugin_info(), [] { return std::unique_ptr<fw::Plugin>(new SynthPlugin()); }};
  fw::PluginInstance instance(definition);
  const auto mode = instance.params().index_of_id("mode");
  EXPECT_TRUE(mode && instance.params().set_plain(*mode, 0.0));
  fw::BufferConfig config;
  config.sample_rate = static_cast<float>(kRate);
  config.max_block_size = block;
  config.mode = fw::ProcessMode::offline;
  EXPECT_TRUE(instance.activate(config));
  instance.set_process_mode(fw::ProcessMode::offline);
  instance.request_reset();

  struct Event {
    std::uint32_t at;
    std::uint8_t status, key;
  };
  std::vector<Event> events;
  for (std::size_t k = 0; k < score.keys.size(); ++k) {
    events.push_back({0, 0x90, static_cast<std::uint8_t>(score.keys[k])});
    events.push_back({score.releases[k], 0x80, static_cast<std::uint8_t>(score.keys[k])});
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });

  Render out;
  std::vector<float> left(block), right(block);
  float* channels[] = {left.data(), right.data()};
  fw::Transport transport;
  std::size_t next = 0;
  for (std::uint32_t at = 0; at < total; at += block) {
    const std::uint32_t n = std::min(block, total - at);
    {
      fw::PluginInstance::Block b(instance, channels, 2, n, transport);
      for (; next < events.size() && events[next].at < at + n; ++next) {
        const std::uint8_t data[3] = {events[next].status, events[next].key, 100};
        b.add(*fw::decode_midi1(events[next].at - at, data));
      }
      b.finish();
    }
    out.left.insert(out.left.end(), left.begin(), left.begin() + n);
    out.right.insert(out.right.end(), right.begin(), right.begin() + n);
  }
  out.slots_free = instance.with_plugin_locked([](fw::Plugin& p) {
    const auto& engine = static_cast<SynthPlugin&>(p).engine();
    return std::none_of(engine.slots().begin(), engine.slots().end(),
                        [](const auto& s) { return s.active; });
  });
  return out;
}

// KORVEL_RECORDINGS=<folder> keeps a render's left channel there.
void keep(const std::string& name, const std::vector<float>& x) {
  if (const char* dir = std::getenv("KORVEL_RECORDINGS")) {
    const std::vector<double> samples(x.begin(), x.end());
    EXPECT_TRUE(render::write_wav(std::string(dir) + "/" + name, samples, kRate));
  }
}

// The largest |sample| of x in [from, to).
double peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double p = 0;
  for (std::size_t i = from; i < std::min(to, x.size()); ++i)
    p = std::max(p, std::fabs(double{x[i]}));
  return p;
}

TEST(ReleaseTail, TheSameWhateverTheHostsBlocks) {
  const std::uint32_t total = static_cast<std::uint32_t>(4.5 * kRate);
  const Score scores[] = {
      {"note 48", {48}, {72000}},
      {"chord", {48, 55, 60, 63}, {72000, 72013, 72031, 96007}},
  };
  for (const Score& score : scores) {
    // Under the thread sanitizer, the chord alone (it has the single note's
    // tail in it, beside the later releases).
    if (test::kThreadSanitized && score.keys.size() == 1) continue;
    const Render reference = render(score, 4096, total);
    const double held = peak(reference.left, 24000, 72000);
    ASSERT_GT(held, 0.01) << score.what;
    // A tail ends in silence, not cut: the last 10 ms that sound are more
    // than 100 dB under the held note, and every slot is free at the end.
    auto check_tail = [&](const Render& r, std::uint32_t block) {
      std::size_t last = r.left.size();
      while (last > 0 && r.left[last - 1] == 0.0f && r.right[last - 1] == 0.0f) --last;
      ASSERT_LT(last, r.left.size() - 4800) << score.what << ": still sounding at the end";
      ASSERT_GT(last, 72000u + 480) << score.what;
      EXPECT_LT(std::max(peak(r.left, last - 480, last), peak(r.right, last - 480, last)),
                held * 1e-5)
          << score.what << " in blocks of " << block << " stops at " << last / kRate << " s";
      EXPECT_TRUE(r.slots_free) << score.what << ", blocks of " << block;
    };
    check_tail(reference, 4096);
    // Under the sanitizers, the one-sample blocks alone beside the long ones.
    const std::vector<std::uint32_t> blocks =
        test::kSanitized ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{1, 7, 128};
    for (const std::uint32_t block : blocks) {
      const Render r = render(score, block, total);
      if (block == 1 && score.keys.size() == 1) keep("release_tail_one_sample.wav", r.left);
      check_tail(r, block);
      std::size_t first_difference = 0;
      while (first_difference < total &&
             r.left[first_difference] == reference.left[first_difference] &&
             r.right[first_difference] == reference.right[first_difference])
        ++first_difference;
      EXPECT_EQ(first_difference, total)
          << score.what << " in blocks of " << block << " differs from 4096-sample blocks at "
          << first_difference / kRate << " s";
    }
  }
}

}  // namespace
}  // namespace korvel
