#include "graphics/svg_raster.hpp"

#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvel::graphics {
namespace {

// FreeType outlines count points and contours in 16-bit fields; an outline
// is drawn and started afresh before it would pass this.
constexpr std::size_t kMaxOutlinePoints = 30000;
// Stroker output is drawn once it holds this many points; polylines are cut
// into runs of this many points so that one run never overflows it.
constexpr FT_UInt kStrokeFlushPoints = 12000;
constexpr std::size_t kMaxRunPoints = 2000;
// Device coordinates are held inside this many pixels of the origin, far
// beyond any canvas, so that 26.6 arithmetic cannot overflow.
constexpr double kMaxCoordinate = 1.0e5;
// Cubics are flattened to within this many device pixels before FreeType
// sees them (its own flattening is coarser and visibly shrinks small circles).
constexpr double kFlatness = 0.08;

FT_Vector to_ft(Point p) {
  const double x = std::clamp(p.x, -kMaxCoordinate, kMaxCoordinate);
  const double y = std::clamp(p.y, -kMaxCoordinate, kMaxCoordinate);
  return {static_cast<FT_Pos>(std::lround(x * 64.0)), static_cast<FT_Pos>(std::lround(-y * 64.0))};
}

unsigned div255(unsigned x) {
  x += 128;
  return (x + (x >> 8)) >> 8;
}

// The part of [a, a + 1) inside [lo, hi).
double overlap(double a, double lo, double hi) {
  return std::clamp(std::min(a + 1.0, hi) - std::max(a, lo), 0.0, 1.0);
}

// Span compositing state for one outline.
struct Spans {
  std::uint8_t* base;
  int width, height;   // of the canvas pixmap
  int ox, oy;          // the pixmap's place in device pixels
  Rect clip;           // device pixels
  unsigned r, g, b;    // straight colour
  unsigned alpha;      // 0..255
  int inner0, inner1;  // columns wholly inside the clip: [inner0, inner1)

  void blend(std::uint8_t* p, unsigned a) const {
    const unsigned inv = 255 - a;
    p[0] = static_cast<std::uint8_t>(div255(r * a + p[0] * inv));
    p[1] = static_cast<std::uint8_t>(div255(g * a + p[1] * inv));
    p[2] = static_cast<std::uint8_t>(div255(b * a + p[2] * inv));
    p[3] = static_cast<std::uint8_t>(a + div255(p[3] * inv));
  }

  // Pixels [x0, x1) of one row at one alpha.
  void run(std::uint8_t* line, int x0, int x1, unsigned a) const {
    if (a == 0 || x0 >= x1) return;
    std::uint8_t* p = line + static_cast<std::size_t>(x0 - ox) * 4;
    if (a == 255) {
      const std::uint8_t px[4] = {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                  static_cast<std::uint8_t>(b), 255};
      // The first pixel, then the written part copied onto the rest in
      // doubling steps: a few wide copies instead of one store per pixel.
      const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * 4;
      std::memcpy(p, px, 4);
      for (std::size_t done = 4; done < bytes; done *= 2)
        std::memcpy(p + done, p, std::min(done, bytes - done));
      return;
    }
    for (int x = x0; x < x1; ++x, p += 4) blend(p, a);
  }

  static void callback(int y, int count, const FT_Span* spans, void* user) {
    const auto* s = static_cast<const Spans*>(user);
    const int row = -y - 1;  // FreeType's rows count upwards from the flipped origin
    const int py = row - s->oy;
    if (py < 0 || py >= s->height) return;
    const double fy = overlap(row, s->clip.y0, s->clip.y1);
    const unsigned row_alpha = static_cast<unsigned>(s->alpha * fy + 0.5);
    if (row_alpha == 0) return;
    // Columns wholly inside the clip take the span's alpha; the one or two
    // at its edges are scaled by the part of them inside.
    const int inner0 = s->inner0, inner1 = s->inner1;
    std::uint8_t* line = s->base + static_cast<std::size_t>(py) * s->width * 4;
    for (int k = 0; k < count; ++k) {
      const int x0 = std::max<int>(spans[k].x, s->ox);
      const int x1 = std::min<int>(spans[k].x + spans[k].len, s->ox + s->width);
      if (x0 >= x1) continue;
      const unsigned a = div255(spans[k].coverage * row_alpha);
      const int m0 = std::clamp(inner0, x0, x1), m1 = std::clamp(inner1, m0, x1);
      for (int x = x0; x < m0; ++x)
        s->run(line, x, x + 1, static_cast<unsigned>(a * overlap(x, s->clip.x0, s->clip.x1) + 0.5));
      s->run(line, m0, m1, a);
      for (int x = m1; x < x1; ++x)
        s->run(line, x, x + 1, static_cast<unsigned>(a * overlap(x, s->clip.x0, s->clip.x1) + 0.5));
    }
  }
};

// Appends the flattened cubic from `a` (exclusive) to `to`.
template <class Out>
void flatten_cubic(Out&& out, Point a, Point c1, Point c2, Point to) {
  const double ddx = std::max(std::abs(a.x - 2 * c1.x + c2.x), std::abs(c1.x - 2 * c2.x + to.x));
  const double ddy = std::max(std::abs(a.y - 2 * c1.y + c2.y), std::abs(c1.y - 2 * c2.y + to.y));
  const double dd = std::hypot(ddx, ddy);
  const int n = std::clamp(static_cast<int>(std::ceil(std::sqrt(0.75 * dd / kFlatness))), 1, 256);
  for (int i = 1; i <= n; ++i) {
    const double t = static_cast<double>(i) / n, u = 1.0 - t;
    const double w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
    out(Point{w0 * a.x + w1 * c1.x + w2 * c2.x + w3 * to.x,
              w0 * a.y + w1 * c1.y + w2 * c2.y + w3 * to.y});
  }
}

FT_Stroker_LineCap ft_cap(LineCap c) {
  switch (c) {
    case LineCap::round:
      return FT_STROKER_LINECAP_ROUND;
    case LineCap::square:
      return FT_STROKER_LINECAP_SQUARE;
    case LineCap::butt:
      break;
  }
  return FT_STROKER_LINECAP_BUTT;
}

FT_Stroker_LineJoin ft_join(LineJoin j) {
  switch (j) {
    case LineJoin::round:
      return FT_STROKER_LINEJOIN_ROUND;
    case LineJoin::bevel:
      return FT_STROKER_LINEJOIN_BEVEL;
    case LineJoin::miter:
      break;
  }
  return FT_STROKER_LINEJOIN_MITER_FIXED;  // a miter past the limit becomes a bevel
}

}  // namespace

void composite_layer(const Pixmap& layer, int layer_x, int layer_y, Canvas below,
                     std::uint8_t alpha) {
  Pixmap& dst = *below.pixmap;
  const int x0 = std::max(layer_x, below.x), y0 = std::max(layer_y, below.y);
  const int x1 = std::min<int>(layer_x + layer.width(), below.x + dst.width());
  const int y1 = std::min<int>(layer_y + layer.height(), below.y + dst.height());
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* s =
        layer.data() + (std::size_t(y - layer_y) * layer.width() + (x0 - layer_x)) * 4;
    std::uint8_t* d = dst.data() + (std::size_t(y - below.y) * dst.width() + (x0 - below.x)) * 4;
    for (int x = x0; x < x1; ++x, s += 4, d += 4) {
      if (s[3] == 0) continue;
      const unsigned sa = div255(s[3] * unsigned{alpha});
      const unsigned inv = 255 - sa;
      for (int c = 0; c < 3; ++c)
        d[c] = static_cast<std::uint8_t>(div255(s[c] * unsigned{alpha}) + div255(d[c] * inv));
      d[3] = static_cast<std::uint8_t>(sa + div255(d[3] * inv));
    }
  }
}

namespace {

// The clip within the canvas and the span state that draws into it; false
// when nothing of the canvas is inside the clip.
bool spans_for(const Rect& clip_in, Canvas canvas, const SvgPaint& paint, std::uint8_t alpha,
               Spans& out) {
  const Rect canvas_rect{static_cast<double>(canvas.x), static_cast<double>(canvas.y),
                         static_cast<double>(canvas.x) + canvas.pixmap->width(),
                         static_cast<double>(canvas.y) + canvas.pixmap->height()};
  const Rect clip{std::max(clip_in.x0, canvas_rect.x0), std::max(clip_in.y0, canvas_rect.y0),
                  std::min(clip_in.x1, canvas_rect.x1), std::min(clip_in.y1, canvas_rect.y1)};
  if (clip.empty()) return false;
  out = Spans{canvas.pixmap->data(),
              static_cast<int>(canvas.pixmap->width()),
              static_cast<int>(canvas.pixmap->height()),
              canvas.x,
              canvas.y,
              clip,
              paint.r,
              paint.g,
              paint.b,
              alpha,
              static_cast<int>(std::ceil(clip.x0)),
              static_cast<int>(std::floor(clip.x1))};
  return true;
}

FT_Outline ft_outline_of(std::vector<FT_Vector>& points, std::vector<char>& tags,
                         std::vector<short>& contours) {
  FT_Outline outline{};
  outline.n_points = static_cast<short>(points.size());
  outline.n_contours = static_cast<short>(contours.size());
  outline.points = points.data();
  outline.tags = tags.data();
  outline.contours = contours.data();
  outline.flags = FT_OUTLINE_HIGH_PRECISION;  // non-zero winding
  return outline;
}

// FNV-1a over the outline's verbs and points and the transform.
std::uint64_t outline_hash(const Path& path, const Transform& ctm) {
  std::uint64_t h = 1469598103934665603ull;
  const auto bytes = [&h](const void* data, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  bytes(path.verbs().data(), path.verbs().size() * sizeof(PathVerb));
  bytes(path.points().data(), path.points().size() * sizeof(Point));
  bytes(&ctm, sizeof ctm);
  return h;
}

// FreeType's rasteriser sweeps its whole clip box, band by band, whatever
// the outline covers: the box is cut to the outline's own bounds (26.6 to
// whole pixels, outwards), so a small shape on a large canvas costs only
// its own rows.
FT_BBox within_outline(const FT_Outline& outline, FT_BBox clip) {
  FT_BBox box;
  FT_Outline_Get_CBox(&outline, &box);
  clip.xMin = std::max<FT_Pos>(clip.xMin, box.xMin >> 6);
  clip.yMin = std::max<FT_Pos>(clip.yMin, box.yMin >> 6);
  clip.xMax = std::min<FT_Pos>(clip.xMax, (box.xMax + 63) >> 6);
  clip.yMax = std::min<FT_Pos>(clip.yMax, (box.yMax + 63) >> 6);
  return clip;
}

bool same_points(const std::vector<Point>& a, const std::vector<Point>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](const Point& p, const Point& q) { return p.x == q.x && p.y == q.y; });
}

// Kept coverage is dropped whole once it passes this many spans (about
// 6 MB); the panel's texts at scale 2 hold a few tens of thousands.
constexpr std::size_t kMaxKeptSpans = 1u << 20;
// ... or once it holds this many texts (a frame has about a hundred; a
// status line that changes every frame adds one each).
constexpr std::size_t kMaxKeptTexts = 2048;

}  // namespace

void Rasterizer::draw(Outline& o, const Rect& clip_in, Canvas canvas, const SvgPaint& paint,
                      std::uint8_t alpha) {
  if (o.points.empty() || o.contours.empty()) return;
  Spans spans{};
  if (!spans_for(clip_in, canvas, paint, alpha, spans)) return;
  const Rect& clip = spans.clip;
  FT_Outline outline = ft_outline_of(o.points, o.tags, o.contours);
  FT_Raster_Params params{};
  params.source = &outline;
  params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
  params.gray_spans = &Spans::callback;
  params.user = &spans;
  params.clip_box.xMin = static_cast<FT_Pos>(std::floor(clip.x0));
  params.clip_box.xMax = static_cast<FT_Pos>(std::ceil(clip.x1));
  params.clip_box.yMin = -static_cast<FT_Pos>(std::ceil(clip.y1));
  params.clip_box.yMax = -static_cast<FT_Pos>(std::floor(clip.y0));
  params.clip_box = within_outline(outline, params.clip_box);
  if (params.clip_box.xMin >= params.clip_box.xMax || params.clip_box.yMin >= params.clip_box.yMax)
    return;
  FT_Outline_Render(library, &outline, &params);
}

void Rasterizer::fill(const Path& path, const Transform& ctm, const Rect& clip, Canvas canvas,
                      const SvgPaint& paint, std::uint8_t alpha) {
  outline_of(path, ctm, [&](Outline& part) { draw(part, clip, canvas, paint, alpha); });
  draw(fill_, clip, canvas, paint, alpha);
}

void Rasterizer::fill_kept(const Path& path, const Transform& ctm, const Rect& clip, Canvas canvas,
                           const SvgPaint& paint, std::uint8_t alpha) {
  Spans spans{};
  if (!spans_for(clip, canvas, paint, alpha, spans)) return;
  const std::uint64_t key = outline_hash(path, ctm);
  auto it = kept_.find(key);
  const auto matches = [&](const Coverage& c) {
    return c.verbs == path.verbs() && same_points(c.points, path.points()) && c.ctm.sx == ctm.sx &&
           c.ctm.sy == ctm.sy && c.ctm.tx == ctm.tx && c.ctm.ty == ctm.ty;
  };
  if (it == kept_.end() || !matches(it->second)) {
    // An outline too large for one FreeType outline is drawn as it comes.
    bool whole = true;
    Outline& o = fill_;
    outline_of(path, ctm, [&](Outline&) { whole = false; });
    if (!whole || o.points.empty() || o.contours.empty()) {
      fill(path, ctm, clip, canvas, paint, alpha);
      return;
    }
    Coverage c{path.verbs(), path.points(), ctm, {}, {}};
    // Unclipped within FreeType's 16-bit span coordinates: a later frame
    // may clip the same text otherwise. The rasteriser clips by dropping
    // cells while keeping their cover, so coverage inside any clip is the
    // same as when drawn under that clip.
    FT_Outline outline = ft_outline_of(o.points, o.tags, o.contours);
    FT_Raster_Params params{};
    params.source = &outline;
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
    params.gray_spans = [](int y, int count, const FT_Span* s, void* user) {
      auto* cov = static_cast<Coverage*>(user);
      cov->rows.emplace_back(y, count);
      cov->spans.insert(cov->spans.end(), s, s + count);
    };
    params.user = &c;
    params.clip_box = within_outline(outline, {0, -32767, 32767, 0});
    if (params.clip_box.xMin >= params.clip_box.xMax ||
        params.clip_box.yMin >= params.clip_box.yMax)
      return;
    FT_Outline_Render(library, &outline, &params);
    if (it != kept_.end()) {  // another outline under the same hash
      kept_spans_ -= it->second.spans.size();
      kept_.erase(it);
    }
    if (kept_spans_ + c.spans.size() > kMaxKeptSpans || kept_.size() >= kMaxKeptTexts) {
      kept_.clear();
      kept_spans_ = 0;
    }
    kept_spans_ += c.spans.size();
    it = kept_.emplace(key, std::move(c)).first;
  }
  const Coverage& c = it->second;
  std::size_t at = 0;
  for (const auto& [y, count] : c.rows) {
    Spans::callback(y, count, c.spans.data() + at, &spans);
    at += static_cast<std::size_t>(count);
  }
}

void Rasterizer::outline_of(const Path& path, const Transform& ctm,
                            const std::function<void(Outline&)>& overflow) {
  Outline& o = fill_;
  o.clear();
  const auto end_contour = [&o] {
    const short last = static_cast<short>(o.points.size() - 1);
    if (!o.points.empty() && (o.contours.empty() || o.contours.back() != last))
      o.contours.push_back(last);
  };
  const auto& pts = path.points();
  std::size_t k = 0;
  bool open = false;
  for (PathVerb v : path.verbs()) {
    if (o.points.size() + 260 > kMaxOutlinePoints) {
      end_contour();
      overflow(o);
      o.clear();
      open = false;
    }
    switch (v) {
      case PathVerb::move:
        end_contour();
        o.points.push_back(to_ft(ctm.apply(pts[k++])));
        o.tags.push_back(FT_CURVE_TAG_ON);
        open = true;
        break;
      case PathVerb::line:
        if (!open) {  // a line after a close starts from the closed subpath's start
          o.points.push_back(to_ft(ctm.apply(pts[k > 0 ? k - 1 : k])));
          o.tags.push_back(FT_CURVE_TAG_ON);
          open = true;
        }
        o.points.push_back(to_ft(ctm.apply(pts[k++])));
        o.tags.push_back(FT_CURVE_TAG_ON);
        break;
      case PathVerb::cubic: {
        const Point from = ctm.apply(pts[k > 0 ? k - 1 : k]);
        if (!open) {
          o.points.push_back(to_ft(from));
          o.tags.push_back(FT_CURVE_TAG_ON);
          open = true;
        }
        flatten_cubic(
            [&o](Point p) {
              o.points.push_back(to_ft(p));
              o.tags.push_back(FT_CURVE_TAG_ON);
            },
            from, ctm.apply(pts[k]), ctm.apply(pts[k + 1]), ctm.apply(pts[k + 2]));
        k += 3;
        break;
      }
      case PathVerb::close:
        ++k;
        end_contour();
        open = false;
        break;
    }
  }
  end_contour();
}

void Rasterizer::dot(Point at, const StrokeStyle& style, Point direction) {
  const double h = style.width / 2.0;
  Path p;
  if (style.cap == LineCap::round) {
    p.add_circle(at.x, at.y, h);
  } else if (style.cap == LineCap::square) {
    // A square centred on the point, turned along the subpath's direction.
    const double len = std::hypot(direction.x, direction.y);
    const double ux = len > 0 ? direction.x / len : 1.0, uy = len > 0 ? direction.y / len : 0.0;
    p.move_to({at.x + h * (ux - uy), at.y + h * (uy + ux)});
    p.line_to({at.x + h * (-ux - uy), at.y + h * (-uy + ux)});
    p.line_to({at.x + h * (-ux + uy), at.y + h * (-uy - ux)});
    p.line_to({at.x + h * (ux + uy), at.y + h * (uy - ux)});
    p.close();
  } else {
    return;
  }
  std::size_t k = 0;
  for (PathVerb v : p.verbs()) {
    const int n = v == PathVerb::cubic ? 3 : 1;
    for (int i = 0; i < n; ++i) {
      if (v == PathVerb::close) {
        ++k;
        continue;
      }
      dots_.points.push_back(to_ft(p.points()[k++]));
      dots_.tags.push_back(v == PathVerb::cubic && i < 2 ? FT_CURVE_TAG_CUBIC : FT_CURVE_TAG_ON);
    }
    if (v == PathVerb::close) dots_.contours.push_back(static_cast<short>(dots_.points.size() - 1));
  }
}

void Rasterizer::segment(Point a, Point b, const StrokeStyle& style) {
  // One straight stroke: a rectangle along it, grown by half the width at
  // both ends for square caps, with half circles for round caps.
  const double h = style.width / 2.0;
  const double len = std::hypot(b.x - a.x, b.y - a.y);
  const double ux = (b.x - a.x) / len, uy = (b.y - a.y) / len;
  const double nx = -uy * h, ny = ux * h;  // half the width across
  if (style.cap == LineCap::square) {
    a = {a.x - ux * h, a.y - uy * h};
    b = {b.x + ux * h, b.y + uy * h};
  }
  const auto add = [this](Point p, char tag) {
    dots_.points.push_back(to_ft(p));
    dots_.tags.push_back(tag);
  };
  add({a.x + nx, a.y + ny}, FT_CURVE_TAG_ON);
  add({b.x + nx, b.y + ny}, FT_CURVE_TAG_ON);
  if (style.cap == LineCap::round) {
    // Two quarter circles about b from one side to the other, then about a.
    constexpr double k = 0.5522847498307936;
    const Point ends[2] = {b, a};
    for (int e = 0; e < 2; ++e) {
      const double s = e == 0 ? 1.0 : -1.0;  // forward at b, backward at a
      const Point c = ends[e];
      const double fx = s * ux * h, fy = s * uy * h, px = s * nx, py = s * ny;
      add({c.x + px + k * fx, c.y + py + k * fy}, FT_CURVE_TAG_CUBIC);
      add({c.x + fx + k * px, c.y + fy + k * py}, FT_CURVE_TAG_CUBIC);
      add({c.x + fx, c.y + fy}, FT_CURVE_TAG_ON);
      add({c.x + fx - k * px, c.y + fy - k * py}, FT_CURVE_TAG_CUBIC);
      add({c.x - px + k * fx, c.y - py + k * fy}, FT_CURVE_TAG_CUBIC);
      add({c.x - px, c.y - py}, FT_CURVE_TAG_ON);
      if (e == 0) add({a.x - nx, a.y - ny}, FT_CURVE_TAG_ON);
    }
  } else {
    add({b.x - nx, b.y - ny}, FT_CURVE_TAG_ON);
    add({a.x - nx, a.y - ny}, FT_CURVE_TAG_ON);
  }
  dots_.contours.push_back(static_cast<short>(dots_.points.size() - 1));
}

void Rasterizer::stroke_polyline(FT_Stroker stroker, const std::vector<Point>& pts, bool closed,
                                 const StrokeStyle& style) {
  // Drop repeated points; a subpath of one point is a dot.
  std::vector<Point>& run = dash_;
  run.clear();
  for (const Point& p : pts)
    if (run.empty() || std::hypot(p.x - run.back().x, p.y - run.back().y) > 1e-9) run.push_back(p);
  if (closed && run.size() > 1 &&
      std::hypot(run.front().x - run.back().x, run.front().y - run.back().y) <= 1e-9)
    run.pop_back();
  if (run.size() == 1) {
    dot(run[0], style, {1.0, 0.0});
    return;
  }
  if (run.empty()) return;
  if (run.size() == 2 && !closed) {
    segment(run[0], run[1], style);
    return;
  }
  for (std::size_t from = 0; from + 1 < run.size(); from += kMaxRunPoints) {
    const std::size_t to = std::min(run.size() - 1, from + kMaxRunPoints);
    const bool whole = from == 0 && to == run.size() - 1;
    FT_Vector v = to_ft(run[from]);
    FT_Stroker_BeginSubPath(stroker, &v, !(closed && whole));
    for (std::size_t i = from + 1; i <= to; ++i) {
      v = to_ft(run[i]);
      FT_Stroker_LineTo(stroker, &v);
    }
    FT_Stroker_EndSubPath(stroker);
  }
}

void Rasterizer::flush_stroke(FT_Stroker stroker, const Rect& clip, Canvas canvas,
                              const SvgPaint& paint, std::uint8_t alpha) {
  FT_UInt n_points = 0, n_contours = 0;
  if (FT_Stroker_GetCounts(stroker, &n_points, &n_contours) == 0 && n_points > 0) {
    Outline& o = stroke_;
    o.points.resize(n_points);
    o.tags.resize(n_points);
    o.contours.resize(n_contours);
    FT_Outline outline{};
    outline.points = o.points.data();
    outline.tags = o.tags.data();
    outline.contours = o.contours.data();
    FT_Stroker_Export(stroker, &outline);
    o.points.resize(static_cast<std::size_t>(outline.n_points));
    o.tags.resize(static_cast<std::size_t>(outline.n_points));
    o.contours.resize(static_cast<std::size_t>(outline.n_contours));
    draw(o, clip, canvas, paint, alpha);
  }
  FT_Stroker_Rewind(stroker);
}

void Rasterizer::stroke(FT_Stroker stroker, const Path& path, const Transform& ctm,
                        const StrokeStyle& style, const Rect& clip, Canvas canvas,
                        const SvgPaint& paint, std::uint8_t alpha) {
  if (!(style.width > 0.0)) return;
  // Device polylines, one per subpath.
  lines_.clear();
  const auto& pts = path.points();
  std::size_t k = 0;
  Point last{};
  for (PathVerb v : path.verbs()) {
    if (v == PathVerb::move) {
      lines_.push_back({{}, false});
    } else if (lines_.empty() || lines_.back().closed) {
      // A subpath that goes on after a close starts where the close ended.
      lines_.push_back({{ctm.apply(pts[k > 0 ? k - 1 : k])}, false});
      last = lines_.back().points.back();
    }
    Polyline& line = lines_.back();
    switch (v) {
      case PathVerb::move:
      case PathVerb::line:
        last = ctm.apply(pts[k++]);
        line.points.push_back(last);
        break;
      case PathVerb::cubic: {
        const Point c1 = ctm.apply(pts[k]), c2 = ctm.apply(pts[k + 1]), to = ctm.apply(pts[k + 2]);
        flatten_cubic([&line](Point p) { line.points.push_back(p); }, last, c1, c2, to);
        last = to;
        k += 3;
        break;
      }
      case PathVerb::close:
        ++k;
        line.closed = true;
        last = line.points.front();
        break;
    }
  }
  FT_Stroker_Set(stroker, static_cast<FT_Fixed>(std::lround(style.width * 32.0)), ft_cap(style.cap),
                 ft_join(style.join),
                 static_cast<FT_Fixed>(std::lround(style.miter_limit * 65536.0)));
  FT_Stroker_Rewind(stroker);
  dots_.clear();
  double period = 0.0;
  for (double d : style.dashes) period += d;
  std::vector<Point> piece;
  for (Polyline& line : lines_) {
    if (period <= 0.0) {
      stroke_polyline(stroker, line.points, line.closed, style);
    } else {
      if (line.closed && !line.points.empty()) line.points.push_back(line.points.front());
      // Walk the polyline through the dash pattern, from the dash offset.
      double phase = std::fmod(style.dash_offset, period);
      if (phase < 0.0) phase += period;
      std::size_t dash = 0;
      while (phase >= style.dashes[dash]) {
        phase -= style.dashes[dash];
        dash = (dash + 1) % style.dashes.size();
      }
      double left = style.dashes[dash] - phase;  // of the current dash or gap
      piece.clear();
      if (dash % 2 == 0 && !line.points.empty()) piece.push_back(line.points[0]);
      for (std::size_t i = 1; i < line.points.size(); ++i) {
        Point a = line.points[i - 1];
        const Point b = line.points[i];
        double seg = std::hypot(b.x - a.x, b.y - a.y);
        while (seg > left) {
          const double t = left / seg;
          const Point m{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
          if (dash % 2 == 0) {
            piece.push_back(m);
            stroke_polyline(stroker, piece, false, style);
            piece.clear();
          } else {
            piece.assign(1, m);
          }
          seg -= left;
          a = m;
          dash = (dash + 1) % style.dashes.size();
          left = style.dashes[dash];
        }
        left -= seg;
        if (dash % 2 == 0) piece.push_back(b);
      }
      if (dash % 2 == 0 && piece.size() > 1) stroke_polyline(stroker, piece, false, style);
    }
    FT_UInt n_points = 0, n_contours = 0;
    if (FT_Stroker_GetCounts(stroker, &n_points, &n_contours) == 0 && n_points > kStrokeFlushPoints)
      flush_stroke(stroker, clip, canvas, paint, alpha);
    if (dots_.points.size() > kMaxOutlinePoints / 2) {
      draw(dots_, clip, canvas, paint, alpha);
      dots_.clear();
    }
  }
  flush_stroke(stroker, clip, canvas, paint, alpha);
  if (!dots_.points.empty()) draw(dots_, clip, canvas, paint, alpha);
}

}  // namespace korvel::graphics
