/*
 * Instantiates the engine, pool, pool control and helper templates for Voice, so code that
 * includes only voice_engine.hpp, where the engine is declared extern, links to this copy.
 */
#include "korvel/engine/voice_engine.hpp"

#include "korvel/engine/voice_engine_impl.hpp"

namespace korvel {

std::unique_ptr<Voice> build_engine_voice(std::type_identity<Voice>, double rate_hz) {
  return std::make_unique<Voice>(voice_prototype(rate_hz));
}

template class BasicVoiceEngine<Voice>;
template class VoicePool<Voice>;
template class PoolControl<Voice>;
template class HelperThread<Voice>;
template bool take_prepared_pool(PoolControl<Voice>&, bool, std::uint64_t,
                                 std::unique_ptr<VoicePool<Voice>>&, PoolRequest&) noexcept;

}  // namespace korvel
