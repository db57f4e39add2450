#include "korvel/engine/voice_engine.hpp"

#include "korvel/engine/voice_engine_events_impl.hpp"
#include "korvel/engine/voice_engine_render_impl.hpp"
#include "korvel/engine/voice_engine_voices_impl.hpp"

namespace korvel {

std::unique_ptr<Voice> build_engine_voice(std::type_identity<Voice>, double rate_hz) {
  return std::make_unique<Voice>(voice_prototype(rate_hz));
}

template class BasicVoiceEngine<Voice>;

}  // namespace korvel
