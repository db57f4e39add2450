// The SVG reader: number and path forms, transforms, colours, what it
// rejects, and the document it builds (groups, clips, inherited style).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "graphics/svg.hpp"
#include "graphics/svg_values.hpp"

namespace korvel::graphics {
namespace {

// Parses path data into its points. A refused text records a failure without ending the test and
// yields an empty vector, so callers assert the size before they index into the result.
std::vector<Point> points_of(const std::string& d) {
  const auto path = parse_path_data(d);
  EXPECT_TRUE(path.has_value()) << d;
  return path ? path->points() : std::vector<Point>{};
}

TEST(SvgValues, NumbersInEveryFormTheWriterAndOthersUse) {
  struct Case {
    const char* text;
    // No value marks a text that must be refused, as opposed to one that reads as 0.
    std::optional<double> value;
  } cases[] = {{"1045", 1045},
               {"91.35483870967741", 91.35483870967741},
               {"-0.5", -0.5},
               {".82", 0.82},
               {"+3", 3},
               {"1e3", 1000},
               {"2.5E-1", 0.25},
               {" 7 ", 7},
               {"5.", 5},
               {"", std::nullopt},
               {"-", std::nullopt},
               {"1e", std::nullopt},
               {"abc", std::nullopt},
               {"1 2", std::nullopt},
               {"inf", std::nullopt},
               {"nan", std::nullopt},
               {"0x10", std::nullopt},
               {"1e999", std::nullopt}};
  for (const Case& c : cases) {
    const auto v = parse_number(c.text);
    // Whether there is a value is compared first, and fatally, because the check below
    // dereferences both sides.
    ASSERT_EQ(v.has_value(), c.value.has_value()) << '"' << c.text << '"';
    if (v) {
      EXPECT_DOUBLE_EQ(*v, *c.value) << c.text;
    }
  }
  EXPECT_EQ(parse_length("12px"), 12.0);
  EXPECT_EQ(parse_length("12%"), std::nullopt);
}

TEST(SvgValues, PathDataInBothNumberFormsAndRelativeForms) {
  // H gives only an x, so the second point keeps y = 118 from the move.
  auto p = points_of("M28 118H1092");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].x, 1092);
  EXPECT_EQ(p[1].y, 118);
  p = points_of("M 230 136 V 373 M 478 136 V 373");
  // Each M starts a new subpath in the same point list: (230,136), (230,373), (478,136),
  // (478,373).
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[3].x, 478);
  EXPECT_EQ(p[3].y, 373);
  // Numbers run together: "-0.5.5" is -0.5 then 0.5; a sign starts a number.
  p = points_of("M-0.5.5L1-1");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].x, -0.5);
  EXPECT_EQ(p[0].y, 0.5);
  EXPECT_EQ(p[1].x, 1);
  EXPECT_EQ(p[1].y, -1);
  // Pairs after a move are lines; relative commands add to the current point;
  // Z goes back to the start.
  p = points_of("m10 140 20 0 l.5 5 h-20.5 v-2.5e0z");
  // The points are (10,140), (30,140), (30.5,145), (10,145), (10,142.5), and the close adds the
  // start (10,140) again as a sixth.
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[1].x, 30);
  EXPECT_EQ(p[2].x, 30.5);
  EXPECT_EQ(p[2].y, 145);
  EXPECT_EQ(p[3].x, 10);
  EXPECT_EQ(p[4].y, 142.5);
  EXPECT_EQ(p[5].x, 10);
  EXPECT_EQ(p[5].y, 140);
  // The envelope contour's form: fixed decimals and a trailing space.
  p = points_of("M 56.00 244.50 L 57.00 244.25 ");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].y, 244.25);

  // Besides incomplete commands and paths without a leading move, the list holds complete C and Q
  // curves: path data with curves is refused as a whole, not drawn in part.
  for (const char* bad : {"L 1 2", "M 1", "M 1 2 C 1 2 3 4 5 6", "M 1 2 Q 1 2 3 4", "1 2",
                          "M 1 2 Z 3 4", "M 1 2 L x 3", "Z"})
    EXPECT_FALSE(parse_path_data(bad).has_value()) << bad;
}

TEST(SvgValues, TransformsColoursAndLists) {
  // The rightmost transform applies first: (350,238) moves to (322,121), is scaled to about
  // (436.26,163.94), then moves by (48,188).
  const auto t = parse_transform("translate(48 188) scale(1.3548387096774193) translate(-28 -117)");
  ASSERT_TRUE(t.has_value());
  // The EQ panel's design point (350, 238) lands at the dial's screen centre.
  const Point c = t->apply({350, 238});
  EXPECT_NEAR(c.x, 484.258064516129, 1e-9);
  EXPECT_NEAR(c.y, 188 + 121 * 1.3548387096774193, 1e-9);
  // Functions may follow each other without a space, and translate with one number leaves y alone:
  // (1,1) becomes (2,1), then (4,3).
  const auto s = parse_transform("scale(2,3)translate(1)");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->apply({1, 1}).x, 4);
  EXPECT_EQ(s->apply({1, 1}).y, 3);
  // Rotation, skew and matrix are refused even when well formed, since a transform here holds just
  // a scale and an offset per axis.
  for (const char* bad :
       {"rotate(45)", "matrix(1 0 0 1 0 0)", "translate(1", "scale()", "skewX(3)"})
    EXPECT_FALSE(parse_transform(bad).has_value()) << bad;

  const auto paint = parse_paint("#ed6c46");
  ASSERT_TRUE(paint && paint->visible);
  EXPECT_EQ(paint->r, 0xed);
  EXPECT_EQ(paint->g, 0x6c);
  EXPECT_EQ(paint->b, 0x46);
  // Each digit of the short form is doubled, so f gives 0xff = 255 and 0 gives 0.
  const auto short_form = parse_paint("#ff0");
  ASSERT_TRUE(short_form.has_value());
  EXPECT_EQ(short_form->g, 255);
  EXPECT_EQ(short_form->b, 0);
  // "none" is a successful parse of an invisible paint, distinct from the empty result of a
  // malformed colour.
  EXPECT_FALSE(parse_paint("none")->visible);
  // Colour names are refused along with wrong digit counts and digits that are not hexadecimal.
  for (const char* bad : {"#12", "#ggg", "red", "", "#1234567"})
    EXPECT_FALSE(parse_paint(bad).has_value()) << bad;

  EXPECT_EQ(parse_number_list("3 3")->size(), 2u);
  EXPECT_EQ(parse_number_list("10,4, 2")->size(), 3u);
  EXPECT_FALSE(parse_number_list("3 x").has_value());
}

// The opening tag is left unclosed on purpose: each user appends a body and, unless the cut itself
// is under test, the closing tag.
constexpr const char* kHead =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"50\">";

SvgParse parse(const std::string& body) {
  return parse_svg(std::string(kHead) + body + "</svg>", SvgOptions{});
}

TEST(SvgReader, RejectsMalformedTextWithAReason) {
  const std::string rejected[] = {
      std::string(kHead) + "<rect",                // cut short
      "<svg width='10' height='10'><rect></svg>",  // mismatched tags
      "<html/>",                                   // not SVG
      "",                                          // empty
      std::string(kHead) + "<rect width='x' height='1'/></svg>",
      std::string(kHead) + "<rect width='-1' height='1'/></svg>",
      std::string(kHead) + "<rect width='1' height='1' fill='#12'/></svg>",
      std::string(kHead) + "<path d='M 1 2 C 3 4 5 6 7 8'/></svg>",
      std::string(kHead) + "<g transform='rotate(4)'/></svg>",
      std::string(kHead) + "<g clip-path='url(#nowhere)'/></svg>",
      std::string(kHead) + "<text font-size='big'>a</text></svg>",
      std::string(kHead) + "<rect width='1' height='1' stroke-linecap='pointy'/></svg>",
      // Entity definitions (and with them entity expansion bombs) are refused.
      "<!DOCTYPE svg [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
      "<svg width='1' height='1'><text>&b;</text></svg>",
  };
  // A refusal has three parts: ok is false, a reason is given, and no items remain, so a caller
  // cannot draw a half-built document.
  for (const std::string& text : rejected) {
    const SvgParse r = parse_svg(text, SvgOptions{});
    EXPECT_FALSE(r.ok) << text;
    EXPECT_FALSE(r.error.empty()) << text;
    EXPECT_TRUE(r.document.items.empty()) << text;
  }
}

TEST(SvgReader, BoundsDepthAndSize) {
  // The 70 groups are properly closed, so the nesting depth is the only thing left to refuse.
  std::string deep(kHead);
  for (int i = 0; i < 70; ++i) deep += "<g>";
  for (int i = 0; i < 70; ++i) deep += "</g>";
  deep += "</svg>";
  EXPECT_FALSE(parse_svg(deep, SvgOptions{}).ok);
  SvgOptions small;
  // The document below is valid but longer than 64 bytes, so only the size limit can reject it.
  small.max_bytes = 64;
  EXPECT_FALSE(parse_svg(std::string(kHead) + "<rect width='1' height='1'/></svg>", small).ok);
}

TEST(SvgReader, BuildsGroupsClipsAndInheritedStyle) {
  const SvgParse r = parse(
      "<defs><clipPath id='c'><rect x='10' y='5' width='20' height='8'/></clipPath></defs>"
      "<g stroke='#ff0000' stroke-width='3' stroke-dasharray='3' stroke-linecap='round'>"
      "<g transform='translate(5 6) scale(2)' clip-path='url(#c)' opacity='0.5'>"
      "<rect width='4' height='4' rx='9'/></g>"
      "<circle cx='1' cy='2' r='0'/>"  // draws nothing
      "<path d='M0 0H10' fill='none' opacity='.82'/></g>"
      "<unknown><rect width='1' height='1'/></unknown>");  // skipped with its children
  ASSERT_TRUE(r.ok) << r.error;
  const auto& items = r.document.items;
  // The four items are the inner group's begin, its rect, its end, and the path. The outer group
  // only carries style, which is copied into the shapes, so it adds no item; nor do the
  // zero-radius circle and the unknown element. The check is fatal because the lines below index
  // into the list.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].kind, SvgItem::Kind::begin_group);
  EXPECT_EQ(items[0].transform.sx, 2);
  // The scale applies before the translation, so the offset stays 5 and is not doubled.
  EXPECT_EQ(items[0].transform.tx, 5);
  EXPECT_TRUE(items[0].clipped);
  EXPECT_EQ(items[0].clip.x0, 10);
  // The clip is held as edges, not as a size: y = 5 plus height 8 gives 13.
  EXPECT_EQ(items[0].clip.y1, 13);
  EXPECT_EQ(items[0].opacity, 0.5);
  const SvgItem& rect = items[1];
  EXPECT_EQ(rect.kind, SvgItem::Kind::shape);
  EXPECT_TRUE(rect.fill.visible);  // SVG's black default
  EXPECT_EQ(rect.fill.r, 0);
  // The stroke comes from the outer group, through the inner one that sets none of its own.
  EXPECT_EQ(rect.stroke.paint.r, 255);
  // The width stays in user units; the inner group's scale of 2 is not multiplied in here.
  EXPECT_EQ(rect.stroke.width, 3);
  EXPECT_EQ(rect.stroke.cap, LineCap::round);
  EXPECT_EQ(rect.stroke.dashes, (std::vector<double>{3, 3}));  // an odd list repeats
  // rx is limited to half the side: the rect is a circle of radius 2.
  EXPECT_EQ(rect.path.points().front().x, 2);
  EXPECT_EQ(items[2].kind, SvgItem::Kind::end_group);
  EXPECT_FALSE(items[3].fill.visible);
  // Opacity on a single shape is kept on its own item instead of opening a group around it.
  EXPECT_DOUBLE_EQ(items[3].opacity, 0.82);
  EXPECT_EQ(r.document.width, 100);
  EXPECT_EQ(r.document.height, 50);
}

TEST(SvgReader, ViewBoxMapsUniformlyAndCentred) {
  const SvgParse r = parse_svg("<svg width='200' height='100' viewBox='10 0 100 100'/>", {});
  ASSERT_TRUE(r.ok) << r.error;
  const Point p = r.document.view.apply({10, 0});
  // The scale is the smaller of 200/100 and 100/100, so 1. The spare 100 units of width are split
  // evenly, which puts the box's left edge, x = 10, at 50.
  EXPECT_EQ(p.x, 50);  // scale 1, the 100-wide box centred in 200
  EXPECT_EQ(p.y, 0);
}

}  // namespace
}  // namespace korvel::graphics
