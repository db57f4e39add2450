// Renders one voice to a mono 32-bit float WAV file, for developing and
// checking the sound. Run with --help for the options and the fields.
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "tools/support/command_line.hpp"
#include "tools/support/voice_render.hpp"

int main(int argc, char** argv) {
  using namespace korvel::render;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const ParsedCommandLine parsed = parse_command_line(args);
  if (!parsed.options) {
    std::fprintf(stderr, "voice-render: %s (--help lists the options)\n", parsed.error.c_str());
    return korvel::tools::kUsageError;
  }
  const CommandLine& c = *parsed.options;
  if (c.help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  // Opened before the build, so an unwritable path is reported at once.
  std::ofstream out(c.out, std::ios::binary);
  if (!out) {
    std::fprintf(stderr, "voice-render: cannot write %s\n", c.out.c_str());
    return 1;
  }
  korvel::Voice voice = korvel::voice_prototype(c.job.sample_rate);
  const std::vector<double> samples = render(voice, c.job);
  if (!write_wav(out, samples, c.job.sample_rate)) {
    std::fprintf(stderr, "voice-render: cannot write %s\n", c.out.c_str());
    return 1;
  }
  return 0;
}
