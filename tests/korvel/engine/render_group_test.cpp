// The chunk render of circuit voices in a group (render_voice_group): every
// voice gets the samples render_voice_chunk gives it alone, while voices
// join at a chunk's start, leave part way through it (done after their quiet
// span) and the group is begun anew for the voices left.
// test-traits: threads
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "korvel-core/voice/voice.hpp"
#include "korvel/engine/render_chunk.hpp"

namespace {

using namespace korvel;

constexpr double kRate = 48000;
constexpr std::size_t kVoices = 4;

// Voices 0, 2 and 3 hold keys; voice 1 is released and silent, kLeaveAfter
// samples short of its quiet span.
constexpr std::uint32_t kLeaveAfter = 40;

std::vector<EngineVoice<Voice>> set_up() {
  std::vector<EngineVoice<Voice>> voices;
  for (std::size_t i = 0; i < kVoices; ++i) {
    voices.push_back(EngineVoice<Voice>{.envelope = VoiceEnvelope(),
                                        .voice = std::make_unique<Voice>(voice_prototype(kRate)),
                                        .character = VoiceCharacter(7, i, 3, 6)});
    EngineVoice<Voice>& ev = voices.back();
    ev.voice->settings.quality = Quality::Economy;
    ev.gate = i != 1;
    ev.key = static_cast<std::uint8_t>(48 + 7 * i);
    if (i == 1) ev.quiet = kQuietSpan - kLeaveAfter;
  }
  return voices;
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Without drift, and with it: the drift drawn for a whole chunk, its
// character put back for the voice that leaves part way through.
TEST(RenderVoiceGroup, VoicesLeavingPartWayThroughAChunkKeepTheirSamples) {
  constexpr double kDepth = 0.9;
  const VoiceRenderParams drifting{
      .filter_drift = 0.4, .pitch_drift = kDepth, .drift_depth = kDepth};
  for (const VoiceRenderParams& params : {VoiceRenderParams{}, drifting}) {
    std::vector<EngineVoice<Voice>> grouped = set_up(), alone = set_up();
    std::array<EngineVoice<Voice>*, kVoices> group;
    for (std::size_t i = 0; i < kVoices; ++i) group[i] = &grouped[i];
    std::size_t samples = 0;
    // Chunks of several lengths; voice 1 leaves in the first.
    for (const std::size_t n : {std::size_t{100}, kChunkMax, std::size_t{77}, kChunkMax}) {
      render_voice_group<Voice>(group, n, nullptr, kRate, params);
      for (std::size_t i = 0; i < kVoices; ++i) {
        render_voice_chunk(alone[i], n, nullptr, kRate, params);
        for (std::size_t s = 0; s < n; ++s) {
          ASSERT_TRUE(same_bits(grouped[i].out_left[s], alone[i].out_left[s]) &&
                      same_bits(grouped[i].out_right[s], alone[i].out_right[s]))
              << "voice " << i << " at sample " << s << " of a chunk of " << n;
        }
        EXPECT_TRUE(same_bits(grouped[i].peak, alone[i].peak)) << "voice " << i;
      }
      samples += n;
    }
    // Voice 1 did leave: it is done, and the others sound.
    EXPECT_GE(grouped[1].quiet, kQuietSpan);
    for (const std::size_t i : {0, 2, 3}) EXPECT_GT(grouped[i].peak, 0.0) << "voice " << i;
    // Each character stands where a tick per sample sounded leaves it.
    for (std::size_t i = 0; i < kVoices; ++i) {
      VoiceCharacter reference(7, i, 3, 6);
      const std::size_t ticks = params.drift_depth > 0 ? (i == 1 ? kLeaveAfter : samples) : 0;
      for (std::size_t t = 0; t < ticks; ++t) reference.drift_tick(kDepth, kRate);
      for (const EngineVoice<Voice>* ev : {&grouped[i], &alone[i]}) {
        EXPECT_EQ(ev->character.rng, reference.rng) << "voice " << i;
        EXPECT_EQ(ev->character.countdown, reference.countdown) << "voice " << i;
        EXPECT_EQ(ev->character.jitter, reference.jitter) << "voice " << i;
        EXPECT_EQ(ev->character.slow, reference.slow) << "voice " << i;
      }
    }
  }
}

}  // namespace
