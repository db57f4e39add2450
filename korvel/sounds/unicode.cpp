/*
 * Answers questions about single characters and trims or changes the case of UTF-8 text, all
 * through ICU. ICU measures text in signed 32-bit offsets, so the trim and both case functions
 * hand longer text back unchanged instead of cutting its length. The trim steps over scalars from
 * each end with the two helpers here and stops at the first ill-formed sequence.
 */
#include "korvel/sounds/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace korvel {
namespace {

constexpr const char* kRootLocale = "";

// The scalar at the front (or back) of text[begin, end), and where it ends
// (or starts); a negative scalar for an ill-formed sequence.
UChar32 next_scalar(std::string_view text, std::int32_t& at) {
  UChar32 c;
  // U8_NEXT moves `at` past what it read and needs at least one byte left, so the caller checks
  // `at` against the size first.
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at,
          static_cast<std::int32_t>(text.size()), c);
  return c;
}

UChar32 previous_scalar(std::string_view text, std::int32_t& at) {
  UChar32 c;
  // The lower bound is 0, not the trim's own start, so the caller checks that `at` has not gone
  // back past it.
  U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, at, c);
  return c;
}

}  // namespace

std::string unicode_version() {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  return std::to_string(version[0]) + "." + std::to_string(version[1]);
}

bool is_unicode_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_unicode_alphanumeric(char32_t c) {
  const auto scalar = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC)) return true;
  // Alphabetic leaves out decimal digits and fractions: "7" and "½" pass only through their
  // categories.
  const auto category = u_charType(scalar);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  if (text.size() > INT32_MAX) return text;
  std::int32_t begin = 0;
  while (begin < static_cast<std::int32_t>(text.size())) {
    std::int32_t at = begin;
    const UChar32 c = next_scalar(text, at);
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    begin = at;
  }
  std::int32_t end = static_cast<std::int32_t>(text.size());
  while (end > begin) {
    std::int32_t at = end;
    const UChar32 c = previous_scalar(text, at);
    if (c < 0 || at < begin || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    end = at;
  }
  // Text of nothing but white space leaves begin at its size, so the view is empty. The view
  // points into the caller's text.
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string unicode_lower(std::string_view text) {
  std::string lower;
  if (text.size() > INT32_MAX) return std::string(text);
  lower.reserve(text.size());
  icu::StringByteSink<std::string> sink(&lower);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower(kRootLocale, 0,
                            icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                            sink, nullptr, status);
  // A mapping that fails part-way is dropped for the whole input, so no half-mapped text gets out.
  if (U_FAILURE(status)) return std::string(text);
  return lower;
}

std::string unicode_upper(std::string_view text) {
  std::string upper;
  if (text.size() > INT32_MAX) return std::string(text);
  upper.reserve(text.size());
  icu::StringByteSink<std::string> sink(&upper);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToUpper(kRootLocale, 0,
                            icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return upper;
}

}  // namespace korvel
