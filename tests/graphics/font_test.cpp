// The embedded face: what it is, which characters of the editor's fixed
// texts it draws, and HarfBuzz's shaping (kerning, advances).
#include <gtest/gtest.h>

#include <string>

#include "graphics/font.hpp"

namespace korvel::graphics {
namespace {

// Code points of one UTF-8 text.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

TEST(Font, TheEmbeddedFaceIsUrwGothicBook) {
  const EmbeddedFont bytes = embedded_font();
  EXPECT_EQ(bytes.size, 82968u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data), 4), "OTTO");  // CFF outlines
  const auto db = FontDatabase::with_embedded_font();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->family(), "URW Gothic");
  EXPECT_EQ(db->style(), "Book");
}

TEST(Font, DrawsEveryCharacterOfTheEditorsFixedTexts) {
  const auto db = FontDatabase::with_embedded_font();
  ASSERT_NE(db, nullptr);
  // The special characters of the panel's fixed texts, and every printable
  // ASCII character (captions, value texts, typed names).
  std::string all = "• ‹ › × — – ′ … · ≡ ";
  for (char c = 0x20; c < 0x7F; ++c) all.push_back(c);
  for (char32_t c : decode(all))
    EXPECT_TRUE(db->has_glyph(c)) << "U+" << std::hex << static_cast<unsigned>(c);
  // The sharp sign is not in the face; no fixed text uses it.
  EXPECT_FALSE(db->has_glyph(U'\u266F'));
}

TEST(Font, ShapingKernsAndScalesWithTheSize) {
  const auto db = FontDatabase::with_embedded_font();
  ASSERT_NE(db, nullptr);
  const double a = db->shape("A", 100).advance, v = db->shape("V", 100).advance;
  const double av = db->shape("AV", 100).advance;
  EXPECT_GT(a, 30);
  EXPECT_LT(av, a + v - 1.0);  // the pair is kerned closer
  EXPECT_NEAR(db->shape("AV", 50).advance, av / 2.0, 1e-9);
  // Invalid UTF-8 shapes (as the replacement glyph) instead of failing.
  EXPECT_GT(db->shape("a\xFF"
                      "b",
                      10)
                .advance,
            db->shape("ab", 10).advance - 1e-9);
  EXPECT_TRUE(db->shape("", 10).outline.empty());
}

}  // namespace
}  // namespace korvel::graphics
