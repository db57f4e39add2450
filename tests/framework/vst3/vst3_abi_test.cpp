#include "framework/vst3/vst3_abi.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace fw::vst3 {
namespace {

Uid bytes(std::string_view text) {
  Uid u{};
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(text[i]);
  return u;
}

// Memory byte orders of ids as the interface's hosts compare them; the
// expected bytes are the published ones, not derived from our function.
TEST(Vst3Ids, WordsGiveTheByteOrderOfEachPlatform) {
  struct Case {
    std::uint32_t l1, l2, l3, l4;
    Uid linux_bytes, windows_bytes;
  };
  const Case cases[] = {
      // FUnknown: on Windows the COM IUnknown id, the same bytes as on Linux.
      {0x00000000,
       0x00000000,
       0xC0000000,
       0x00000046,
       {0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46},
       {0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46}},
      {0xE831FF31,
       0xF2D54301,
       0x928EBBEE,
       0x25697802,  // IComponent
       {0xE8, 0x31, 0xFF, 0x31, 0xF2, 0xD5, 0x43, 0x01, 0x92, 0x8E, 0xBB, 0xEE, 0x25, 0x69, 0x78,
        0x02},
       {0x31, 0xFF, 0x31, 0xE8, 0xD5, 0xF2, 0x01, 0x43, 0x92, 0x8E, 0xBB, 0xEE, 0x25, 0x69, 0x78,
        0x02}},
      {0xDCD7BBE3,
       0x7742448D,
       0xA874AACC,
       0x979C759E,  // IEditController
       {0xDC, 0xD7, 0xBB, 0xE3, 0x77, 0x42, 0x44, 0x8D, 0xA8, 0x74, 0xAA, 0xCC, 0x97, 0x9C, 0x75,
        0x9E},
       {0xE3, 0xBB, 0xD7, 0xDC, 0x42, 0x77, 0x8D, 0x44, 0xA8, 0x74, 0xAA, 0xCC, 0x97, 0x9C, 0x75,
        0x9E}},
      {0x18C35366,
       0x97764F1A,
       0x9C5B8385,
       0x7A871389,  // IRunLoop
       {0x18, 0xC3, 0x53, 0x66, 0x97, 0x76, 0x4F, 0x1A, 0x9C, 0x5B, 0x83, 0x85, 0x7A, 0x87, 0x13,
        0x89},
       {0x66, 0x53, 0xC3, 0x18, 0x76, 0x97, 0x1A, 0x4F, 0x9C, 0x5B, 0x83, 0x85, 0x7A, 0x87, 0x13,
        0x89}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uid_from_words(c.l1, c.l2, c.l3, c.l4, false), c.linux_bytes) << std::hex << c.l1;
    EXPECT_EQ(uid_from_words(c.l1, c.l2, c.l3, c.l4, true), c.windows_bytes) << std::hex << c.l1;
  }
}

TEST(Vst3Ids, ClassIdKeepsItsTextFormOnBothPlatforms) {
  // The class id "KorvelAudioSynth" read in text order: Linux stores those
  // bytes, Windows the GUID layout of the same text (bytes 4 3 2 1, 6 5,
  // 8 7, then 9 to 16), so hosts print and store one id on both.
  const Uid text = bytes("KorvelAudioSynth");
  EXPECT_EQ(uid_from_text_order(text, false), text);
  EXPECT_EQ(uid_from_text_order(text, true), bytes("vroKleuAdioSynth"));
  EXPECT_EQ(uid_from_text_order(text), kComByteOrder ? bytes("vroKleuAdioSynth") : text);
}

}  // namespace
}  // namespace fw::vst3
