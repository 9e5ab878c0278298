// The drawing surface every picture of the library is made on.
//
// A Canvas is anything that has a size and pixels that can be set: a frame of
// the matrix (FrameCanvas), the matrix itself (RGBMatrix draws straight into
// the frame on display), or a program's own surface. Fonts and drawing
// primitives (graphics.h) use only width(), height() and SetPixel(), so they
// work on any canvas.
#ifndef RGBMATRIX_CANVAS_H
#define RGBMATRIX_CANVAS_H

#include <stdint.h>

// The library's API: exported from the shared library, whose other symbols
// stay hidden.
#pragma GCC visibility push(default)

namespace rgb_matrix {

// An 8-bit-per-channel colour. Where a background colour is optional it is
// passed as a pointer; null means "no background".
struct Color {
  Color() : r(0), g(0), b(0) {}
  Color(uint8_t rr, uint8_t gg, uint8_t bb) : r(rr), g(gg), b(bb) {}
  uint8_t r;
  uint8_t g;
  uint8_t b;
};

class Canvas {
 public:
  virtual ~Canvas() {}
  virtual int width() const = 0;   // Visible width in pixels.
  virtual int height() const = 0;  // Visible height in pixels.

  // Sets one pixel. Coordinates outside 0..width()-1 x 0..height()-1 are
  // ignored.
  virtual void SetPixel(int x, int y, uint8_t red, uint8_t green, uint8_t blue) = 0;

  // Sets every pixel to black.
  virtual void Clear() = 0;

  // Sets every pixel to one colour.
  virtual void Fill(uint8_t red, uint8_t green, uint8_t blue) = 0;
};

}  // namespace rgb_matrix

#pragma GCC visibility pop

#endif  // RGBMATRIX_CANVAS_H
