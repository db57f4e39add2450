// A device that plays nowhere: a thread of its own calls the callback at the
// pace of real time (one period per period's duration) and discards the
// output; no MIDI arrives.
#pragma once

#include <memory>

#include "platform/audio_device.hpp"

namespace korvel::platform {

std::unique_ptr<AudioDevice> open_dummy_device(double sample_rate, std::uint32_t period,
                                               std::uint32_t channels);

}  // namespace korvel::platform
