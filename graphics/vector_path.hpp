// Vector geometry shared by the SVG reader, the font database and the
// rasteriser: paths of lines and cubic curves, and the scale-and-translate
// transforms that the drawn panel uses (it has no rotation or skew).
#pragma once

#include <cstdint>
#include <vector>

namespace korvel::graphics {

struct Point {
  double x = 0.0;
  double y = 0.0;
};

// x' = sx x + tx, y' = sy y + ty.
struct Transform {
  double sx = 1.0;
  double sy = 1.0;
  double tx = 0.0;
  double ty = 0.0;

  Point apply(Point p) const { return {sx * p.x + tx, sy * p.y + ty}; }
  // This transform after `inner`: p -> this(inner(p)).
  Transform then_after(const Transform& inner) const {
    return {sx * inner.sx, sy * inner.sy, sx * inner.tx + tx, sy * inner.ty + ty};
  }
};

struct Rect {
  double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;  // x0 <= x1, y0 <= y1
  bool empty() const { return !(x0 < x1 && y0 < y1); }
};

enum class PathVerb : std::uint8_t { move, line, cubic, close };

// Subpaths of straight lines and cubic curves. A move starts a subpath; close
// ends it with a line back to its start. Lines and closes take one point from
// `points`, cubics three (two controls, then the end), moves one.
class Path {
 public:
  void move_to(Point p);
  void line_to(Point p);
  void cubic_to(Point c1, Point c2, Point p);
  void close();
  // The outline of an axis-aligned rectangle with corner radii (already
  // limited to half the sides), clockwise on screen from the top left.
  void add_rect(double x, double y, double w, double h, double rx, double ry);
  void add_circle(double cx, double cy, double r);
  // The same outlines turning the other way (holes under the non-zero rule).
  void add_rect_reversed(double x, double y, double w, double h, double rx, double ry);
  void add_circle_reversed(double cx, double cy, double r);
  // Appends `other` moved and scaled by `t`.
  void append(const Path& other, const Transform& t);

  bool empty() const { return verbs_.empty(); }
  const std::vector<PathVerb>& verbs() const { return verbs_; }
  const std::vector<Point>& points() const { return points_; }
  // The point the last verb ended at (the subpath start after a close).
  Point current() const { return current_; }

 private:
  std::vector<PathVerb> verbs_;
  std::vector<Point> points_;
  Point start_{};
  Point current_{};
};

}  // namespace korvel::graphics
