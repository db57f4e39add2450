// The standalone host's command line: its options with their defaults, the
// parser and the help text. The parser never ends the process itself: it
// answers with the configuration to run or with the text to print and the
// exit status (0 for --help and --version, 2 for a usage error).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fw::standalone {

enum class Backend : std::uint8_t { automatic, jack, alsa, dummy };

// "auto", "jack", "alsa", "dummy"; none for any other text. [any]
std::optional<Backend> backend_from_name(std::string_view name);
std::string_view backend_name(Backend backend);

// Bounds of the numeric options.
inline constexpr double kMinDpiScale = 0.25, kMaxDpiScale = 8.0;  // as the editor's scale factor
inline constexpr double kMinTempo = 1.0, kMaxTempo = 999.0;       // beats per minute
inline constexpr std::uint32_t kMinSampleRate = 1000, kMaxSampleRate = 384000;  // Hz
inline constexpr std::uint32_t kMinPeriod = 16, kMaxPeriod = 16384;             // frames
inline constexpr std::uint32_t kMaxTimesigNum = 64, kMaxTimesigDenom = 64;

struct Options {
  Backend backend = Backend::automatic;
  std::optional<std::string> audio_layout;  // absent: the plug-in's first layout
  std::uint32_t sample_rate = 48000;        // Hz; ignored with JACK
  std::uint32_t period_size = 512;          // frames; ignored with JACK
  std::optional<std::string> input_device;  // absent: no input connected
  std::optional<std::string> output_device;
  std::optional<std::string> midi_input;
  std::optional<std::string> midi_output;
  std::optional<std::string> connect_jack_inputs;  // comma-separated, in order
  std::optional<std::string> connect_jack_midi_input;
  std::optional<std::string> connect_jack_midi_output;
  double dpi_scale = 1.0;
  double tempo = 120.0;  // beats per minute
  std::uint32_t timesig_num = 4;
  std::uint32_t timesig_denom = 4;
};

// What the program shows as its name, author and version in the help text.
struct ProgramInfo {
  std::string_view name;     // "Korvel"
  std::string_view author;   // "VELLANOR"
  std::string_view version;  // "0.2.2"
  std::string_view command;  // the program's file name, for the usage line
};

struct ParseResult {
  std::optional<Options> options;  // the configuration to run, or none:
  int exit_status = 0;             // then exit with this status
  std::string out;                 // text for standard output (help, version)
  std::string err;                 // text for standard error (usage errors)
};

// Parses the arguments after the program path. `default_backend` is the
// back-end when no --backend / -b option is given. Long options take their
// value as "--name=value" or as the next argument; short ones as "-bvalue",
// "-b=value" or the next argument. An option given twice is a usage error.
// [main]
ParseResult parse_options(std::span<const std::string> args, const ProgramInfo& program,
                          Backend default_backend);

std::string help_text(const ProgramInfo& program, Backend default_backend);

}  // namespace fw::standalone
