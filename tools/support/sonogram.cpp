/*
 * Draws a render as a picture, one column at a time: a windowed FFT gives the colours of the upper
 * part, and the peak of the column's own samples gives the bar below. Finished pictures are laid
 * out on a sheet whose ground and titles are rendered first, from an SVG text built here, and the
 * tiles are copied over it afterwards. Tiles share one size and, when given the same length in
 * seconds, one time axis.
 */
#include "tools/support/sonogram.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "graphics/font.hpp"
#include "graphics/svg.hpp"

namespace korvel::audition {
namespace {

constexpr std::size_t kFrame = 4096;
constexpr double kLowHz = 30.0;
constexpr double kHighHz = 20000.0;
constexpr int kTitleHeight = 22;
constexpr int kGap = 8;

void put(graphics::Pixmap& p, int x, int y, std::array<std::uint8_t, 3> rgb) {
  // Pixels outside the picture are dropped, so callers need no bounds checks of their own.
  if (x < 0 || y < 0 || x >= static_cast<int>(p.width()) || y >= static_cast<int>(p.height()))
    return;
  std::uint8_t* px = p.data() + (static_cast<std::size_t>(y) * p.width() + x) * 4;
  px[0] = rgb[0];
  px[1] = rgb[1];
  px[2] = rgb[2];
  px[3] = 255;
}

// -100 dB black, through blue, magenta, orange and yellow, to white at 0 dB.
std::array<std::uint8_t, 3> heat(double db) {
  const double t = std::clamp((db + 100.0) / 100.0, 0.0, 1.0);
  constexpr double stops[6][3] = {{0, 0, 0},     {20, 20, 120},  {140, 30, 150},
                                  {235, 90, 40}, {250, 210, 60}, {255, 255, 255}};
  const double pos = t * 5.0;
  // Capped at 4 so that 0 dB, where pos is 5, still has a stop above it and comes out white with f
  // = 1. At -50 dB pos is 2.5, halfway between stops 2 and 3, which gives 188, 60, 95.
  const int i = std::min(static_cast<int>(pos), 4);
  const double f = pos - i;
  std::array<std::uint8_t, 3> out{};
  for (int c = 0; c < 3; ++c)
    out[c] =
        static_cast<std::uint8_t>(std::lround(stops[i][c] + (stops[i + 1][c] - stops[i][c]) * f));
  return out;
}

// Titles go into the SVG as element text, where a bare ampersand or angle bracket would be read as
// markup.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

}  // namespace

graphics::Pixmap sonogram(const Render& render, double seconds) {
  const int height = kBandsHeight + kLevelHeight;
  graphics::Pixmap p = *graphics::Pixmap::create(kTileWidth, height);
  const std::size_t n = render.channels[0].size();
  // A render shorter than `seconds` is padded with silence, so that every
  // tile of a sheet has the same time axis.
  const std::size_t span = seconds > 0.0 ? static_cast<std::size_t>(seconds * kRate) : n;
  // The extra kFrame zeros let the last columns' windows run past the span and still read valid
  // samples.
  std::vector<double> mono(span + kFrame, 0.0);
  for (std::size_t i = 0; i < std::min(span, n); ++i) {
    const double x = 0.5 * (double{render.channels[0][i]} + render.channels[1][i]);
    // One NaN or infinite sample would spread through the FFT to every bin of its frame, so it is
    // drawn as silence.
    mono[i] = std::isfinite(x) ? x : 0.0;
  }
  // Window gain of the Hann window: a full-scale sine reads 0 dB.
  const double norm = 4.0 / static_cast<double>(kFrame);
  std::vector<std::complex<double>> buffer(kFrame);
  for (int x = 0; x < kTileWidth; ++x) {
    // Multiplying before dividing makes the columns meet without gaps or overlap, even when the
    // span is no multiple of the width. Ten seconds give 1200 samples a column.
    const std::size_t from = static_cast<std::size_t>(x) * span / kTileWidth;
    const std::size_t to = static_cast<std::size_t>(x + 1) * span / kTileWidth;
    // The window is centred on the column's first sample, except near the start, where it is held
    // at 0. With 1200 samples a column, columns 0 and 1 both start at 0 and column 2 starts at
    // 352.
    const std::size_t start = from >= kFrame / 2 ? from - kFrame / 2 : 0;
    for (std::size_t i = 0; i < kFrame; ++i) {
      const double w =
          0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kFrame);
      buffer[i] = mono[start + i] * w;
    }
    fft(buffer);
    for (int y = 0; y < kBandsHeight; ++y) {
      // Row y covers a band of the log axis; take the strongest bin in it.
      const double top = kLowHz * std::pow(kHighHz / kLowHz, 1.0 - double(y) / kBandsHeight);
      const double bottom = kLowHz * std::pow(kHighHz / kLowHz, 1.0 - double(y + 1) / kBandsHeight);
      auto b0 = static_cast<std::size_t>(bottom * kFrame / kRate);
      // Takes at least one bin. Bins are about 11.7 Hz apart, so the bottom row, 30 to 31.2 Hz,
      // would otherwise be empty and gets bin 2, while the top row spans bins 1638 to 1705.
      auto b1 = std::max(b0 + 1, static_cast<std::size_t>(top * kFrame / kRate));
      double best = 0.0;
      for (std::size_t b = b0; b < b1 && b < kFrame / 2; ++b)
        best = std::max(best, std::abs(buffer[b]));
      // The small addend keeps the logarithm finite for silence, at -240 dB, which heat clamps to
      // black.
      put(p, x, y, heat(20.0 * std::log10(best * norm + 1e-12)));
    }
    double peak = 0.0;
    for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(mono[i]));
    const double db = 20.0 * std::log10(peak + 1e-12);
    // A peak of -30 dB lights 19 of the 40 rows. The full bar is 38, which keeps it clear of the
    // dividing line in row 0.
    const int bar = static_cast<int>(
        std::lround(std::clamp((db + 60.0) / 60.0, 0.0, 1.0) * (kLevelHeight - 2)));
    // The test includes the column's start and excludes its end, so at most one column is marked,
    // and none when the release lies beyond the span.
    const bool released = static_cast<double>(from) / kRate <= render.phrase_end &&
                          static_cast<double>(to) / kRate > render.phrase_end;
    for (int y = 0; y < kLevelHeight; ++y) {
      const bool lit = kLevelHeight - 1 - y < bar;
      std::array<std::uint8_t, 3> c =
          lit ? std::array<std::uint8_t, 3>{90, 200, 120} : std::array<std::uint8_t, 3>{16, 16, 20};
      if (released) c = {220, 220, 220};
      // Set last, so the dividing line runs unbroken across bars and the release mark.
      if (y == 0) c = {60, 60, 60};
      put(p, x, kBandsHeight + y, c);
    }
  }
  return p;
}

std::optional<graphics::Pixmap> contact_sheet(const std::vector<Tile>& tiles, int columns) {
  if (tiles.empty() || columns < 1) return std::nullopt;
  // Rounds up so that a part-filled last row gets its space: 7 tiles in 3 columns need 3 rows.
  const int rows = (static_cast<int>(tiles.size()) + columns - 1) / columns;
  const int cell_w = kTileWidth + kGap;
  const int cell_h = kTitleHeight + kBandsHeight + kLevelHeight + kGap;
  const int width = columns * cell_w + kGap, height = rows * cell_h + kGap;
  auto sheet = graphics::Pixmap::create(width, height);
  if (!sheet) return std::nullopt;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height) + "\"><rect x=\"0\" y=\"0\" width=\"" +
                    std::to_string(width) + "\" height=\"" + std::to_string(height) +
                    "\" fill=\"#202024\"/>";
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const int x = kGap + static_cast<int>(i) % columns * cell_w;
    const int y = kGap + static_cast<int>(i) / columns * cell_h;
    svg += "<text x=\"" + std::to_string(x + 2) + "\" y=\"" + std::to_string(y + 15) +
           "\" font-size=\"14\" fill=\"#e8e8e8\">" + escaped(tiles[i].title) + "</text>";
  }
  svg += "</svg>";
  auto fonts = graphics::FontDatabase::with_embedded_font();
  graphics::SvgOptions options;
  // The options hold a plain pointer, so fonts has to stay alive while they are in use.
  options.fonts = fonts.get();
  const graphics::SvgParse parsed = graphics::parse_svg(svg, options);
  if (!parsed.ok) return std::nullopt;
  graphics::SvgRenderer renderer;
  // Has to come before the copying below, because the background rectangle covers the whole sheet.
  renderer.render(parsed.document, *sheet, {});
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const int x0 = kGap + static_cast<int>(i) % columns * cell_w;
    const int y0 = kGap + static_cast<int>(i) / columns * cell_h + kTitleHeight;
    // Rows are copied whole and unclipped, so a picture must be no larger than the kTileWidth by
    // kBandsHeight + kLevelHeight that its cell allows.
    const graphics::Pixmap& t = tiles[i].picture;
    for (std::uint32_t y = 0; y < t.height(); ++y)
      std::copy_n(t.data() + std::size_t{y} * t.width() * 4, t.width() * 4,
                  sheet->data() + (static_cast<std::size_t>(y0 + y) * width + x0) * 4);
  }
  return sheet;
}

bool write_png(const std::string& path, const graphics::Pixmap& pixmap) {
  // Every pixel drawn here is opaque, so premultiplied and straight agree.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = pixmap.width();
  image.height = pixmap.height();
  image.format = PNG_FORMAT_RGBA;
  // The first 0 asks for no conversion to 8 bits, and the second, the row stride, tells libpng
  // that the rows are packed without padding.
  return png_image_write_to_file(&image, path.c_str(), 0, pixmap.data(), 0, nullptr) != 0;
}

}  // namespace korvel::audition
