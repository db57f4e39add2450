// Draws a mono float WAV file (as voice-render writes it) as a PNG picture:
// the waveform in a strip on top and a sonogram below it, for looking at
// attacks, clicks and aliasing. Run with --help for the options.
//
// Picture: time runs left to right over the chosen span; the sonogram's
// frequency axis is linear from 0 Hz at the bottom to --max-hz at the top,
// with faint lines every 1 kHz and brighter ones every 5 kHz; faint vertical
// lines every 10 ms. Colour is the level of each component in dBFS (a
// full-scale sine is 0 dBFS) from --floor (black) through blue, red and
// yellow to 0 dBFS (white). The waveform strip spans -R..R (--range, 1 by
// default) with lines at 0 and +-R/10.
#include <png.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/json/outcome.hpp"
#include "korvel/sounds/files.hpp"
#include "tools/support/audition.hpp"
#include "tools/support/command_line.hpp"

namespace {

struct Options {
  std::string in, out;
  double from = 0;             // s
  double to = -1;              // s; below 0: the end of the file
  double max_hz = 20000;       // top of the frequency axis
  double floor_db = -120;      // black
  double range = 1;            // the waveform strip's top
  std::size_t window = 256;    // samples of the analysis window (a power of two)
  std::uint32_t width = 1000;  // px
  std::uint32_t height = 500;  // px of the sonogram
};

constexpr std::uint32_t kStrip = 120;  // px of the waveform strip
constexpr std::size_t kPadding = 8;    // FFT length over the window length

const char* const kUsage =
    "usage: sonogram IN.wav OUT.png [--from S] [--to S] [--max-hz HZ] [--floor DB]\n"
    "                   [--window N] [--width PX] [--height PX] [--range R]\n"
    "Draws a mono 32-bit float WAV file as a waveform strip above a sonogram\n"
    "(linear frequency, colour from --floor dBFS, black, to 0 dBFS, white).\n"
    "  --from, --to  the span in seconds (default the whole file)\n"
    "  --max-hz      top of the frequency axis (default 20000)\n"
    "  --floor       the level drawn black, dBFS (default -120)\n"
    "  --window      analysis window in samples, a power of two (default 256)\n"
    "  --range       the waveform strip spans -R..R (default 1)\n";

struct Wav {
  std::vector<double> samples;
  double rate = 0;
};

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Longest WAV file read, in bytes (over 20 minutes of 48 kHz mono).
constexpr std::uintmax_t kWavFileMaxBytes = 256 << 20;
constexpr std::string_view kWavFileTooLarge = "WAV file is larger than 256 MiB";
constexpr std::string_view kNotFloatMonoWav = "Not a mono 32-bit float WAV file";

// The file's samples, or why it was not read: the bounded reader's reason
// (not a regular file, too large, an error of the system) or the format's.
fw::Outcome<Wav> read_wav(const std::string& path) {
  using Result = fw::Outcome<Wav>;
  const auto bytes = korvel::read_file_bytes(path, kWavFileMaxBytes, kWavFileTooLarge);
  if (!bytes) return Result::failure(bytes.error());
  const std::string_view b(bytes.value());
  const auto* d = reinterpret_cast<const unsigned char*>(b.data());
  if (b.size() < 12 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WAVE", 4) != 0) {
    return Result::failure(std::string(kNotFloatMonoWav));
  }
  Wav w;
  bool float_mono = false;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = le32(d + at + 4);
    const unsigned char* body = d + at + 8;
    if (size > b.size() - at - 8) return Result::failure(std::string(kNotFloatMonoWav));
    if (std::memcmp(d + at, "fmt ", 4) == 0 && size >= 16) {
      const unsigned format = body[0] | (body[1] << 8);
      const unsigned channels = body[2] | (body[3] << 8);
      const unsigned bits = body[14] | (body[15] << 8);
      w.rate = le32(body + 4);
      float_mono = format == 3 && channels == 1 && bits == 32;
    } else if (std::memcmp(d + at, "data", 4) == 0) {
      if (!float_mono || !(w.rate > 0)) return Result::failure(std::string(kNotFloatMonoWav));
      for (std::uint32_t i = 0; i + 4 <= size; i += 4) {
        float v;
        const std::uint32_t bits = le32(body + i);
        std::memcpy(&v, &bits, 4);
        w.samples.push_back(v);
      }
      return w;
    }
    at += 8 + size + (size & 1);
  }
  return Result::failure(std::string(kNotFloatMonoWav));
}

struct Rgb {
  std::uint8_t r, g, b;
};

// 0..1 to black, blue, red, yellow, white.
Rgb palette(double v) {
  static const double stops[5][3] = {
      {0, 0, 0}, {0, 0, 160}, {200, 0, 40}, {255, 210, 0}, {255, 255, 255}};
  v = std::clamp(v, 0.0, 1.0) * 4;
  const int i = std::min(static_cast<int>(v), 3);
  const double f = v - i;
  auto mix = [&](int c) {
    return static_cast<std::uint8_t>(
        std::lround(stops[i][c] + (stops[i + 1][c] - stops[i][c]) * f));
  };
  return {mix(0), mix(1), mix(2)};
}

Rgb lighten(Rgb c, double amount) {
  auto up = [amount](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::lround(v + (255 - v) * amount));
  };
  return {up(c.r), up(c.g), up(c.b)};
}

bool write_png(const std::string& path, std::uint32_t w, std::uint32_t h,
               const std::vector<Rgb>& pixels) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < h; ++y) {
    png_write_row(png, reinterpret_cast<png_const_bytep>(pixels.data() + std::size_t{y} * w));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

Options parse(int argc, char** argv) {
  const korvel::tools::CommandLine line("sonogram", kUsage);
  Options o;
  std::vector<std::string> plain;
  auto number = [&](const char* name, double& field) {
    return korvel::tools::Option{
        name, true, [&line, &field, name](std::string_view v) { field = line.number(name, v); }};
  };
  auto whole = [&](const char* name, auto& field, long min, long max) {
    return korvel::tools::Option{name, true, [&line, &field, name, min, max](std::string_view v) {
                                   field = static_cast<std::remove_reference_t<decltype(field)>>(
                                       line.whole(name, v, min, max));
                                 }};
  };
  line.read(argc, argv,
            {number("--from", o.from), number("--to", o.to), number("--max-hz", o.max_hz),
             number("--floor", o.floor_db), whole("--window", o.window, 16, 1 << 20),
             whole("--width", o.width, 16, 8000), whole("--height", o.height, 16, 8000),
             number("--range", o.range)},
            &plain);
  if (plain.size() != 2) line.fail("takes IN.wav and OUT.png (--help for the options)");
  if ((o.window & (o.window - 1)) != 0) line.fail("--window takes a power of two");
  if (!(o.max_hz > 0)) line.fail("--max-hz takes a number above 0");
  if (!(o.floor_db < 0)) line.fail("--floor takes a number below 0");
  if (!(o.range > 0)) line.fail("--range takes a number above 0");
  o.in = plain[0];
  o.out = plain[1];
  line.require_output_folder("OUT.png", o.out);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const auto wav = read_wav(o.in);
  if (!wav) {
    std::fprintf(stderr, "sonogram: %s: %s\n", o.in.c_str(), wav.error().c_str());
    return korvel::tools::kFailure;
  }
  const std::vector<double>& x = wav.value().samples;
  const double fs = wav.value().rate;
  const double to = o.to < 0 ? static_cast<double>(x.size()) / fs : o.to;
  if (!(to > o.from)) {
    std::fputs("sonogram: empty span\n", stderr);
    return 2;
  }
  const std::uint32_t w = o.width;
  const std::uint32_t h = kStrip + 1 + o.height;
  std::vector<Rgb> pixels(std::size_t{w} * h, Rgb{0, 0, 0});
  auto at = [&](std::uint32_t px, std::uint32_t py) -> Rgb& {
    return pixels[std::size_t{py} * w + px];
  };
  auto sample = [&](double seconds) {
    const double n = std::floor(seconds * fs);
    return n >= 0 && n < static_cast<double>(x.size()) ? x[static_cast<std::size_t>(n)] : 0.0;
  };
  auto column_time = [&](double c) { return o.from + c / w * (to - o.from); };
  auto tick = [&](std::uint32_t c) {  // a column holding a 10 ms line
    return std::floor(column_time(c) * 100) != std::floor(column_time(c + 1) * 100);
  };

  // Waveform strip: the range of the samples under each column.
  for (std::uint32_t c = 0; c < w; ++c) {
    const double t0 = column_time(c);
    const double t1 = column_time(c + 1);
    double lo = sample(t0), hi = lo;
    for (double t = t0; t < t1; t += 1 / fs) {
      lo = std::min(lo, sample(t));
      hi = std::max(hi, sample(t));
    }
    auto row = [&](double v) {
      const double y = (1 - std::clamp(v / o.range, -1.0, 1.0)) / 2 * (kStrip - 1);
      return static_cast<std::uint32_t>(std::lround(y));
    };
    for (std::uint32_t y = 0; y < kStrip; ++y) at(c, y) = Rgb{20, 20, 28};
    for (const double level : {-0.1, 0.0, 0.1}) at(c, row(level * o.range)) = Rgb{70, 70, 90};
    if (tick(c)) {
      for (std::uint32_t y = 0; y < kStrip; ++y) at(c, y) = Rgb{60, 60, 80};
    }
    for (std::uint32_t y = row(hi); y <= row(lo); ++y) at(c, y) = Rgb{120, 220, 140};
  }
  for (std::uint32_t c = 0; c < w; ++c) at(c, kStrip) = Rgb{128, 128, 128};

  // Sonogram: a window centred on each column, zero-padded.
  const std::size_t n = o.window;
  const std::size_t size = n * kPadding;
  std::vector<double> window(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Four-term Blackman-Harris: side lobes 92 dB down, so a loud low
    // component does not paint the band above it.
    const double p = 2 * std::numbers::pi * (i + 0.5) / n;
    window[i] =
        0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
    sum += window[i];
  }
  std::vector<std::complex<double>> buffer(size);
  for (std::uint32_t c = 0; c < w; ++c) {
    const double centre = (column_time(c) + column_time(c + 1)) / 2;
    const double first = std::floor(centre * fs) - static_cast<double>(n / 2);
    std::fill(buffer.begin(), buffer.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double k = first + static_cast<double>(i);
      const double v =
          k >= 0 && k < static_cast<double>(x.size()) ? x[static_cast<std::size_t>(k)] : 0.0;
      buffer[i] = v * window[i];
    }
    korvel::audition::fft(buffer);
    for (std::uint32_t r = 0; r < o.height; ++r) {
      // Row r covers the frequencies from its lower to its upper edge; the
      // strongest bin in it is drawn.
      const double f0 = (o.height - 1 - r) * o.max_hz / o.height;
      const double f1 = (o.height - r) * o.max_hz / o.height;
      const auto bin0 = static_cast<std::size_t>(std::floor(f0 / fs * size));
      const auto bin1 = std::max(bin0, static_cast<std::size_t>(std::floor(f1 / fs * size)));
      double peak = 0;
      for (std::size_t b = bin0; b <= bin1 && b <= size / 2; ++b)
        peak = std::max(peak, std::abs(buffer[b]));
      const double level = 20 * std::log10(std::max(2 * peak / sum, 1e-30));
      Rgb colour = palette((level - o.floor_db) / -o.floor_db);
      const bool five_k = std::floor(f0 / 5000) != std::floor(f1 / 5000);
      const bool one_k = std::floor(f0 / 1000) != std::floor(f1 / 1000);
      if (five_k) {
        colour = lighten(colour, 0.35);
      } else if (one_k || tick(c)) {
        colour = lighten(colour, 0.12);
      }
      at(c, kStrip + 1 + r) = colour;
    }
  }
  if (!write_png(o.out, w, h, pixels)) {
    std::fprintf(stderr, "sonogram: cannot write %s\n", o.out.c_str());
    return 1;
  }
  return 0;
}
