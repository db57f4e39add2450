// The SVG reader and renderer for the subset the editor's panel writes: svg
// (width, height, viewBox), g (translate and scale transforms, clip-path to a
// clipPath in defs holding one rect, opacity), rect (with rx / ry), circle,
// path (M L H V Z, absolute or relative, numbers in any SVG form) and
// single-line text (x, y, font-size, text-anchor), with fill, stroke,
// stroke-width, stroke-linecap, stroke-linejoin, stroke-miterlimit,
// stroke-dasharray, stroke-dashoffset and opacity. Text is shaped at parse
// time with the font database and kept as outlines. Unknown elements and
// attributes are skipped; malformed XML, numbers, colours, path data and
// transforms reject the whole text. White space in text is collapsed as SVG
// renderers do (no leading or trailing spaces, each run drawn as one).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graphics/font.hpp"
#include "graphics/pixmap.hpp"
#include "graphics/vector_path.hpp"

namespace korvel::graphics {

struct SvgPaint {
  bool visible = false;
  std::uint8_t r = 0, g = 0, b = 0;
};

enum class LineCap : std::uint8_t { butt, round, square };
enum class LineJoin : std::uint8_t { miter, round, bevel };

struct SvgStroke {
  SvgPaint paint;
  double width = 1.0;
  LineCap cap = LineCap::butt;
  LineJoin join = LineJoin::miter;
  double miter_limit = 4.0;
  std::vector<double> dashes;  // empty: solid; else an even count of lengths
  double dash_offset = 0.0;
};

// One step of the flattened drawing: a shape to fill and stroke, or the
// start or end of a group (its transform, its clip rectangle in the group's
// own user units, its opacity).
struct SvgItem {
  enum class Kind : std::uint8_t { shape, begin_group, end_group };
  Kind kind = Kind::shape;
  // shape, in the user units of the enclosing group; rects and circles also
  // keep their figures, so that their strokes are drawn as exact rings
  Path path;
  // text: glyph outlines (the renderer keeps their coverage between frames)
  enum class Figure : std::uint8_t { path, rect, circle, text };
  Figure figure = Figure::path;
  Rect box;                   // rect: its sides; circle: its bounding square
  double rx = 0.0, ry = 0.0;  // rect corner radii (already limited)
  SvgPaint fill;
  SvgStroke stroke;
  double opacity = 1.0;
  // begin_group
  Transform transform;
  bool clipped = false;
  Rect clip;
};

struct SvgDocument {
  double width = 0.0, height = 0.0;  // the root's size in user units
  Transform view;                    // viewBox to the root's size
  std::vector<SvgItem> items;
};

struct SvgOptions {
  FontDatabase* fonts = nullptr;  // text is skipped without one
  std::size_t max_bytes = 16u << 20;
  std::size_t max_depth = 64;
};

struct SvgParse {
  bool ok = false;
  SvgDocument document;
  std::string error;  // when not ok
};

// Reads the text. Never throws; a rejected text gives ok false and the
// reason. [main]
SvgParse parse_svg(std::string_view text, const SvgOptions& options);

// Draws parsed documents with FreeType's anti-aliasing rasteriser and
// stroker, composited source-over into premultiplied RGBA. Keeps its scratch
// buffers between calls, and the coverage of texts it drew (a later frame
// that draws the same text under the same transform draws it again from
// there, bounded to a few megabytes). [main]
class SvgRenderer {
 public:
  SvgRenderer();
  ~SvgRenderer();
  SvgRenderer(const SvgRenderer&) = delete;
  SvgRenderer& operator=(const SvgRenderer&) = delete;

  // `transform` maps the document's size (after its viewBox) to pixels of
  // `target`. Strokes are drawn at their width times the square root of the
  // transform's area scale, so they stay even under unequal x and y scales.
  void render(const SvgDocument& document, Pixmap& target, const Transform& transform);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::graphics
