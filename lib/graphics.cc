// Text, lines, circles and images on any canvas.
#include "graphics.h"

#include <stdint.h>

#include <algorithm>

#include "utf8-internal.h"

namespace rgb_matrix {

namespace {
// Line positions are 16.16 fixed point; a coordinate starts at its pixel's
// centre.
const int kFractionBits = 16;
// Half a pixel, 32768 in 16.16: added to a start value, it makes the later right shift by 16 round
// to the nearest pixel instead of down.
const int64_t kPixelCentre = int64_t{1} << (kFractionBits - 1);

void SetPixel(Canvas *c, int64_t x, int64_t y, const Color &color) {
  c->SetPixel(static_cast<int>(x), static_cast<int>(y), color.r, color.g, color.b);
}
}  // namespace

// The pen moves by each glyph's advance plus extra_spacing, the last glyph included: two glyphs 6
// wide with a spacing of 1 return 14. utf8_next_codepoint has to move utf8_text on, since nothing
// else in the loop does.
int DrawText(Canvas *c, const Font &font, int x, int y, const Color &color,
             const Color *background_color, const char *utf8_text, int extra_spacing) {
  int pos = x;
  while (*utf8_text != '\0') {
    const uint32_t codepoint = utf8_next_codepoint(utf8_text);
    pos += font.DrawGlyph(c, pos, y, color, background_color, codepoint) + extra_spacing;
  }
  return pos - x;
}

int DrawText(Canvas *c, const Font &font, int x, int y, const Color &color,
             const Color *background_color, const char *utf8_text) {
  return DrawText(c, font, x, y, color, background_color, utf8_text, 0);
}

int DrawText(Canvas *c, const Font &font, int x, int y, const Color &color, const char *utf8_text) {
  return DrawText(c, font, x, y, color, nullptr, utf8_text, 0);
}

// Only the font height and extra_spacing move the pen down; the advance DrawGlyph returns is not
// used.
int VerticalDrawText(Canvas *c, const Font &font, int x, int y, const Color &color,
                     const Color *background_color, const char *utf8_text, int extra_spacing) {
  int pos = y;
  while (*utf8_text != '\0') {
    const uint32_t codepoint = utf8_next_codepoint(utf8_text);
    font.DrawGlyph(c, x, pos, color, background_color, codepoint);
    pos += font.height() + extra_spacing;
  }
  return pos - y;
}

// Walks one eighth of the circle and mirrors each point into the other seven. radius_error decides
// when x steps inwards: for radius 3 it runs -2, 1, 3 and gives the points (3,0), (3,1) and (2,2).
// Radius 0 draws the centre alone.
void DrawCircle(Canvas *c, int x0, int y0, int radius, const Color &color) {
  if (radius < 0) return;
  int64_t x = radius, y = 0;
  int64_t radius_error = 1 - x;
  while (x >= y) {
    SetPixel(c, x0 + x, y0 + y, color);
    SetPixel(c, x0 + y, y0 + x, color);
    SetPixel(c, x0 - x, y0 + y, color);
    SetPixel(c, x0 - y, y0 + x, color);
    SetPixel(c, x0 - x, y0 - y, color);
    SetPixel(c, x0 - y, y0 - x, color);
    SetPixel(c, x0 + x, y0 - y, color);
    SetPixel(c, x0 + y, y0 - x, color);
    ++y;
    if (radius_error < 0) {
      radius_error += 2 * y + 1;
    } else {
      --x;
      radius_error += 2 * (y - x + 1);
    }
  }
}

void DrawLine(Canvas *c, int x0, int y0, int x1, int y1, const Color &color) {
  // 64-bit so that far-apart end points neither overflow nor lose precision;
  // for differences below 32768 this is exactly the 32-bit result.
  const int64_t dx = int64_t{x1} - x0;
  const int64_t dy = int64_t{y1} - y0;
  // The longer axis is stepped pixel by pixel so that the line has no gaps. Because the comparison
  // is strict, dx cannot be 0 in the division below.
  if ((dx < 0 ? -dx : dx) > (dy < 0 ? -dy : dy)) {
    // Multiplied rather than shifted left, as dy may be negative. From (0,0) to (4,2) the gradient
    // is 32768, so y starts at 32768 and the rows drawn are 0, 1, 1, 2, 2.
    const int64_t gradient = dy * (int64_t{1} << kFractionBits) / dx;
    const bool from_first = x0 < x1;
    int64_t y = int64_t{from_first ? y0 : y1} * (int64_t{1} << kFractionBits) + kPixelCentre;
    const int64_t end = from_first ? x1 : x0;
    for (int64_t x = from_first ? x0 : x1; x <= end; ++x, y += gradient) {
      SetPixel(c, x, y >> kFractionBits, color);
    }
  } else {
    // Here dx is no longer than dy, so a dy of 0 means both ends are the same pixel; it is drawn
    // without dividing.
    if (dy == 0) {
      SetPixel(c, x0, y0, color);
      return;
    }
    const int64_t gradient = dx * (int64_t{1} << kFractionBits) / dy;
    const bool from_first = y0 < y1;
    int64_t x = int64_t{from_first ? x0 : x1} * (int64_t{1} << kFractionBits) + kPixelCentre;
    const int64_t end = from_first ? y1 : y0;
    for (int64_t y = from_first ? y0 : y1; y <= end; ++y, x += gradient) {
      SetPixel(c, x >> kFractionBits, y, color);
    }
  }
}

bool SetImage(Canvas *c, int canvas_offset_x, int canvas_offset_y, const uint8_t *buffer,
              size_t size, int width, int height, bool is_bgr) {
  if (width < 0 || height < 0) return false;
  const uint64_t row_bytes = uint64_t{3} * static_cast<uint64_t>(width);
  if (static_cast<uint64_t>(size) != row_bytes * static_cast<uint64_t>(height)) return false;

  int64_t first_column = canvas_offset_x;
  int64_t visible_width = width;
  uint64_t skip_columns = 0;
  if (canvas_offset_x < 0) {
    // With an offset of -2 and a width of 5, 3 columns stay visible, 2 source pixels of each row
    // are skipped and drawing starts at column 0. An image wholly left of the canvas returns
    // false.
    visible_width = int64_t{width} + canvas_offset_x;
    if (visible_width <= 0) return false;
    skip_columns = static_cast<uint64_t>(-int64_t{canvas_offset_x});
    first_column = 0;
  }
  int64_t first_row = canvas_offset_y;
  const int64_t end_row = int64_t{height} + canvas_offset_y;
  uint64_t skip_rows = 0;
  if (canvas_offset_y < 0) {
    if (end_row <= 0) return false;
    skip_rows = static_cast<uint64_t>(-int64_t{canvas_offset_y});
    first_row = 0;
  }
  // Clipping at the right and bottom only shortens the loops, so an image wholly beyond those
  // edges draws nothing and still returns true.
  const int64_t last_column = std::min<int64_t>(c->width(), first_column + visible_width);
  const int64_t last_row = std::min<int64_t>(c->height(), end_row);

  const int red = is_bgr ? 2 : 0;
  const int blue = is_bgr ? 0 : 2;
  for (int64_t y = first_row; y < last_row; ++y) {
    const uint8_t *pixel =
        buffer + (skip_rows + static_cast<uint64_t>(y - first_row)) * row_bytes + 3 * skip_columns;
    for (int64_t x = first_column; x < last_column; ++x, pixel += 3) {
      c->SetPixel(static_cast<int>(x), static_cast<int>(y), pixel[red], pixel[1], pixel[blue]);
    }
  }
  return true;
}

}  // namespace rgb_matrix
