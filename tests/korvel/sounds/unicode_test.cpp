#include "korvel/sounds/unicode.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// File names and the library's order follow the Unicode version of the ICU
// the program is built with. These results change with it: a failure here
// after a library upgrade means user sound file names or the listing order
// may change, and must be looked at before the new version is accepted.
TEST(Unicode, ResultsPinnedToTheUnicodeVersion) {
  EXPECT_EQ(unicode_version(), "15.0");
  // Kawi letter A and Hiragana small ko arrived in 15.0; a CJK extension I
  // ideograph arrives in 15.1, unassigned here.
  EXPECT_TRUE(is_unicode_alphanumeric(U'\U00011F04'));
  EXPECT_TRUE(is_unicode_alphanumeric(U'\U0001B132'));
  EXPECT_FALSE(is_unicode_alphanumeric(U'\U0002EBF0'));
  // Latin capital letter old Polish o and its small form arrived in 14.0.
  EXPECT_EQ(unicode_lower("\xEA\x9F\x80"), "\xEA\x9F\x81");
}

TEST(Unicode, AlphanumericIsAlphabeticOrANumber) {
  struct Case {
    char32_t c;
    bool alphanumeric;
  };
  const Case cases[] = {
      {U'a', true},       {U'Z', true},           {U'7', true},  {U'\u03A9', true},  // Omega
      {U'\u0661', true},   // Arabic-Indic one (Nd)
      {U'\u2163', true},   // Roman numeral four (Nl)
      {U'\u00BD', true},   // one half (No)
      {U'\u0345', true},   // combining ypogegrammeni: Alphabetic though a mark
      {U'\u0301', false},  // combining acute: a mark, not Alphabetic
      {U' ', false},      {U'-', false},          {U'_', false}, {U'/', false},
      {U'!', false},      {U'\U0001F3B9', false},  // musical keyboard
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_unicode_alphanumeric(c.c), c.alphanumeric) << std::hex << static_cast<int>(c.c);
  }
}

TEST(Unicode, TrimsWhiteSpaceOfEveryKindAtBothEnds) {
  EXPECT_EQ(trim_unicode_white_space("  Pad  "), "Pad");
  EXPECT_EQ(trim_unicode_white_space("\t\u00A0\u3000Pad One\u2029\u0085"), "Pad One");
  EXPECT_EQ(trim_unicode_white_space(" \u200B "), "\u200B");  // zero width space is not White_Space
  EXPECT_EQ(trim_unicode_white_space("   "), "");
  EXPECT_EQ(trim_unicode_white_space(""), "");
  EXPECT_EQ(trim_unicode_white_space(" \xFF "), "\xFF");  // ill-formed bytes stay
}

TEST(Unicode, FullLowerCaseWithFinalSigma) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"BASS Two", "bass two"},
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},      // ΟΔΟΣ: final ς
      {"\u039F\u0394\u039F\u03A3 X", "\u03BF\u03B4\u03BF\u03C2 x"},  // ends a word
      {"\u03A3\u039F", "\u03C3\u03BF"},                              // starts one: σ
      {"\u03A3", "\u03C3"},                                          // alone: σ
      {"\u0130", "i\u0307"},                       // capital I with dot: two scalars (full mapping)
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      {"I", "i"},                                  // root locale, never Turkish dotless i
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
}

TEST(Unicode, FullUpperCaseInTheRootLocale) {
  struct Case {
    const char* text;
    const char* upper;
  };
  const Case cases[] = {
      {"B\u00E4ss", "B\u00C4SS"},                                // Bäss: ä has a capital
      {"Stra\u00DFe", "STRASSE"},                                // ß: two scalars
      {"\u03BF\u03B4\u03BF\u03C2", "\u039F\u0394\u039F\u03A3"},  // final ς: Σ
      {"\u0131i", "II"},                           // dotless ı and i: both I, never the dotted İ
      {"\u0149", "\u02BCN"},                       // ŉ: no capital of its own
      {"fx 7 / \U0001F3B9", "FX 7 / \U0001F3B9"},  // digits, signs, emoji unchanged
      {"pad \xFF", "PAD \xFF"},                    // an ill-formed byte passes through
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_upper(c.text), c.upper) << c.text;
}

}  // namespace
}  // namespace korvel
