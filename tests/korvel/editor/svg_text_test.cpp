#include "korvel/editor/svg_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "tests/support/xml_check.hpp"

namespace korvel {
namespace {

std::string number(double v) {
  std::string s;
  append_number(s, v);
  return s;
}
std::string number(float v) {
  std::string s;
  append_number(s, v);
  return s;
}

TEST(SvgNumbers, ShortestRoundTripInFixedNotation) {
  const std::pair<double, const char*> cases[] = {
      {1045.0, "1045"},
      {91.35483870967741, "91.35483870967741"},
      {-0.5, "-0.5"},
      {-0.0, "0"},
      {282.5, "282.5"},
      {1e-7, "0.0000001"},  // never an exponent
      {1e21, "1000000000000000000000"},
      {48 + 322 * (42.0 / 31.0), "484.258064516129"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(number(v), text) << v;
  // A float is written in its own shortest form, not the double's.
  EXPECT_EQ(number(0.22f * 0.5f), "0.11");
  EXPECT_EQ(number(0.1f), "0.1");
  EXPECT_EQ(number(-0.0f), "0");
  // Every written double reads back exactly.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> dist(-2000.0, 2000.0);
  for (int i = 0; i < 2000; ++i) {
    const double v = dist(rng);
    const std::string text = number(v);
    double read = 0;
    std::from_chars(text.data(), text.data() + text.size(), read);
    EXPECT_EQ(read, v) << text;
  }
}

TEST(SvgNumbers, FixedDecimalsRoundTheExactValueTiesToEven) {
  struct Case {
    double v;
    int decimals;
    bool sign;
    const char* text;
  };
  const Case cases[] = {
      {0.125, 2, false, "0.12"},  // an exact tie goes to the even digit
      {0.375, 2, false, "0.38"},  //
      {2.5, 0, false, "2"},       //
      {3.5, 0, false, "4"},       //
      {0.15, 1, false, "0.1"},    // 0.15 is 0.1499999... in binary
      {0.2, 2, false, "0.20"},    //
      {120, 1, false, "120.0"},   //
      {-3.5, 1, false, "-3.5"},   //
      {-0.04, 1, false, "0.0"},   // rounds to zero from below: no minus sign
      {-0.0, 2, false, "0.00"},   //
      {-0.004, 0, true, "+0"},    // and the plus sign where the text carries one
      {0.0, 1, true, "+0.0"},     //
      {12, 1, true, "+12.0"},     //
      {-12, 1, true, "-12.0"},    //
      {1e-9, 3, false, "0.000"},  //
      {55.0000038, 0, false, "55"},
  };
  for (const Case& c : cases) EXPECT_EQ(fixed_text(c.v, c.decimals, c.sign), c.text) << c.v;
}

// n replacement characters, U+FFFD.
std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xEF\xBF\xBD";
  return s;
}

TEST(XmlEscape, ReplacesMarkupAndEverythingXmlForbids) {
  const std::pair<std::string, std::string> cases[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f"},
      {"&amp;", "&amp;amp;"},  // "&" first, so inserted entities stay intact
      {std::string("x\0y", 3), "x\xEF\xBF\xBDy"},
      {"\x01\x08\x0B\x0C\x0E\x1F", fffd(6)},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},                        // allowed controls pass
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // U+FFFE, U+FFFF
      {"\xE2\x80\xA2 \xF0\x9F\x8E\xB9 \x7F", "\xE2\x80\xA2 \xF0\x9F\x8E\xB9 \x7F"},
      {"\x80", "\xEF\xBF\xBD"},                                  // lone continuation byte
      {"\xC3", "\xEF\xBF\xBD"},                                  // cut short at the end
      {"\xE2\x80x", "\xEF\xBF\xBDx"},                            // cut short: one replacement
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // beyond U+10FFFF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xml_escape(in), out);
}

TEST(XmlEscape, AnyBytesMakeAWellFormedTextElement) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 40);
  for (int i = 0; i < 3000; ++i) {
    std::string text(static_cast<std::size_t>(length(rng)), ' ');
    for (char& c : text) c = static_cast<char>(byte(rng));
    std::string svg = "<svg>";
    svg_text_element(svg, 1, 2, 10, "#000", text, "start");
    svg += "</svg>";
    const auto error = test::xml_error(svg);
    EXPECT_FALSE(error) << *error;
    if (error) break;
  }
}

TEST(Utf8, CountsCutsAndKeepsCharactersWhole) {
  const std::string text = "a\xC3\xA9\xE2\x80\xA2\xF0\x9F\x8E\xB9z";  // a é • 🎹 z
  EXPECT_EQ(utf8_length(text), 5u);
  EXPECT_EQ(utf8_prefix(text, 3), "a\xC3\xA9\xE2\x80\xA2");
  EXPECT_EQ(utf8_prefix(text, 99), text);
  EXPECT_EQ(utf8_suffix(text, 2), "\xF0\x9F\x8E\xB9z");
  EXPECT_EQ(utf8_suffix(text, 9), text);
  // An invalid sequence counts as one character, as it is drawn.
  EXPECT_EQ(utf8_length("\xE2\x80x\x80"), 3u);
  EXPECT_EQ(utf8_prefix("\xE2\x80x", 1), "\xE2\x80");
}

TEST(SvgElements, TextAndButtonTemplates) {
  std::string out;
  svg_text_element(out, 30, 66.5, 43, "#e5e7df", "A&B", "middle");
  EXPECT_EQ(out,
            "<text x=\"30\" y=\"66.5\" fill=\"#e5e7df\" font-size=\"43\" "
            "text-anchor=\"middle\">A&amp;B</text>");
  out.clear();
  svg_plain_button(out, 868, 40, 56, 38, "SAVE");
  EXPECT_EQ(out,
            "<rect x=\"868\" y=\"40\" width=\"56\" height=\"38\" rx=\"4\" fill=\"#222628\" "
            "stroke=\"#3d4142\"/><text x=\"896\" y=\"63\" fill=\"#d8dad5\" font-size=\"11\" "
            "text-anchor=\"middle\">SAVE</text>");
}

}  // namespace
}  // namespace korvel
