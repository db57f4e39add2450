// From the element tree to the flattened drawing: inherited presentation
// attributes, clip paths by id, shapes built into paths, text shaped into
// outlines.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "graphics/svg.hpp"
#include "graphics/svg_values.hpp"
#include "graphics/svg_xml.hpp"

namespace korvel::graphics {
namespace {

// SVG's default white-space handling: line breaks are removed, tabs become
// spaces, leading and trailing spaces are dropped and each run of spaces is
// drawn as one.
std::string collapse_white_space(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  bool pending_space = false;
  for (char c : raw) {
    // A break leaves pending_space as it was, so a space before it still counts, while a break
    // alone joins the words around it.
    if (c == '\n' || c == '\r') continue;
    if (c == ' ' || c == '\t') {
      // A space is only remembered, and written once another character follows, so trailing ones
      // vanish; while text is empty nothing is remembered, so leading ones vanish too. Two spaces,
      // a, a tab, a space, b and a space give "a b".
      pending_space = !text.empty();
      continue;
    }
    if (pending_space) text.push_back(' ');
    pending_space = false;
    text.push_back(c);
  }
  return text;
}

enum class Anchor : std::uint8_t { start, middle, end };

// The inherited presentation attributes.
struct Style {
  SvgPaint fill{true, 0, 0, 0};  // SVG's default fill is black
  SvgStroke stroke;
  double font_size = 16.0;
  Anchor anchor = Anchor::start;
};

// Thrown at the first malformed value, from any depth of the tree, and caught in parse_svg, where
// the message becomes the error.
struct Failure {
  std::string message;
};

// Walks the element tree twice, first for the clip rectangles and then for the drawing, which it
// appends straight to the caller's document. Nothing is rolled back on a Failure, so the caller
// must discard the document then.
class Reader {
 public:
  Reader(const SvgOptions& options, SvgDocument& doc) : options_(options), doc_(doc) {}

  void root(const XmlElement& svg) {
    if (svg.name != "svg") throw Failure{"the root element is not svg"};
    // Must run before children, because element looks a clip path up at once; this way one defined
    // after its first use is still found.
    collect_clips(svg);
    std::optional<std::vector<double>> box;
    if (const auto* v = svg.attribute("viewBox")) {
      box = parse_number_list(*v);
      // Testing for "not greater than zero" refuses NaN as well; both sizes are divisors below.
      if (!box || box->size() != 4 || !((*box)[2] > 0.0) || !((*box)[3] > 0.0))
        throw Failure{"bad viewBox"};
    }
    const auto size = [&](const char* key, double fallback) {
      const auto* v = svg.attribute(key);
      if (v == nullptr) return fallback;
      const auto n = parse_length(*v);
      if (!n || *n < 0.0) throw Failure{std::string("bad ") + key};
      return *n;
    };
    doc_.width = size("width", box ? (*box)[2] : 0.0);
    doc_.height = size("height", box ? (*box)[3] : 0.0);
    // The smaller ratio makes the whole box fit, and the spare room is split evenly. For a size of
    // 200 by 100 and viewBox 10 0 50 50, k is min(4, 2) = 2 and the x shift is (200 - 100) / 2 - 2
    // * 10 = 30, so x = 10 lands on 50 and x = 60 on 150.
    if (box) {
      // preserveAspectRatio's default: uniform scale, centred (xMidYMid meet).
      const double k = std::min(doc_.width / (*box)[2], doc_.height / (*box)[3]);
      doc_.view = {k, k, (doc_.width - k * (*box)[2]) / 2.0 - k * (*box)[0],
                   (doc_.height - k * (*box)[3]) / 2.0 - k * (*box)[1]};
    }
    Style style;
    children(svg, style);
  }

 private:
  // clipPath elements anywhere in the tree, by id; each holds one rect.
  void collect_clips(const XmlElement& e) {
    for (const XmlElement& c : e.children) {
      if (c.name == "clipPath") {
        const auto* id = c.attribute("id");
        if (id == nullptr) continue;
        std::optional<Rect> rect;
        for (const XmlElement& r : c.children) {
          if (r.name != "rect") continue;
          if (rect) throw Failure{"a clip path holds more than one rect"};
          const double x = length(r, "x", 0.0), y = length(r, "y", 0.0);
          const double w = length(r, "width", 0.0), h = length(r, "height", 0.0);
          if (w < 0.0 || h < 0.0) throw Failure{"negative clip size"};
          Transform t;
          if (const auto* tr = r.attribute("transform")) t = transform(*tr);
          // Two opposite corners are enough, since transforms only scale and translate. A negative
          // scale swaps them, so the minimum and maximum restore the order: x from 0 to 10 under
          // scale -1 becomes -10 to 0.
          const Point a = t.apply({x, y}), b = t.apply({x + w, y + h});
          rect =
              Rect{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
        }
        // A later clipPath with the same id replaces the earlier one.
        clips_[*id] = rect.value_or(Rect{});  // no rect: nothing shows through
      }
      collect_clips(c);
    }
  }

  // Only a missing attribute gives the fallback; a malformed one rejects the text. Negative values
  // pass, as positions may be negative, so callers check sizes themselves.
  static double length(const XmlElement& e, const char* key, double fallback) {
    const auto* v = e.attribute(key);
    if (v == nullptr) return fallback;
    const auto n = parse_length(*v);
    if (!n) throw Failure{std::string("bad ") + key + " on " + e.name};
    return *n;
  }

  static Transform transform(const std::string& text) {
    const auto t = parse_transform(text);
    if (!t) throw Failure{"bad transform \"" + text + "\""};
    return *t;
  }

  // Overwrites only the fields whose attributes are present, so s must arrive holding the
  // inherited values. Other keys are ignored here; opacity is among them because it is not
  // inherited, and element reads it itself.
  static void apply_style(const XmlElement& e, Style& s) {
    for (const auto& attribute : e.attributes) {
      // Named references, not structured bindings, so that the lambdas below
      // may capture them.
      const std::string& key = attribute.first;
      const std::string& value = attribute.second;
      const auto paint = [&] {
        const auto p = parse_paint(value);
        if (!p) throw Failure{"bad colour \"" + value + "\""};
        return *p;
      };
      const auto number = [&] {
        const auto n = parse_length(value);
        if (!n) throw Failure{"bad " + key + " \"" + value + "\""};
        return *n;
      };
      if (key == "fill") {
        s.fill = paint();
      } else if (key == "stroke") {
        s.stroke.paint = paint();
      } else if (key == "stroke-width") {
        s.stroke.width = number();
      } else if (key == "stroke-miterlimit") {
        s.stroke.miter_limit = std::max(1.0, number());
      } else if (key == "stroke-dashoffset") {
        s.stroke.dash_offset = number();
      } else if (key == "font-size") {
        s.font_size = number();
      } else if (key == "stroke-linecap") {
        if (value == "butt")
          s.stroke.cap = LineCap::butt;
        else if (value == "round")
          s.stroke.cap = LineCap::round;
        else if (value == "square")
          s.stroke.cap = LineCap::square;
        else
          throw Failure{"bad stroke-linecap"};
      } else if (key == "stroke-linejoin") {
        if (value == "miter")
          s.stroke.join = LineJoin::miter;
        else if (value == "round")
          s.stroke.join = LineJoin::round;
        else if (value == "bevel")
          s.stroke.join = LineJoin::bevel;
        else
          throw Failure{"bad stroke-linejoin"};
      } else if (key == "text-anchor") {
        if (value == "start")
          s.anchor = Anchor::start;
        else if (value == "middle")
          s.anchor = Anchor::middle;
        else if (value == "end")
          s.anchor = Anchor::end;
        else
          throw Failure{"bad text-anchor"};
      } else if (key == "stroke-dasharray") {
        // Clearing first lets "none" switch off a list inherited from the parent.
        s.stroke.dashes.clear();
        if (value == "none") continue;
        auto list = parse_number_list(value);
        if (!list) throw Failure{"bad stroke-dasharray"};
        double sum = 0.0;
        for (double d : *list) {
          if (d < 0.0) throw Failure{"negative dash"};
          sum += d;
        }
        // A list of zeros has no length to step along, so dashes stays empty and the stroke is
        // solid.
        if (sum > 0.0) {
          s.stroke.dashes = std::move(*list);
          if (s.stroke.dashes.size() % 2 == 1)  // an odd list is repeated once
            s.stroke.dashes.insert(s.stroke.dashes.end(), s.stroke.dashes.begin(),
                                   s.stroke.dashes.end());
        }
      }
    }
  }

  void children(const XmlElement& parent, const Style& style) {
    for (const XmlElement& c : parent.children) element(c, style);
  }

  void element(const XmlElement& e, const Style& inherited) {
    if (e.name == "defs" || e.name == "clipPath") return;  // drawn only by reference
    const bool group = e.name == "g" || e.name == "svg";
    const bool shape =
        e.name == "rect" || e.name == "circle" || e.name == "path" || e.name == "text";
    if (!group && !shape) return;  // outside the subset: skipped with its children
    // A copy, so that what this element sets reaches its children but not its siblings.
    Style style = inherited;
    apply_style(e, style);
    double opacity = 1.0;
    if (const auto* o = e.attribute("opacity")) {
      const auto n = parse_number(*o);
      if (!n) throw Failure{"bad opacity"};
      opacity = std::clamp(*n, 0.0, 1.0);
    }
    Transform t;
    if (const auto* tr = e.attribute("transform")) t = transform(*tr);
    std::optional<Rect> clip;
    if (const auto* cp = e.attribute("clip-path")) {
      std::string_view ref = *cp;
      if (ref != "none") {
        if (ref.size() < 6 || ref.substr(0, 5) != "url(#" || ref.back() != ')')
          throw Failure{"bad clip-path"};
        // The five characters before the id and the closing bracket are cut off: "url(#a)" has 7
        // characters, so one is taken from position 5, giving "a".
        const auto found = clips_.find(std::string(ref.substr(5, ref.size() - 6)));
        if (found == clips_.end()) throw Failure{"unknown clip path " + std::string(ref)};
        clip = found->second;
      }
    }
    // A group of its own where a transform, a clip or a group opacity
    // applies; a shape's opacity stays on the shape.
    const bool own_group = e.attribute("transform") != nullptr || clip || (group && opacity < 1.0);
    if (own_group) {
      SvgItem g;
      g.kind = SvgItem::Kind::begin_group;
      g.transform = t;
      g.clipped = clip.has_value();
      if (clip) g.clip = *clip;
      // A shape keeps its opacity on its own item, so its group must stay at 1; otherwise a shape
      // at 0.5 with a transform would be drawn at 0.25.
      g.opacity = group ? opacity : 1.0;
      doc_.items.push_back(std::move(g));
    }
    if (group) {
      children(e, style);
    } else {
      SvgItem item;
      item.kind = SvgItem::Kind::shape;
      item.fill = style.fill;
      item.stroke = style.stroke;
      item.opacity = opacity;
      if (build_shape(e, style, item)) doc_.items.push_back(std::move(item));
    }
    // Pushed even when build_shape added nothing, so that begin and end items stay paired.
    if (own_group) {
      SvgItem end;
      end.kind = SvgItem::Kind::end_group;
      doc_.items.push_back(std::move(end));
    }
  }

  // False when the element draws nothing (zero size, empty text).
  bool build_shape(const XmlElement& e, const Style& style, SvgItem& item) {
    if (e.name == "rect") {
      const double x = length(e, "x", 0.0), y = length(e, "y", 0.0);
      const double w = length(e, "width", 0.0), h = length(e, "height", 0.0);
      if (w < 0.0 || h < 0.0) throw Failure{"negative rect size"};
      if (w == 0.0 || h == 0.0) return false;
      const auto* rx_attr = e.attribute("rx");
      const auto* ry_attr = e.attribute("ry");
      // -1 marks a radius as not given, and a negative value in the text is treated the same way.
      double rx = rx_attr ? length(e, "rx", 0.0) : -1.0;
      double ry = ry_attr ? length(e, "ry", 0.0) : -1.0;
      if (rx < 0.0) rx = ry;  // one radius given serves both
      if (ry < 0.0) ry = rx;
      // With neither radius given both are still -1 here and become 0, for square corners. With
      // only rx = 8 on a rect of 100 by 10, ry is also 8 at first and is then cut to 5, while rx
      // stays 8.
      rx = std::clamp(rx, 0.0, w / 2.0);
      ry = std::clamp(ry, 0.0, h / 2.0);
      item.path.add_rect(x, y, w, h, rx, ry);
      item.figure = SvgItem::Figure::rect;
      item.box = Rect{x, y, x + w, y + h};
      item.rx = rx;
      item.ry = ry;
      return true;
    }
    if (e.name == "circle") {
      const double r = length(e, "r", 0.0);
      if (r < 0.0) throw Failure{"negative radius"};
      if (r == 0.0) return false;
      const double cx = length(e, "cx", 0.0), cy = length(e, "cy", 0.0);
      item.path.add_circle(cx, cy, r);
      item.figure = SvgItem::Figure::circle;
      item.box = Rect{cx - r, cy - r, cx + r, cy + r};
      return true;
    }
    if (e.name == "path") {
      const auto* d = e.attribute("d");
      if (d == nullptr) return false;
      auto path = parse_path_data(*d);
      if (!path) throw Failure{"bad path data \"" + *d + "\""};
      item.path = std::move(*path);
      // A path that parses to nothing is not an error; it just adds no item.
      return !item.path.empty();
    }
    // text: one line at (x, y), shaped with the database's face
    if (options_.fonts == nullptr || e.text.empty()) return false;
    // Collapsed before shaping, so that dropped spaces do not count in the advance used for
    // anchoring.
    const std::string text = collapse_white_space(e.text);
    if (text.empty()) return false;
    ShapedLine line = options_.fonts->shape(text, style.font_size);
    if (line.outline.empty()) return false;
    double x = length(e, "x", 0.0);
    // The anchor moves the line left by part of its advance: with x = 100 and an advance of 40,
    // middle starts at 80 and end at 60.
    if (style.anchor == Anchor::middle) x -= line.advance / 2.0;
    if (style.anchor == Anchor::end) x -= line.advance;
    item.path.append(line.outline, Transform{1.0, 1.0, x, length(e, "y", 0.0)});
    // Clears the stroke that element copied from the inherited style.
    item.stroke.paint = SvgPaint{};  // text is filled only
    item.figure = SvgItem::Figure::text;
    return true;
  }

  const SvgOptions& options_;
  SvgDocument& doc_;
  // Filled by collect_clips before drawing starts and only read afterwards; the rectangles already
  // include the transform of their own rect element.
  std::map<std::string, Rect, std::less<>> clips_;
};

}  // namespace

SvgParse parse_svg(std::string_view text, const SvgOptions& options) {
  SvgParse out;
  XmlParse xml = parse_xml(text, options.max_bytes, options.max_depth);
  if (!xml.ok) {
    out.error = std::move(xml.error);
    return out;
  }
  try {
    Reader(options, out.document).root(xml.root);
    out.ok = true;
  } catch (const Failure& f) {
    out.error = f.message;
    // The size and some items may have been written before the failure, and a rejected text must
    // not hand out a partial drawing.
    out.document = {};
  }
  return out;
}

}  // namespace korvel::graphics
