// The C binding: C linkage over RGBMatrix, FrameCanvas and Font.
//
// The handles are the library objects themselves; the structs are empty and
// only give C callers distinct pointer types. Each section below holds the
// conversions of its handle and the functions on it.
#include "panelc.h"

#include "led-matrix.h"

struct RGBLedMatrix {};
struct LedCanvas {};
struct LedFont {};

// --- Matrix ---------------------------------------------------------------

// --- Canvas ---------------------------------------------------------------

namespace {

rgb_matrix::FrameCanvas *to_canvas(struct LedCanvas *canvas) {
  return reinterpret_cast<rgb_matrix::FrameCanvas *>(canvas);
}
const rgb_matrix::FrameCanvas *to_canvas(const struct LedCanvas *canvas) {
  return reinterpret_cast<const rgb_matrix::FrameCanvas *>(canvas);
}

}  // namespace

// The drawing calls go through the Canvas interface, so they reach whatever
// the canvas object implements.

void led_canvas_get_size(const struct LedCanvas *canvas, int *width, int *height) {
  if (canvas == nullptr) return;
  const rgb_matrix::Canvas *c = to_canvas(canvas);
  if (width != nullptr) *width = c->width();
  if (height != nullptr) *height = c->height();
}

void led_canvas_set_pixel(struct LedCanvas *canvas, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  rgb_matrix::Canvas *c = to_canvas(canvas);
  c->SetPixel(x, y, r, g, b);
}

void led_canvas_clear(struct LedCanvas *canvas) {
  rgb_matrix::Canvas *c = to_canvas(canvas);
  c->Clear();
}

void led_canvas_fill(struct LedCanvas *canvas, uint8_t r, uint8_t g, uint8_t b) {
  rgb_matrix::Canvas *c = to_canvas(canvas);
  c->Fill(r, g, b);
}

// --- Fonts and drawing ----------------------------------------------------
