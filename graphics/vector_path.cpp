/*
 * Records outlines as a list of verbs and a separate list of the points they consume, while
 * tracking the subpath start and the current point. Rectangles and circles are drawn through the
 * basic verbs; their reversed forms build the shape in a temporary path and let append mirror it.
 */
#include "graphics/vector_path.hpp"

namespace korvel::graphics {
namespace {

// Control-point distance of a quarter circle drawn as one cubic, per radius.
constexpr double kKappa = 0.5522847498307936;

}  // namespace

void Path::move_to(Point p) {
  verbs_.push_back(PathVerb::move);
  points_.push_back(p);
  start_ = current_ = p;
}

void Path::line_to(Point p) {
  verbs_.push_back(PathVerb::line);
  points_.push_back(p);
  current_ = p;
}

void Path::cubic_to(Point c1, Point c2, Point p) {
  verbs_.push_back(PathVerb::cubic);
  points_.push_back(c1);
  points_.push_back(c2);
  points_.push_back(p);
  current_ = p;
}

void Path::close() {
  verbs_.push_back(PathVerb::close);
  // Storing the start lets a reader draw the closing line without tracking the subpath.
  points_.push_back(start_);
  current_ = start_;
}

void Path::add_rect(double x, double y, double w, double h, double rx, double ry) {
  const double r = x + w, b = y + h;
  // One zero radius is enough to make all corners square.
  if (rx <= 0.0 || ry <= 0.0) {
    move_to({x, y});
    line_to({r, y});
    line_to({r, b});
    line_to({x, b});
    close();
    return;
  }
  const double kx = rx * kKappa, ky = ry * kKappa;
  // With x = 0, w = 10 and rx = 2, the top edge runs from 2 to 8 and the first corner's first
  // control point lies at 8 + 1.105 = 9.105.
  move_to({x + rx, y});
  line_to({r - rx, y});
  cubic_to({r - rx + kx, y}, {r, y + ry - ky}, {r, y + ry});
  line_to({r, b - ry});
  cubic_to({r, b - ry + ky}, {r - rx + kx, b}, {r - rx, b});
  line_to({x + rx, b});
  cubic_to({x + rx - kx, b}, {x, b - ry + ky}, {x, b - ry});
  line_to({x, y + ry});
  cubic_to({x, y + ry - ky}, {x + rx - kx, y}, {x + rx, y});
  close();
}

void Path::add_circle(double cx, double cy, double r) {
  const double k = r * kKappa;
  move_to({cx + r, cy});
  cubic_to({cx + r, cy + k}, {cx + k, cy + r}, {cx, cy + r});
  cubic_to({cx - k, cy + r}, {cx - r, cy + k}, {cx - r, cy});
  cubic_to({cx - r, cy - k}, {cx - k, cy - r}, {cx, cy - r});
  cubic_to({cx + k, cy - r}, {cx + r, cy - k}, {cx + r, cy});
  close();
}

void Path::add_rect_reversed(double x, double y, double w, double h, double rx, double ry) {
  // Mirrored in x about the rect's centre, which reverses the turn.
  Path p;
  p.add_rect(x, y, w, h, rx, ry);
  // For x = 10 and w = 4 this maps 10 to 14 and 14 to 10.
  append(p, Transform{-1.0, 1.0, 2.0 * x + w, 0.0});
}

void Path::add_circle_reversed(double cx, double cy, double r) {
  Path p;
  p.add_circle(cx, cy, r);
  append(p, Transform{-1.0, 1.0, 2.0 * cx, 0.0});
}

void Path::append(const Path& other, const Transform& t) {
  verbs_.insert(verbs_.end(), other.verbs_.begin(), other.verbs_.end());
  points_.reserve(points_.size() + other.points_.size());
  for (const Point& p : other.points_) points_.push_back(t.apply(p));
  // An empty `other` leaves the start and current points alone.
  if (!other.points_.empty()) {
    start_ = t.apply(other.start_);
    current_ = t.apply(other.current_);
  }
}

}  // namespace korvel::graphics
