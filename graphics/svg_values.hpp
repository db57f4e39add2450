// Attribute values of the SVG subset: numbers (sign, digits, a fraction, an
// exponent: "1045", "-0.5", ".82", "1e3"), number lists, colours ("#rgb",
// "#rrggbb", "none"), transforms (translate and scale) and path data.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "graphics/svg.hpp"

namespace korvel::graphics {

// One number filling the whole text (surrounding spaces allowed), or none.
std::optional<double> parse_number(std::string_view text);
// A length: a number, optionally followed by "px".
std::optional<double> parse_length(std::string_view text);
// Numbers separated by spaces and / or commas; none when malformed.
std::optional<std::vector<double>> parse_number_list(std::string_view text);
std::optional<SvgPaint> parse_paint(std::string_view text);
std::optional<Transform> parse_transform(std::string_view text);
// M, L, H, V and Z in both cases; none for malformed data or other commands.
std::optional<Path> parse_path_data(std::string_view text);

}  // namespace korvel::graphics
