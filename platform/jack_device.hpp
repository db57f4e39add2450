// The JACK back-end's device: a JACK client named after the plug-in with one
// audio output port per channel ("out_1", "out_2", connected to the
// server's physical playback ports) and one MIDI input port ("midi_in").
// The client library is loaded at run time (libjack.so.0), so the program
// runs where JACK is not installed; a missing library is an error like any
// other. The sample rate and period are the server's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/audio_device.hpp"

namespace korvel::platform {

struct JackConfig {
  std::string client_name = "Korvel";
  std::uint32_t output_channels = 2;
  std::vector<std::string> connect_inputs;  // audio ports of others, for our inputs (none here)
  std::string connect_midi_input;           // another client's MIDI output: connected to midi_in
  std::string connect_midi_output;          // for the MIDI output (none here)
};

// Opens and activates the client (never starting a server), then registers
// and connects its ports, so they take connections as soon as they appear;
// it renders silence until start() hands it a callback. None, with the
// reason, when the library, the server or a port is missing. [main]
std::unique_ptr<AudioDevice> open_jack_device(const JackConfig& config, const WarningSink& warn,
                                              std::string& error);

}  // namespace korvel::platform
