// The voice engine over the fake voice, with the helpers the engine tests
// share: settings for a voice mode, rendering a block, and reaching a slot's
// voice.
#pragma once

#include <memory>
#include <vector>

#include "korvel/engine/voice_engine.hpp"
#include "korvel/engine/voice_engine_events_impl.hpp"
#include "korvel/engine/voice_engine_render_impl.hpp"
#include "korvel/engine/voice_engine_voices_impl.hpp"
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

// The slot's voice, locked for the caller.
template <class Engine>
auto voice_of(Engine& engine, std::size_t slot) {
  return engine.slots()[slot].voice->lock();
}

}  // namespace korvel::test
