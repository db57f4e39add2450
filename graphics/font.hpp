// The editor's font database: only the embedded URW Gothic Book face, loaded
// from memory (no system font is read, no process-wide font configuration is
// touched), with HarfBuzz shaping (kerning included) into glyph outlines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "graphics/vector_path.hpp"

namespace korvel::graphics {

// The embedded face's bytes (URWGothic-Book.otf, built in).
struct EmbeddedFont {
  const std::uint8_t* data;
  std::size_t size;
};
EmbeddedFont embedded_font();

// One shaped line of text in user units: the outlines with the baseline's
// start at (0, 0) and y growing downwards, and the line's advance.
struct ShapedLine {
  Path outline;
  double advance = 0.0;
};

class FontDatabase {
 public:
  // A database holding the embedded face; null when FreeType or HarfBuzz
  // refuse it (a broken build). [main]
  static std::unique_ptr<FontDatabase> with_embedded_font();
  ~FontDatabase();
  FontDatabase(const FontDatabase&) = delete;
  FontDatabase& operator=(const FontDatabase&) = delete;

  const std::string& family() const { return family_; }
  const std::string& style() const { return style_; }
  // The face has a glyph of its own for the character. [main]
  bool has_glyph(char32_t c) const;

  // Shapes one line of UTF-8 text (invalid bytes become U+FFFD) at
  // `font_size` user units per em. Glyph outlines are kept, per glyph, for
  // the database's life. [main]
  ShapedLine shape(std::string_view utf8, double font_size);

 private:
  struct Handles;
  explicit FontDatabase(std::unique_ptr<Handles> handles);
  // The glyph's outline in font units, y downwards.
  const Path& glyph_outline(std::uint32_t glyph);

  std::unique_ptr<Handles> handles_;
  std::string family_;
  std::string style_;
  double units_per_em_ = 1000.0;
  std::unordered_map<std::uint32_t, Path> glyphs_;
};

}  // namespace korvel::graphics
