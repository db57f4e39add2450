// Rendering one voice offline: settings by field name, key presses at given
// times, a mono 32-bit float WAV writer and the voice-render command line.
// Shared by the voice-render tool, the voice tests and the voice benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel-core/voice/voice.hpp"

namespace korvel::render {

// One key held from `on` to `off` (seconds from the start).
struct KeyPress {
  std::uint32_t note;
  double on;
  double off;
};

struct RenderJob {
  double sample_rate = 48000;  // Hz
  double seconds = 1;
  VoiceSettings settings = prototype_voice_settings();
  std::vector<KeyPress> keys;
};

// Every VoiceSettings field name, in the record's order (oscillator fields as
// "osc1.waveform", ...).
std::vector<std::string> settings_field_names();

// Sets a field by name; pots take a number from 0 to 1 (the bend and the
// master tune -1 to 1), codes and switches a whole number in their range
// (waveforms 0..6, ranges 0..5, switches 0 or 1, quality 0..2). An error
// text, or none on success.
std::optional<std::string> set_settings_field(VoiceSettings& settings, std::string_view name,
                                              double value);

// Samples in the job's length at its rate.
std::size_t sample_count(const RenderJob& job);

// Gives the voice the job's settings and renders into `out` (one voice
// sample each, from a default VoiceInput), pressing and releasing the keys
// at the samples nearest their times. Allocates nothing. [audio]
void render_into(Voice& voice, const RenderJob& job, std::span<double> out);

// The same into a new buffer of sample_count(job) samples.
std::vector<double> render(Voice& voice, const RenderJob& job);

// Writes a mono IEEE float WAV file; false when it cannot be written.
bool write_wav(const std::string& path, std::span<const double> samples, double sample_rate);
bool write_wav(std::ostream& out, std::span<const double> samples, double sample_rate);
// The same for `channels` channels, their samples interleaved frame by frame.
bool write_wav(std::ostream& out, std::span<const double> interleaved, std::uint16_t channels,
               double sample_rate);

// What the command line takes: voices run at 8000 Hz or more (the engine
// resamples lower host rates), and the build time grows with the rate.
inline constexpr double kMinRenderRate = 8000;    // Hz
inline constexpr double kMaxRenderRate = 768000;  // Hz
inline constexpr double kMaxRenderSeconds = 600;

// What the tool's command line asks for.
struct RenderCommand {
  RenderJob job;
  std::string out;
};

// Reads the tool's arguments through the tools' shared reader: --rate HZ
// --seconds S --quality 0|1|2 [--set FIELD=VALUE]... [--key NOTE@ON:OFF]...
// --out FILE. --help prints usage_text() and exits 0; a refused argument is
// named in one line and exits with tools::kUsageError, before any work.
RenderCommand read_command_line(int argc, char** argv);

// The usage text with the list of fields.
std::string usage_text();

}  // namespace korvel::render
