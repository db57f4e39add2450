/*
 * Converts between pixmaps with premultiplied colour and PNG files with straight alpha, and
 * measures how far two pixmaps differ. Writing divides colour by alpha row by row; reading
 * multiplies it back in place after the whole picture is decoded.
 */
#include "tests/support/png.hpp"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace korvel::test {
namespace {

// The unique_ptr calls this only for a file that was opened, so fclose never gets null, and every
// return closes the file.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool write_png(const std::string& path, const graphics::Pixmap& pixmap) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // The null test comes first because setjmp needs a valid png; libpng reports later write errors
  // by jumping back here.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, pixmap.width(), pixmap.height(), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(std::size_t{pixmap.width()} * 4);
  for (std::uint32_t y = 0; y < pixmap.height(); ++y) {
    const std::uint8_t* p = pixmap.data() + std::size_t{y} * pixmap.width() * 4;
    for (std::uint32_t x = 0; x < pixmap.width() * 4; x += 4) {
      const unsigned a = p[x + 3];
      // Undoes the premultiplication with rounding: colour 64 at alpha 128 becomes (64 * 255 + 64)
      // / 128 = 128. The limit of 255 covers a colour above its alpha, and alpha 0 has no colour
      // to recover.
      for (int c = 0; c < 3; ++c)
        row[x + c] =
            a == 0 ? 0 : static_cast<png_byte>(std::min(255u, (p[x + c] * 255u + a / 2) / a));
      row[x + 3] = static_cast<png_byte>(a);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::optional<graphics::Pixmap> read_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  auto pixmap = graphics::Pixmap::create(image.width, image.height);
  if (!pixmap) {
    png_image_free(&image);
    return std::nullopt;
  }
  // A row stride of 0 means rows packed without gaps, which is the layout the loop below walks
  // through.
  if (!png_image_finish_read(&image, nullptr, pixmap->data(), 0, nullptr)) return std::nullopt;
  std::uint8_t* p = pixmap->data();
  // Premultiplies with rounding, leaving alpha alone: 128 at alpha 128 becomes (16384 + 127) / 255
  // = 64.
  for (std::size_t i = 0; i < pixmap->byte_size(); i += 4)
    for (int c = 0; c < 3; ++c)
      p[i + c] = static_cast<std::uint8_t>((p[i + c] * p[i + 3] + 127) / 255);
  return pixmap;
}

ImageDifference compare_images(const graphics::Pixmap& a, const graphics::Pixmap& b, int loose) {
  ImageDifference d;
  // With different sizes the other figures stay 0, so a caller has to look at same_size too.
  if (a.width() != b.width() || a.height() != b.height()) return d;
  d.same_size = true;
  double sum = 0.0;
  for (std::size_t i = 0; i < a.byte_size(); i += 4) {
    int worst = 0;
    for (int c = 0; c < 4; ++c) {
      const int diff = std::abs(int{a.data()[i + c]} - int{b.data()[i + c]});
      worst = std::max(worst, diff);
      sum += diff;
    }
    d.max_channel = std::max(d.max_channel, worst);
    // A pixel counts once, by its worst channel, and a difference equal to loose does not count.
    if (worst > loose) ++d.pixels_over;
  }
  d.mean_channel = a.byte_size() > 0 ? sum / a.byte_size() : 0.0;
  return d;
}

}  // namespace korvel::test
