// The ALSA back-end's device: PCM playback on a thread of its own (32-bit
// float or 16-bit samples, interleaved, at the asked rate and period), and
// MIDI from an ALSA sequencer port named "Korvel" that other programs
// connect to (or that is connected to the chosen MIDI input). A sequencer
// that cannot be opened leaves the device without MIDI, with a warning.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_device.hpp"

namespace korvel::platform {

struct AlsaConfig {
  std::string device = "default";  // PCM name
  std::uint32_t sample_rate = 48000;
  std::uint32_t period = 512;
  std::uint32_t channels = 2;
  std::optional<std::string> midi_input;  // a sequencer port ("client:port" or a listed name)
  std::string port_name = "Korvel";
};

std::unique_ptr<AudioDevice> open_alsa_device(const AlsaConfig& config, const WarningSink& warn,
                                              std::string& error);

// The PCM devices ALSA's configuration names for playback or capture, with
// "default" first. [main]
std::vector<std::string> alsa_pcm_devices(bool playback);
// The sequencer ports that send MIDI (readable) or take it (writable), as
// "client name:port name"; empty without a sequencer. [main]
std::vector<std::string> alsa_midi_ports(bool readable);

}  // namespace korvel::platform
