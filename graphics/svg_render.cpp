// Rendering the flattened drawing: paths go to FreeType's anti-aliasing
// rasteriser as outlines in 26.6 fixed point (y flipped, as FreeType counts
// rows upwards), strokes through its stroker (dashes are cut here first), and
// the rasteriser's coverage spans are composited source-over into the target,
// scaled by the clip rectangle's own fractional coverage. Groups with an
// opacity below 1, and shapes with both a fill and a stroke under an opacity,
// are drawn into a layer first.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_STROKER_H

#include <algorithm>
#include <cmath>
#include <optional>

#include "graphics/svg.hpp"
#include "graphics/svg_raster.hpp"

namespace korvel::graphics {

struct SvgRenderer::Impl {
  FT_Library library = nullptr;
  FT_Stroker stroker = nullptr;
  Rasterizer raster;

  Impl() {
    if (FT_Init_FreeType(&library) == 0) FT_Stroker_New(library, &stroker);
    raster.library = library;
  }
  ~Impl() {
    if (stroker != nullptr) FT_Stroker_Done(stroker);
    if (library != nullptr) FT_Done_FreeType(library);
  }

  struct Frame {
    Transform ctm;
    Rect clip;  // device pixels
    std::optional<Pixmap> layer;
    int layer_x = 0, layer_y = 0;
    double opacity = 1.0;
  };

  void render(const SvgDocument& doc, Pixmap& target, const Transform& transform);
  void shape(const SvgItem& item, const Frame& frame, Canvas canvas);
  void stroke(const SvgItem& item, const Frame& frame, Canvas canvas, double alpha);
};

namespace {

Rect intersect(const Rect& a, const Rect& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

Rect device_rect(const Transform& t, const Rect& r) {
  const Point a = t.apply({r.x0, r.y0}), b = t.apply({r.x1, r.y1});
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

std::uint8_t to_byte(double unit) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(unit, 0.0, 1.0) * 255.0));
}

}  // namespace

SvgRenderer::SvgRenderer() : impl_(std::make_unique<Impl>()) {}
SvgRenderer::~SvgRenderer() = default;

void SvgRenderer::render(const SvgDocument& document, Pixmap& target, const Transform& transform) {
  if (impl_->library == nullptr || impl_->stroker == nullptr) return;
  impl_->render(document, target, transform);
}

void SvgRenderer::Impl::render(const SvgDocument& doc, Pixmap& target, const Transform& transform) {
  // FreeType spans carry 16-bit x positions: nothing is drawn beyond.
  const Rect canvas_rect{0.0, 0.0, std::min<double>(target.width(), 32767.0),
                         std::min<double>(target.height(), 32767.0)};
  std::vector<Frame> stack;
  stack.push_back(Frame{transform.then_after(doc.view), canvas_rect, std::nullopt, 0, 0, 1.0});
  const auto canvas_of = [&](Frame& f) -> Canvas {
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
      if (it->layer) return {&*it->layer, it->layer_x, it->layer_y};
    (void)f;
    return {&target, 0, 0};
  };
  for (const SvgItem& item : doc.items) {
    switch (item.kind) {
      case SvgItem::Kind::begin_group: {
        const Frame& parent = stack.back();
        Frame f{parent.ctm.then_after(item.transform), parent.clip, std::nullopt, 0, 0, 1.0};
        if (item.clipped) f.clip = intersect(f.clip, device_rect(f.ctm, item.clip));
        if (item.opacity < 1.0 && !f.clip.empty()) {
          const int x0 = static_cast<int>(std::floor(f.clip.x0));
          const int y0 = static_cast<int>(std::floor(f.clip.y0));
          const int x1 = static_cast<int>(std::ceil(f.clip.x1));
          const int y1 = static_cast<int>(std::ceil(f.clip.y1));
          f.layer = Pixmap::create(static_cast<std::uint32_t>(x1 - x0),
                                   static_cast<std::uint32_t>(y1 - y0));
          f.layer_x = x0;
          f.layer_y = y0;
          f.opacity = item.opacity;
          if (!f.layer) f.clip = Rect{};  // nothing of a layer that cannot be made shows
        } else if (item.opacity <= 0.0) {
          f.clip = Rect{};
        }
        stack.push_back(std::move(f));
        break;
      }
      case SvgItem::Kind::end_group: {
        if (stack.size() < 2) break;
        Frame f = std::move(stack.back());
        stack.pop_back();
        if (f.layer) {
          Canvas below = canvas_of(stack.back());
          composite_layer(*f.layer, f.layer_x, f.layer_y, below, to_byte(f.opacity));
        }
        break;
      }
      case SvgItem::Kind::shape: {
        Frame& f = stack.back();
        if (f.clip.empty() || item.opacity <= 0.0) break;
        shape(item, f, canvas_of(f));
        break;
      }
    }
  }
}

void SvgRenderer::Impl::shape(const SvgItem& item, const Frame& frame, Canvas canvas) {
  const bool fill = item.fill.visible;
  const bool stroked = item.stroke.paint.visible && item.stroke.width > 0.0;
  if (!fill && !stroked) return;
  if (fill && stroked && item.opacity < 1.0) {
    // Fill and stroke are one picture that the opacity fades as a whole.
    const int x0 = static_cast<int>(std::floor(frame.clip.x0));
    const int y0 = static_cast<int>(std::floor(frame.clip.y0));
    auto layer = Pixmap::create(static_cast<std::uint32_t>(std::ceil(frame.clip.x1) - x0),
                                static_cast<std::uint32_t>(std::ceil(frame.clip.y1) - y0));
    if (!layer) return;
    const Canvas inner{&*layer, x0, y0};
    raster.fill(item.path, frame.ctm, frame.clip, inner, item.fill, 255);
    stroke(item, frame, inner, 1.0);
    composite_layer(*layer, x0, y0, canvas, to_byte(item.opacity));
    return;
  }
  const std::uint8_t alpha = to_byte(item.opacity);
  if (fill && item.figure == SvgItem::Figure::text)
    raster.fill_kept(item.path, frame.ctm, frame.clip, canvas, item.fill, alpha);
  else if (fill)
    raster.fill(item.path, frame.ctm, frame.clip, canvas, item.fill, alpha);
  if (stroked) stroke(item, frame, canvas, item.opacity);
}

void SvgRenderer::Impl::stroke(const SvgItem& item, const Frame& frame, Canvas canvas,
                               double alpha) {
  const SvgStroke& s = item.stroke;
  const double scale = std::sqrt(std::abs(frame.ctm.sx * frame.ctm.sy));
  // A solid stroke of a circle, or of a rect with round corners or miter
  // joins, is the ring between the figure grown and shrunk by half the
  // width: filled as two outlines of opposite turn, exact and far cheaper
  // than the stroker. Only under equal x and y scales, where it is exact.
  const bool ring =
      s.dashes.empty() && std::abs(frame.ctm.sx) == std::abs(frame.ctm.sy) &&
      (item.figure == SvgItem::Figure::circle ||
       (item.figure == SvgItem::Figure::rect && (item.rx > 0.0 || s.join == LineJoin::miter)));
  if (ring) {
    const double h = s.width / 2.0;
    const Rect& b = item.box;
    Path p;
    if (item.figure == SvgItem::Figure::circle) {
      const double r = (b.x1 - b.x0) / 2.0;
      const double cx = b.x0 + r, cy = b.y0 + r;
      p.add_circle(cx, cy, r + h);
      if (r > h) p.add_circle_reversed(cx, cy, r - h);
    } else {
      const bool round = item.rx > 0.0 && item.ry > 0.0;
      p.add_rect(b.x0 - h, b.y0 - h, b.x1 - b.x0 + 2 * h, b.y1 - b.y0 + 2 * h,
                 round ? item.rx + h : 0.0, round ? item.ry + h : 0.0);
      if (b.x1 - b.x0 > 2 * h && b.y1 - b.y0 > 2 * h)
        p.add_rect_reversed(b.x0 + h, b.y0 + h, b.x1 - b.x0 - 2 * h, b.y1 - b.y0 - 2 * h,
                            std::max(item.rx - h, 0.0), std::max(item.ry - h, 0.0));
    }
    raster.fill(p, frame.ctm, frame.clip, canvas, s.paint, to_byte(alpha));
    return;
  }
  StrokeStyle style{s.width * scale, s.cap, s.join, s.miter_limit, {}, s.dash_offset * scale};
  for (double d : s.dashes) style.dashes.push_back(d * scale);
  raster.stroke(stroker, item.path, frame.ctm, style, frame.clip, canvas, s.paint, to_byte(alpha));
}

}  // namespace korvel::graphics
