// Renders one voice to a mono 32-bit float WAV file, for developing and
// checking the sound. Run with --help for the options and the fields.
#include <cstdio>
#include <fstream>
#include <vector>

#include "tools/support/command_line.hpp"
#include "tools/support/voice_render.hpp"

int main(int argc, char** argv) {
  using namespace korvel::render;
  const RenderCommand c = read_command_line(argc, argv);
  // Opened before the build, so an unwritable path is reported at once.
  std::ofstream out(c.out, std::ios::binary);
  if (!out) {
    std::fprintf(stderr, "voice-render: cannot write %s\n", c.out.c_str());
    return korvel::tools::kFailure;
  }
  korvel::Voice voice = korvel::voice_prototype(c.job.sample_rate);
  const std::vector<double> samples = render(voice, c.job);
  if (!write_wav(out, samples, c.job.sample_rate)) {
    std::fprintf(stderr, "voice-render: cannot write %s\n", c.out.c_str());
    return korvel::tools::kFailure;
  }
  return korvel::tools::kSuccess;
}
