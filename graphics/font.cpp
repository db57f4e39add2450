/*
 * Turns text into vector outlines, with FreeType supplying glyph shapes and HarfBuzz choosing and
 * placing the glyphs. with_embedded_font opens the built-in face in both libraries and hands the
 * handles to a database only if the setup succeeds. shape then runs a line through the shared
 * HarfBuzz buffer, fetches each glyph from the outline cache and appends it at the pen position.
 * Both libraries work in font units, and scaling to the requested size happens once, when a glyph
 * is appended.
 */
#include "graphics/font.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb.h>

namespace korvel::graphics {

// The extern is needed because a const array at namespace scope would otherwise have internal
// linkage.
extern const std::uint8_t kUrwGothicBook[];
extern const std::size_t kUrwGothicBook_size;

EmbeddedFont embedded_font() {
  return {kUrwGothicBook, kUrwGothicBook_size};
}

struct FontDatabase::Handles {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  hb_blob_t* blob = nullptr;
  hb_face_t* hb_face = nullptr;
  hb_font_t* hb_font = nullptr;
  hb_buffer_t* buffer = nullptr;

  // Releases users before what they use. The face must go before the library, since
  // FT_Done_FreeType also frees the faces still open. The null tests let a partly filled object be
  // destroyed after an early return.
  ~Handles() {
    if (buffer != nullptr) hb_buffer_destroy(buffer);
    if (hb_font != nullptr) hb_font_destroy(hb_font);
    if (hb_face != nullptr) hb_face_destroy(hb_face);
    if (blob != nullptr) hb_blob_destroy(blob);
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

std::unique_ptr<FontDatabase> FontDatabase::with_embedded_font() {
  auto h = std::make_unique<Handles>();
  const EmbeddedFont font = embedded_font();
  if (FT_Init_FreeType(&h->library) != 0) return nullptr;
  // FreeType doesn't copy these bytes, so they must outlive the face; the embedded array is
  // static.
  if (FT_New_Memory_Face(h->library, font.data, static_cast<FT_Long>(font.size), 0, &h->face) != 0)
    return nullptr;
  h->blob =
      hb_blob_create(reinterpret_cast<const char*>(font.data), static_cast<unsigned>(font.size),
                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  h->hb_face = hb_face_create(h->blob, 0);
  h->hb_font = hb_font_create(h->hb_face);
  h->buffer = hb_buffer_create();
  // HarfBuzz returns an inert object instead of null when allocation fails, hence the separate
  // query. A zero em size would later be a divisor in shape.
  if (!hb_buffer_allocation_successful(h->buffer) || h->face->units_per_EM == 0) return nullptr;
  const int upem = static_cast<int>(h->face->units_per_EM);
  hb_font_set_scale(h->hb_font, upem, upem);  // positions come back in font units
  return std::unique_ptr<FontDatabase>(new FontDatabase(std::move(h)));
}

FontDatabase::FontDatabase(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {
  const FT_Face face = handles_->face;
  family_ = face->family_name != nullptr ? face->family_name : "";
  style_ = face->style_name != nullptr ? face->style_name : "";
  units_per_em_ = face->units_per_EM;
}

FontDatabase::~FontDatabase() = default;

// Index 0 is the face's missing-glyph entry.
bool FontDatabase::has_glyph(char32_t c) const {
  return FT_Get_Char_Index(handles_->face, static_cast<FT_ULong>(c)) != 0;
}

namespace {

// FreeType's outline walk into our path, flipping y so that it grows
// downwards. The face is CFF, so curves are cubic; the conic case serves
// other outline formats.
struct Decompose {
  Path* path;
  Point last;

  static Point pt(const FT_Vector* v) {
    return {static_cast<double>(v->x), -static_cast<double>(v->y)};
  }
  static int move(const FT_Vector* to, void* user) {
    auto* d = static_cast<Decompose*>(user);
    // FreeType reports no end of contour, so a new move closes the one before it; glyph_outline
    // closes the last.
    if (!d->path->empty() && d->path->verbs().back() != PathVerb::close) d->path->close();
    d->last = pt(to);
    d->path->move_to(d->last);
    return 0;
  }
  static int line(const FT_Vector* to, void* user) {
    auto* d = static_cast<Decompose*>(user);
    d->last = pt(to);
    d->path->line_to(d->last);
    return 0;
  }
  static int conic(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* d = static_cast<Decompose*>(user);
    // Raises the quadratic to a cubic by moving two thirds of the way from each end to the control
    // point: ends (0, 0) and (6, 0) with control (3, 3) give (2, 2) and (4, 2).
    const Point c = pt(control), p = pt(to), a = d->last;
    d->path->cubic_to({a.x + 2.0 / 3.0 * (c.x - a.x), a.y + 2.0 / 3.0 * (c.y - a.y)},
                      {p.x + 2.0 / 3.0 * (c.x - p.x), p.y + 2.0 / 3.0 * (c.y - p.y)}, p);
    d->last = p;
    return 0;
  }
  static int cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* d = static_cast<Decompose*>(user);
    d->last = pt(to);
    d->path->cubic_to(pt(c1), pt(c2), d->last);
    return 0;
  }
};

}  // namespace

const Path& FontDatabase::glyph_outline(std::uint32_t glyph) {
  const auto found = glyphs_.find(glyph);
  if (found != glyphs_.end()) return found->second;
  Path path;
  const FT_Face face = handles_->face;
  // Unscaled loading keeps font units, so one cached outline serves every size.
  if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
      face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
    static constexpr FT_Outline_Funcs kFuncs{
        &Decompose::move, &Decompose::line, &Decompose::conic, &Decompose::cubic, 0, 0};
    Decompose d{&path, {}};
    FT_Outline_Decompose(&face->glyph->outline, &kFuncs, &d);
    if (!path.empty() && path.verbs().back() != PathVerb::close) path.close();
  }
  // Empty paths are stored too, so a space or a glyph that failed to load isn't tried again.
  // References to map elements survive later insertions.
  return glyphs_.emplace(glyph, std::move(path)).first->second;
}

ShapedLine FontDatabase::shape(std::string_view utf8, double font_size) {
  ShapedLine line;
  hb_buffer_t* buffer = handles_->buffer;
  hb_buffer_reset(buffer);
  hb_buffer_add_utf8(buffer, utf8.data(), static_cast<int>(utf8.size()), 0,
                     static_cast<int>(utf8.size()));
  // A language of our own: left unset, HarfBuzz takes the process locale's
  // (LC_CTYPE, as a host may have set it), and the font's language systems
  // could shape the panel's English texts differently in each locale.
  hb_buffer_set_language(buffer, hb_language_from_string("en", -1));
  // Fills in only what is still unset, so the language chosen above stays.
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(handles_->hb_font, buffer, nullptr, 0);  // default features: kerning, ligatures
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
  // At size 12 with 1000 units per em this is 0.012, and an advance of 500 units becomes 6.
  const double k = font_size / units_per_em_;
  double pen_x = 0.0, pen_y = 0.0;  // font units, y up
  for (unsigned i = 0; i < count; ++i) {
    // After shaping, codepoint holds a glyph index and no longer a character.
    const Path& glyph = glyph_outline(info[i].codepoint);
    if (!glyph.empty()) {
      line.outline.append(
          glyph, Transform{k, k, (pen_x + pos[i].x_offset) * k, -(pen_y + pos[i].y_offset) * k});
    }
    // Outside the test above, because a space has no outline but still moves the pen.
    pen_x += pos[i].x_advance;
    pen_y += pos[i].y_advance;
  }
  line.advance = pen_x * k;
  return line;
}

}  // namespace korvel::graphics
