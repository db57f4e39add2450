// The renderer's drawing layer: fills and strokes of device-space paths
// through FreeType's rasteriser and stroker, dashing, and source-over
// compositing of coverage into premultiplied RGBA.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_STROKER_H

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graphics/pixmap.hpp"
#include "graphics/svg.hpp"
#include "graphics/vector_path.hpp"

namespace korvel::graphics {

// A pixmap standing at (x, y) in device pixels (a layer, or the target at 0).
struct Canvas {
  Pixmap* pixmap = nullptr;
  int x = 0, y = 0;
};

struct StrokeStyle {
  double width = 1.0;  // device pixels
  LineCap cap = LineCap::butt;
  LineJoin join = LineJoin::miter;
  double miter_limit = 4.0;
  std::vector<double> dashes;  // device pixels; empty: solid
  double dash_offset = 0.0;
};

// Source-over of `layer` (standing at layer_x, layer_y) into `below`, faded
// by `alpha` (0..255).
void composite_layer(const Pixmap& layer, int layer_x, int layer_y, Canvas below,
                     std::uint8_t alpha);

class Rasterizer {
 public:
  FT_Library library = nullptr;

  // Fills `path` (user units, mapped by `ctm`) with the non-zero rule.
  void fill(const Path& path, const Transform& ctm, const Rect& clip, Canvas canvas,
            const SvgPaint& paint, std::uint8_t alpha);
  void stroke(FT_Stroker stroker, const Path& path, const Transform& ctm, const StrokeStyle& style,
              const Rect& clip, Canvas canvas, const SvgPaint& paint, std::uint8_t alpha);
  // The same as `fill`, for outlines that come again frame after frame (the
  // panel's texts): the rasteriser's coverage of the outline under `ctm` is
  // kept and drawn again, clipped and coloured afresh, when the same outline
  // comes under the same transform. The pixels are those `fill` gives.
  void fill_kept(const Path& path, const Transform& ctm, const Rect& clip, Canvas canvas,
                 const SvgPaint& paint, std::uint8_t alpha);

 private:
  struct Outline {
    std::vector<FT_Vector> points;
    std::vector<char> tags;
    std::vector<short> contours;
    void clear() {
      points.clear();
      tags.clear();
      contours.clear();
    }
  };
  // A device polyline of one subpath (cubics flattened), for dashing.
  struct Polyline {
    std::vector<Point> points;
    bool closed = false;
  };

  // One outline's coverage: FreeType's spans, row after row, in device
  // pixels (unclipped up to FreeType's 16-bit span bound).
  struct Coverage {
    std::vector<PathVerb> verbs;
    std::vector<Point> points;
    Transform ctm;
    std::vector<FT_Span> spans;
    std::vector<std::pair<int, int>> rows;  // FreeType's row, span count
  };

  // The device outline of `path` in `fill_`; when it would outgrow one
  // FreeType outline, the part so far goes to `overflow` first.
  void outline_of(const Path& path, const Transform& ctm,
                  const std::function<void(Outline&)>& overflow);
  void draw(Outline& outline, const Rect& clip, Canvas canvas, const SvgPaint& paint,
            std::uint8_t alpha);
  void stroke_polyline(FT_Stroker stroker, const std::vector<Point>& points, bool closed,
                       const StrokeStyle& style);
  void flush_stroke(FT_Stroker stroker, const Rect& clip, Canvas canvas, const SvgPaint& paint,
                    std::uint8_t alpha);
  void dot(Point at, const StrokeStyle& style, Point direction);
  void segment(Point a, Point b, const StrokeStyle& style);

  Outline fill_;
  Outline stroke_;
  Outline dots_;  // dots and single straight strokes, drawn as filled shapes
  std::vector<Polyline> lines_;
  std::vector<Point> dash_;
  // Kept coverage by a hash of outline and transform; emptied whole once it
  // holds too many spans.
  std::unordered_map<std::uint64_t, Coverage> kept_;
  std::size_t kept_spans_ = 0;
};

}  // namespace korvel::graphics
