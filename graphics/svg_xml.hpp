// The XML layer of the SVG reader: expat reads the text into a small element
// tree. Document type declarations (and so entity definitions) are refused,
// the input size and the nesting depth are bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::graphics {

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // character data directly inside, concatenated
  std::vector<XmlElement> children;

  const std::string* attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes)
      if (k == key) return &v;
    return nullptr;
  }
};

struct XmlParse {
  bool ok = false;
  XmlElement root;
  std::string error;
};

XmlParse parse_xml(std::string_view text, std::size_t max_bytes, std::size_t max_depth);

}  // namespace korvel::graphics
