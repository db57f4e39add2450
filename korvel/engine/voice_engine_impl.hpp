// Every template definition of the engine, the pool, the pool control and
// the helper, for the one file that instantiates them per voice type:
// voice_engine.cpp for the circuit voice, and tests for their own voices.
#pragma once

#include "korvel/engine/helper_impl.hpp"
#include "korvel/engine/pool_control_impl.hpp"
#include "korvel/engine/pool_impl.hpp"
#include "korvel/engine/voice_engine_events_impl.hpp"
#include "korvel/engine/voice_engine_render_impl.hpp"
#include "korvel/engine/voice_engine_voices_impl.hpp"
