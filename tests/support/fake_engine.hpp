// The voice engine over the fake voice, with the helpers the engine tests
// share: settings for a voice mode, rendering a block, and reaching a slot's
// voice.
#pragma once

#include <memory>
#include <vector>

#include "korvel/engine/voice_engine.hpp"
#include "korvel/engine/voice_engine_impl.hpp"
#include "korvel/params.hpp"
#include "tests/support/fake_voice.hpp"

namespace korvel::test {

using FakeEngine = BasicVoiceEngine<FakeVoice>;

inline constexpr std::uint64_t kEngineSeed = 0x4B6F7276656C;

// The engine settings of the default parameters with `mode` set.
inline EngineSettings settings_for_mode(float mode) {
  auto params = SynthParams::make_default();
  (*params)[kParamMode].set_plain(mode);
  return engine_settings_from_params(*params);
}

// An engine prepared at `rate` with the settings of `mode`.
inline std::unique_ptr<FakeEngine> make_fake_engine(float mode, double rate = 48000,
                                                    EngineEnvironment env = {}) {
  auto engine = std::make_unique<FakeEngine>(env);
  engine->apply_settings(settings_for_mode(mode));
  engine->prepare_voices(rate, kEngineSeed);
  return engine;
}

struct Stereo {
  std::vector<float> left, right;
};

// Renders n samples (no input) and returns them.
template <class Engine>
Stereo render(Engine& engine, std::size_t n) {
  Stereo out{std::vector<float>(n), std::vector<float>(n)};
  engine.render_block({}, out.left, out.right);
  return out;
}

// A processor count that gives the budget its full four workers, so tests
// run the pool whatever the machine.
inline std::uint32_t sixteen_processors() noexcept {
  return 16;
}

// Eight fake voices behind their locks, as the engine lists them for a pool:
// each holds a key, so it renders every sample it is given (a released
// voice would stop once it had been quiet for kQuietSpan samples).
inline std::vector<SharedEngineVoice<FakeVoice>> fake_voices() {
  std::vector<SharedEngineVoice<FakeVoice>> voices;
  for (std::size_t i = 0; i < kSlotCount; ++i)
    voices.push_back(std::make_shared<LockedEngineVoice<FakeVoice>>(
        EngineVoice<FakeVoice>{.envelope = VoiceEnvelope(),
                               .voice = std::make_unique<FakeVoice>(48000),
                               .character = VoiceCharacter(1, i, 3, 6),
                               .gate = true,
                               .key = static_cast<std::uint8_t>(60 + i)}));
  return voices;
}

// The slot's voice, locked for the caller.
template <class Engine>
auto voice_of(Engine& engine, std::size_t slot) {
  return engine.slots()[slot].voice->lock();
}

}  // namespace korvel::test
