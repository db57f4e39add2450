// The Unicode properties and case mapping that sound names need, from ICU
// (root locale, so the host's locale never changes a file name or the
// library's order). Pure functions on UTF-8 text. [any]
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// The Unicode version the properties below come from, as "15.0".
std::string unicode_version();

// White_Space.
bool is_unicode_white_space(char32_t c);
// Alphabetic, or a number (general category Nd, Nl or No).
bool is_unicode_alphanumeric(char32_t c);

// `text` without White_Space at either end. Text that is not UTF-8 is
// trimmed as far as it decodes.
std::string_view trim_unicode_white_space(std::string_view text);

// The default full lower-case mapping, with the Final_Sigma context (a
// capital sigma ending a word becomes U+03C2). Ill-formed bytes pass through
// unchanged.
std::string unicode_lower(std::string_view text);

// The default full upper-case mapping: "ß" becomes "SS", a Turkish
// dotless i becomes "I" and "i" never a dotted capital (root locale).
// Ill-formed bytes pass through unchanged.
std::string unicode_upper(std::string_view text);

}  // namespace korvel
