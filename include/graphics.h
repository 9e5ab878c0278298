// Bitmap fonts and drawing primitives for any Canvas.
//
// Font reads glyphs from BDF files and draws them; the free functions below
// draw UTF-8 text, lines, circles and packed RGB images. Everything here uses
// only a canvas's width(), height() and SetPixel(), and relies on the canvas to
// ignore positions outside it.
//
// Threads: a Font is filled by LoadFont() from one thread and is read-only
// afterwards; any number of threads may then draw with it at the same time.
// The drawing functions keep no state; drawing into one canvas from several
// threads is only as safe as that canvas's SetPixel().
#ifndef RGBMATRIX_GRAPHICS_H
#define RGBMATRIX_GRAPHICS_H

#include <stddef.h>
#include <stdint.h>

#include <map>

#include "canvas.h"

// The library's API: exported from the shared library, whose other symbols
// stay hidden.
#pragma GCC visibility push(default)

namespace rgb_matrix {

// A bitmap font of at most 64 columns per glyph, loaded from BDF files.
//
// A file is outside input: a glyph whose BBX height is outside
// 0..kMaxGlyphRows, whose BBX width is outside 0..kMaxGlyphExtent, or whose
// offsets or advances lie beyond +-kMaxGlyphExtent is refused (not stored), and
// so is a FONTBOUNDINGBOX line with such a height or y offset. The limits lie
// far above any font an LED wall can show; columns from 64 on are never drawn.
class Font {
 public:
  static constexpr int kMaxGlyphRows = 512;
  static constexpr int kMaxGlyphExtent = 4096;

  // An empty font: height() -1, baseline() 0, no glyphs.
  Font();
  ~Font();

  // Reads the BDF file at `path` and adds its glyphs; a glyph with the
  // encoding of one already held replaces it, and the file's bounding box sets
  // height() and baseline(). Returns false, with the font unchanged, when
  // `path` is null or empty or the file cannot be opened; true otherwise, also
  // when the file held no usable glyph.
  bool LoadFont(const char *path);

  // Height of the font's bounding box in rows; -1 before any was loaded.
  int height() const { return font_height_; }

  // Rows from the top of a text line down to the baseline passed to drawing;
  // 0 before any bounding box was loaded.
  int baseline() const { return base_line_; }

  // The advance of the glyph for `unicode_codepoint` in pixels, or -1 when the
  // font has no such glyph (the replacement glyph is not consulted).
  int CharacterWidth(uint32_t unicode_codepoint) const;

  // Draws the glyph for `unicode_codepoint` (or, when the font lacks it, the
  // replacement glyph U+FFFD) with its origin at `x_pos` and its baseline at
  // `y_pos`. With `bgcolor` non-null the glyph's whole advance times its
  // bitmap rows is painted, unset pixels in *bgcolor; with null only set
  // pixels are drawn. Bitmap columns beyond the advance are clipped. Returns
  // the advance, or 0 when neither glyph exists (nothing is drawn then).
  int DrawGlyph(Canvas *c, int x_pos, int y_pos, const Color &color, const Color *bgcolor,
                uint32_t unicode_codepoint) const;

  // As above, without background.
  int DrawGlyph(Canvas *c, int x_pos, int y_pos, const Color &color,
                uint32_t unicode_codepoint) const;

  // Returns a new font, owned by the caller and independent of this one, whose
  // glyphs are the one-pixel rings around this font's glyphs. It is 2 rows
  // higher with its baseline 1 row lower and advances 2 pixels more; an
  // outline glyph drawn at (x - 1, y) surrounds this font's glyph drawn at
  // (x, y).
  Font *CreateOutlineFont() const;

 private:
  struct Glyph;
  typedef std::map<uint32_t, Glyph *> CodepointGlyphMap;

  Font(const Font &) = delete;
  Font &operator=(const Font &) = delete;

  // The glyph stored for exactly `unicode_codepoint`, or null.
  const Glyph *FindGlyph(uint32_t unicode_codepoint) const;

  // Stores `glyph` (allocated by the loader) under `codepoint`, freeing any
  // glyph held for it before.
  void StoreGlyph(uint32_t codepoint, Glyph *glyph);

  int font_height_;
  int base_line_;
  CodepointGlyphMap glyphs_;
};

// Draws `utf8_text` left to right starting at `x` with its baseline at `y`
// (see Font::baseline()). With `background_color` non-null every glyph's box
// is painted behind it. `extra_spacing` is added after every glyph, the last
// included, and may be negative. Decoding stops at the terminating NUL, also
// inside a cut multi-byte sequence. Returns the horizontal advance of the whole
// text (0 for an empty one).
// REQUIRES: utf8_text is a NUL-terminated string.
int DrawText(Canvas *c, const Font &font, int x, int y, const Color &color,
             const Color *background_color, const char *utf8_text, int extra_spacing);

// As above with `extra_spacing` 0.
int DrawText(Canvas *c, const Font &font, int x, int y, const Color &color,
             const Color *background_color, const char *utf8_text);

// As above with no background and `extra_spacing` 0.
int DrawText(Canvas *c, const Font &font, int x, int y, const Color &color, const char *utf8_text);

// Draws `utf8_text` top to bottom: every glyph at the same `x`, each baseline
// font.height() + `extra_spacing` below the previous one, the first at `y`.
// Returns the vertical advance of the whole text (0 for an empty one).
// REQUIRES: utf8_text is a NUL-terminated string.
int VerticalDrawText(Canvas *c, const Font &font, int x, int y, const Color &color,
                     const Color *background_color, const char *utf8_text, int extra_spacing);

// Draws the outline of a circle around (x0, y0); nothing for a negative
// radius, the centre alone for radius 0.
void DrawCircle(Canvas *c, int x0, int y0, int radius, const Color &color);

// Draws a line one pixel thick with both end points; the same pixels whichever
// end comes first.
void DrawLine(Canvas *c, int x0, int y0, int x1, int y1, const Color &color);

// Copies a packed image of `width` x `height` pixels (3 bytes each, red,
// green, blue; blue, green, red when `is_bgr`; rows from the top without
// padding) onto the canvas with its top left corner at the offsets, clipped to
// the canvas. Returns false, drawing nothing, when `size` is not
// width x height x 3 or the image lies wholly left of or above the canvas;
// true otherwise, also when nothing of it falls on the canvas.
bool SetImage(Canvas *c, int canvas_offset_x, int canvas_offset_y, const uint8_t *buffer,
              size_t size, int width, int height, bool is_bgr);

}  // namespace rgb_matrix

#pragma GCC visibility pop

#endif  // RGBMATRIX_GRAPHICS_H
