// Loading of BDF bitmap fonts and drawing of single glyphs.
#include "graphics.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utf8-internal.h"

namespace rgb_matrix {

namespace {
// One glyph row; bit 63 is the leftmost column.
typedef uint64_t rowbitmap_t;

const int kRowBits = 64;
const int kBorder = 1;  // Width of an outline font's ring, in pixels.

// Bounds a value on both sides, since offsets and advances from a font file may be negative.
bool WithinExtent(int value) {
  return value >= -Font::kMaxGlyphExtent && value <= Font::kMaxGlyphExtent;
}
}  // namespace

// Six ints followed by `height` row words, top row first, in one malloc'ed
// block.
struct Font::Glyph {
  int device_width;
  int device_height;
  int width;
  int height;
  int x_offset;
  int y_offset;  // Of the bottom row from the baseline, positive upwards.

  // A block with the header of `shape` and `shape.height` zeroed rows; null
  // when out of memory.
  static Glyph *Allocate(const Glyph &shape) {
    static_assert(sizeof(Glyph) % alignof(rowbitmap_t) == 0, "rows follow the header aligned");
    // The zeroed rows matter to CreateOutlineFont, which ORs into them. As the block comes from
    // calloc, it must be released with free, not delete.
    Glyph *glyph = static_cast<Glyph *>(
        calloc(1, sizeof(Glyph) + static_cast<size_t>(shape.height) * sizeof(rowbitmap_t)));
    if (glyph != nullptr) *glyph = shape;
    return glyph;
  }

  rowbitmap_t *bitmap() { return reinterpret_cast<rowbitmap_t *>(this + 1); }
  const rowbitmap_t *bitmap() const { return reinterpret_cast<const rowbitmap_t *>(this + 1); }
};

Font::Font() : font_height_(-1), base_line_(0) {}

Font::~Font() {
  for (auto &entry : glyphs_) free(entry.second);
}

// Takes ownership of `glyph`. A new codepoint starts with a null slot, for which free does
// nothing; a repeated one releases the earlier glyph, so the last definition in the file wins.
void Font::StoreGlyph(uint32_t codepoint, Glyph *glyph) {
  Glyph *&slot = glyphs_[codepoint];
  free(slot);
  slot = glyph;
}

// Reads line by line, carrying the state of one glyph from BBX to ENDCHAR. False means only that
// the path was empty or could not be opened; a file without a single usable glyph still returns
// true.
bool Font::LoadFont(const char *path) {
  if (path == nullptr || *path == '\0') return false;
  FILE *f = fopen(path, "r");
  if (f == nullptr) return false;

  Glyph scratch = {0, 0, 0, 0, 0, 0};  // Header values carry over between glyphs.
  uint32_t codepoint = 0;
  Glyph *current = nullptr;  // Glyph under construction.
  int row = 0;               // Next bitmap row; -1 until its BITMAP line.
  int row_shift = 0;
  char line[1024];
  while (fgets(line, sizeof(line), f) != nullptr) {
    int width, height, x_offset, y_offset, advance_x, advance_y;
    unsigned int encoding;
    unsigned long long row_bits;
    if (sscanf(line, "FONTBOUNDINGBOX %d %d %d %d", &width, &height, &x_offset, &y_offset) == 4) {
      if (height >= 0 && height <= kMaxGlyphRows && WithinExtent(y_offset)) {
        font_height_ = height;
        // A box 13 high with y offset -2 puts the baseline 11 pixels below the top.
        base_line_ = y_offset + height;
      }
    } else if (sscanf(line, "ENCODING %u", &encoding) == 1) {
      codepoint = encoding;
    } else if (sscanf(line, "DWIDTH %d %d", &advance_x, &advance_y) == 2) {
      // Kept in the scratch header for the next BBX.
      scratch.device_width = advance_x;
      scratch.device_height = advance_y;
    } else if (sscanf(line, "BBX %d %d %d %d", &width, &height, &x_offset, &y_offset) == 4) {
      // Drops a glyph that never reached its ENDCHAR.
      free(current);
      current = nullptr;
      scratch.width = width;
      scratch.height = height;
      scratch.x_offset = x_offset;
      scratch.y_offset = y_offset;
      // Out-of-range values leave `current` null, so the rows that follow are skipped until the
      // next acceptable BBX.
      if (height >= 0 && height <= kMaxGlyphRows && width >= 0 && width <= kMaxGlyphExtent &&
          WithinExtent(x_offset) && WithinExtent(y_offset) && WithinExtent(scratch.device_width) &&
          WithinExtent(scratch.device_height)) {
        current = Glyph::Allocate(scratch);
        row = -1;
        // BDF pads each hex row to whole bytes. With width 6 and x offset 1 the shift is 64 - 1 -
        // 8 = 55, which moves the byte's top bit from 7 to 62, that is column 1.
        row_shift = kRowBits - x_offset - 8 * ((width + 7) / 8);
      }
    } else if (strncmp(line, "BITMAP", 6) == 0) {
      row = 0;
    } else if (current != nullptr && row >= 0) {
      if (row < current->height && sscanf(line, "%llx", &row_bits) == 1) {
        // Shifting by a negative count or by 64 and more is undefined in C++, so such rows stay
        // blank.
        current->bitmap()[row] = (row_shift >= 0 && row_shift < kRowBits)
                                     ? static_cast<rowbitmap_t>(row_bits) << row_shift
                                     : 0;
        ++row;
      } else if (strncmp(line, "ENDCHAR", 7) == 0 && row == current->height) {
        // Reached only with all rows read; a glyph of height 0 qualifies at once. The map owns the
        // block from here, hence the reset of `current` before the final free.
        StoreGlyph(codepoint, current);
        current = nullptr;
      }
    }
  }
  free(current);
  fclose(f);
  return true;
}

const Font::Glyph *Font::FindGlyph(uint32_t unicode_codepoint) const {
  const auto found = glyphs_.find(unicode_codepoint);
  return found == glyphs_.end() ? nullptr : found->second;
}

// Unlike DrawGlyph, does not fall back to the replacement glyph: a missing codepoint gives -1.
int Font::CharacterWidth(uint32_t unicode_codepoint) const {
  const Glyph *glyph = FindGlyph(unicode_codepoint);
  return glyph == nullptr ? -1 : glyph->device_width;
}

int Font::DrawGlyph(Canvas *c, int x_pos, int y_pos, const Color &color, const Color *bgcolor,
                    uint32_t unicode_codepoint) const {
  const Glyph *glyph = FindGlyph(unicode_codepoint);
  if (glyph == nullptr) glyph = FindGlyph(kUnicodeReplacementCodepoint);
  if (glyph == nullptr) return 0;

  // Without background nothing is drawn beyond the 64 bitmap columns.
  const int columns =
      (bgcolor == nullptr && glyph->device_width > kRowBits) ? kRowBits : glyph->device_width;
  // With y_pos 20, height 10 and y offset -2 the top row is 12 and the bottom row 21.
  const int top = y_pos - glyph->height - glyph->y_offset;
  for (int r = 0; r < glyph->height; ++r) {
    const rowbitmap_t row = glyph->bitmap()[r];
    for (int x = 0; x < columns; ++x) {
      // The column test must come first: with a background, x can pass 63 and the shift count
      // would turn negative.
      const bool set = x < kRowBits && ((row >> (kRowBits - 1 - x)) & 1);
      if (set) {
        c->SetPixel(x_pos + x, top + r, color.r, color.g, color.b);
      } else if (bgcolor != nullptr) {
        // The background covers the advance width but only the glyph's own rows, not the font's
        // full height.
        c->SetPixel(x_pos + x, top + r, bgcolor->r, bgcolor->g, bgcolor->b);
      }
    }
  }
  return glyph->device_width;
}

int Font::DrawGlyph(Canvas *c, int x_pos, int y_pos, const Color &color,
                    uint32_t unicode_codepoint) const {
  return DrawGlyph(c, x_pos, y_pos, color, nullptr, unicode_codepoint);
}

Font *Font::CreateOutlineFont() const {
  Font *outline = new Font();
  outline->font_height_ = font_height_ + 2 * kBorder;
  outline->base_line_ = base_line_ + kBorder;
  for (const auto &entry : glyphs_) {
    const Glyph &source = *entry.second;
    Glyph shape;
    shape.device_width = source.device_width + 2 * kBorder;
    shape.device_height = source.height + 2 * kBorder;
    shape.width = source.width + 2 * kBorder;
    shape.height = source.height + 2 * kBorder;
    // The source rows already include their x offset, applied while loading.
    shape.x_offset = 0;
    shape.y_offset = source.y_offset - kBorder;
    Glyph *ring = Glyph::Allocate(shape);
    // Without memory the glyph is simply absent from the outline font.
    if (ring == nullptr) continue;
    rowbitmap_t *rows = ring->bitmap();
    for (int i = 0; i < source.height; ++i) {
      // The glyph moved one column right; its bit 0 (column 63) is not grown.
      const rowbitmap_t moved = source.bitmap()[i] >> kBorder;
      const rowbitmap_t grown_from = moved & ~static_cast<rowbitmap_t>(1);
      // Grows each pixel sideways: 00100 becomes 01110.
      const rowbitmap_t spread = grown_from | (grown_from << 1) | (grown_from >> 1);
      // Source row i is ring row i + 1, so these three are the rows above, at and below it; the
      // last index is height + 1, the ring's bottom row.
      rows[i] |= spread;
      rows[i + 1] |= spread;
      rows[i + 2] |= spread;
    }
    // Cuts out the original shape, leaving the ring. This needs its own pass, because spreading a
    // neighbouring row would fill the hole again. A lone pixel away from the edges ends as the 8
    // pixels around it.
    for (int i = 0; i < source.height; ++i) rows[i + 1] &= ~(source.bitmap()[i] >> kBorder);
    outline->StoreGlyph(entry.first, ring);
  }
  return outline;
}

}  // namespace rgb_matrix
