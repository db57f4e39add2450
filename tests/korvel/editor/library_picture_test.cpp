// The sound library over the product's built-in bank, as a user first
// sees it: the Bass tab with the third Bass sound chosen from the
// keyboard. The frame lists the bank's own first Bass sounds and counts
// them; its picture is docs/sound_library.png.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/font.hpp"
#include "korvel/editor/panel.hpp"
#include "korvel/sounds/bank.hpp"
#include "tests/korvel/editor/editor_harness.hpp"
#include "tests/support/panel_image.hpp"

namespace korvel {
namespace {

TEST(LibraryPicture, BassTabOverTheBuiltInBank) {
  auto fonts = graphics::FontDatabase::with_embedded_font();
  ASSERT_NE(fonts, nullptr);
  test::Harness h;
  h.library = builtin_bank().sounds();
  h.open();
  h.click(835, 60);                       // next: the first Bass sound
  h.click(835, 60);                       // and the second
  h.click(500, 60);                       // the library opens over the page
  h.key(platform::NamedKey::arrow_down);  // the third, from the keyboard
  h.w().render();
  const std::string svg = render_panel_svg(*h.params, h.w().view);

  std::vector<const Preset*> bass;
  for (const Preset& p : builtin_bank().sounds())
    if (p.category == "Bass") bass.push_back(&p);
  ASSERT_GE(bass.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i)
    EXPECT_NE(svg.find(bass[i]->name), std::string::npos) << bass[i]->name;
  EXPECT_NE(svg.find(std::to_string(bass.size()) + " SOUNDS"), std::string::npos);
  EXPECT_EQ(h.w().view.shown_name, bass[2]->name);

  test::expect_golden_svg("library_builtin_bank", svg);
  test::expect_golden_png("library_builtin_bank", svg, *fonts, 1.0, "sound_library.png");
}

}  // namespace
}  // namespace korvel
