#include "korvel/engine/voice_engine.hpp"

#include "korvel/engine/voice_engine_events_impl.hpp"
#include "korvel/engine/voice_engine_render_impl.hpp"
#include "korvel/engine/voice_engine_voices_impl.hpp"

namespace korvel {

std::unique_ptr<Voice> build_engine_voice(std::type_identity<Voice>, double rate_hz) {
  return std::make_unique<Voice>(voice_prototype(rate_hz));
}

void reset_envelope_to_idle(VoiceEnvelope& e) noexcept {
  e.gate = false;
  e.started = false;
  e.releasing = false;
  e.ad_decaying = false;
  e.phase = 0;
  e.last_value = 0;
  e.ad_level = 0;
  e.crossfade_progress = 1;
}

template class BasicVoiceEngine<Voice>;

}  // namespace korvel
