/*
 * Runs expat over the whole text in one call and turns its callbacks into a tree of elements. The
 * handlers share one Builder, reached through expat's user pointer: a start tag adds an element
 * and pushes it, character data goes to the element on top, an end tag pops it. A failure recorded
 * by a handler stops the parser and takes precedence over expat's own error in the result.
 */
#include "graphics/svg_xml.hpp"

#include <expat.h>

#include <climits>
#include <memory>

namespace korvel::graphics {
namespace {

struct Builder {
  XML_Parser parser = nullptr;
  std::size_t max_depth = 0;
  XmlElement root;
  // A pointer stays good while its element is open: only the top element gains children, so a
  // growing vector moves closed siblings alone.
  std::vector<XmlElement*> stack;  // open elements; the root first
  bool have_root = false;
  std::string error;

  // Keeps the first message. XML_FALSE makes the stop final, yet expat may still deliver some
  // callbacks, so start checks `error` itself.
  void fail(std::string message) {
    if (error.empty()) error = std::move(message);
    XML_StopParser(parser, XML_FALSE);
  }

  static void start(void* user, const XML_Char* name, const XML_Char** attrs) {
    auto* b = static_cast<Builder*>(user);
    if (!b->error.empty()) return;
    // With max_depth 2, a root and its children pass and a grandchild fails.
    if (b->stack.size() >= b->max_depth) return b->fail("elements nested too deeply");
    XmlElement* e;
    if (b->stack.empty()) {
      e = &b->root;
      b->have_root = true;
    } else {
      e = &b->stack.back()->children.emplace_back();
    }
    e->name = name;
    for (const XML_Char** a = attrs; a[0] != nullptr; a += 2)
      e->attributes.emplace_back(a[0], a[1]);
    b->stack.push_back(e);
  }

  static void end(void* user, const XML_Char*) {
    auto* b = static_cast<Builder*>(user);
    if (!b->stack.empty()) b->stack.pop_back();
  }

  // Expat may split one run of text over several calls, so the pieces are appended.
  static void text(void* user, const XML_Char* s, int len) {
    auto* b = static_cast<Builder*>(user);
    if (!b->stack.empty()) b->stack.back()->text.append(s, static_cast<std::size_t>(len));
  }

  static void doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Builder*>(user)->fail("document type declarations are not accepted");
  }
};

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

}  // namespace

XmlParse parse_xml(std::string_view text, std::size_t max_bytes, std::size_t max_depth) {
  XmlParse out;
  // XML_Parse takes its length as an int, hence the second bound.
  if (text.size() > max_bytes || text.size() > static_cast<std::size_t>(INT_MAX)) {
    out.error = "the text is too long";
    return out;
  }
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate("UTF-8"));
  if (!parser) {
    out.error = "out of memory";
    return out;
  }
  Builder b;
  b.parser = parser.get();
  b.max_depth = max_depth;
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, &Builder::start, &Builder::end);
  XML_SetCharacterDataHandler(b.parser, &Builder::text);
  XML_SetStartDoctypeDeclHandler(b.parser, &Builder::doctype);
  XML_SetParamEntityParsing(b.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const auto status = XML_Parse(b.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  if (!b.error.empty()) {
    out.error = b.error;
  } else if (status != XML_STATUS_OK) {
    // Expat counts columns from 0.
    out.error = std::string(XML_ErrorString(XML_GetErrorCode(b.parser))) + " at line " +
                std::to_string(XML_GetCurrentLineNumber(b.parser)) + " column " +
                std::to_string(XML_GetCurrentColumnNumber(b.parser) + 1);
  } else if (!b.have_root) {
    out.error = "no root element";
  } else {
    out.ok = true;
    out.root = std::move(b.root);
  }
  return out;
}

}  // namespace korvel::graphics
