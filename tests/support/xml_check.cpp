/*
 * Runs a whole text through expat in one call and turns a failure into a message with its
 * position.
 */
#include "tests/support/xml_check.hpp"

#include <expat.h>

#include <memory>

namespace korvel::test {

std::optional<std::string> xml_error(std::string_view text) {
  const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate("UTF-8"), XML_ParserFree);
  // XML_TRUE marks the text as complete, so an element left open at its end is an error too.
  if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) ==
      XML_STATUS_OK)
    return std::nullopt;
  return std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
         std::to_string(XML_GetCurrentLineNumber(parser.get())) + " column " +
         std::to_string(XML_GetCurrentColumnNumber(parser.get()));
}

}  // namespace korvel::test
