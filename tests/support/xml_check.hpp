// Well-formedness of an XML text (the panel's SVG frames), by expat.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::test {

// The parser's error with its line and column, or none for a well-formed text.
std::optional<std::string> xml_error(std::string_view text);

}  // namespace korvel::test
