// Pictures of auditioned sounds: a sonogram (log frequency, 30 Hz to
// 20 kHz, dBFS colours) with the level over time beneath it, and a contact
// sheet of such tiles with a title line each, written as PNG. [main]
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "graphics/pixmap.hpp"
#include "tools/support/audition.hpp"

namespace korvel::audition {

inline constexpr int kTileWidth = 400;
inline constexpr int kBandsHeight = 160;
inline constexpr int kLevelHeight = 40;

// The render's sonogram over `seconds` from its start (the whole render
// when 0), kTileWidth x (kBandsHeight + kLevelHeight) pixels, opaque: above,
// the mono sum's level by frequency (-100 dBFS black to 0 dBFS white); below, the
// strip of the peak level per column on a dB scale (-60..0), with a
// line at the last release.
graphics::Pixmap sonogram(const Render& render, double seconds = 0.0);

struct Tile {
  std::string title;  // drawn above the picture
  graphics::Pixmap picture;
};

// Tiles in rows of `columns`, each under its title, on a dark ground.
std::optional<graphics::Pixmap> contact_sheet(const std::vector<Tile>& tiles, int columns);

// An opaque PNG file of the pixmap; false when it cannot be written.
bool write_png(const std::string& path, const graphics::Pixmap& pixmap);

}  // namespace korvel::audition
