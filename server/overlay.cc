// The overlay, drawn with the library's fonts. C++ for its Font and
// DrawText; the rest of pxwall sees overlay.h.
#include "overlay.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include "canvas.h"
#include "graphics.h"
#include "led-matrix.h"
#include "shipped-font.h"

// Keeps one line of text and draws it in white on a black box in a corner of a canvas. A single
// heap record carries the text, font and box between calls: overlay_new loads the font and stores
// the template, overlay_place expands and measures it, and overlay_draw only reads the result. The
// template must pass overlay_text_ok beforehand, since the expansion does not check it again.
// Placing overwrites the template, so it is done once per overlay.
const char *const overlay_corner_names[OVERLAY_CORNERS] = {"bottom-left", "bottom-right",
                                                           "top-left", "top-right"};

struct overlay {
  std::string text;  // As given, then as placed.
  overlay_corner corner;
  rgb_matrix::Font font;
  int x = 0, y = 0;  // The box's top left corner.
  int box_width = 0, box_height = 0;
};

namespace {

// Pixels of black around the text, so that it reads on any picture.
constexpr int kMargin = 1;

// A canvas that draws nothing, to measure text on.
class MeasuringCanvas : public rgb_matrix::Canvas {
 public:
  // Far wider than a text of the permitted length can reach, yet low enough that adding glyph
  // widths to it stays within an int.
  int width() const override { return 1 << 30; }
  int height() const override { return 1 << 30; }
  void SetPixel(int, int, uint8_t, uint8_t, uint8_t) override {}
  void Clear() override {}
  void Fill(uint8_t, uint8_t, uint8_t) override {}
};

}  // namespace

int overlay_text_ok(const char *text, char *why, size_t why_size) {
  if (strlen(text) > OVERLAY_TEXT_MAX) {
    snprintf(why, why_size, "--overlay needs a text of %d bytes at most", OVERLAY_TEXT_MAX);
    return 0;
  }
  // Stepping by two skips the code as well, so in "%%a" the second "%" starts nothing. A lone "%"
  // at the end has the terminator for its code and is refused before p + 2 could pass it.
  for (const char *p = strchr(text, '%'); p != nullptr; p = strchr(p + 2, '%')) {
    if (p[1] != 'a' && p[1] != 'p' && p[1] != '%') {
      snprintf(why, why_size,
               "--overlay: '%%%.1s' is none of %%a (the address), %%p (the port) or %%%% (a %%)",
               p + 1);
      return 0;
    }
  }
  return 1;
}

overlay *overlay_new(const char *text, overlay_corner corner) {
  overlay *layer = new (std::nothrow) overlay;
  if (layer == nullptr) {
    fprintf(stderr, "pxwall: --overlay: no memory\n");
    return nullptr;
  }
  layer->text = text;
  layer->corner = corner;
  const std::string font = ShippedFont();
  // Cleared so that a stale error is not reported when the font loads but has no height.
  errno = 0;
  if (!layer->font.LoadFont(font.c_str()) || layer->font.height() <= 0) {
    fprintf(stderr,
            "pxwall: --overlay: the font %s cannot be read (%s); it comes with the package "
            "pxwall-fonts\n",
            font.c_str(), errno != 0 ? strerror(errno) : "no glyphs");
    delete layer;
    return nullptr;
  }
  return layer;
}

void overlay_place(overlay *layer, const char *address, unsigned port, int width, int height) {
  std::string placed;
  for (size_t i = 0; i < layer->text.size(); ++i) {
    if (layer->text[i] != '%') {
      placed += layer->text[i];
      continue;
    }
    // Steps onto the code after the "%"; the loop's own increment then passes it.
    const char code = layer->text[++i];
    placed += code == 'a' ? std::string(address) : code == 'p' ? std::to_string(port) : "%";
  }
  layer->text = placed;
  MeasuringCanvas measure;
  // Only the returned advance matters here, so position and colour are arbitrary.
  const int text_width = rgb_matrix::DrawText(&measure, layer->font, 0, 0, rgb_matrix::Color(),
                                              nullptr, layer->text.c_str(), 0);
  layer->box_width = text_width + 2 * kMargin;
  layer->box_height = layer->font.height() + 2 * kMargin;
  if (layer->box_width > width) {
    fprintf(stderr, "pxwall: --overlay \"%s\" is %d pixels wide, the wall %d: its end is cut off\n",
            layer->text.c_str(), layer->box_width, width);
  }
  const bool right = layer->corner == OVERLAY_BOTTOM_RIGHT || layer->corner == OVERLAY_TOP_RIGHT;
  const bool bottom = layer->corner == OVERLAY_BOTTOM_LEFT || layer->corner == OVERLAY_BOTTOM_RIGHT;
  // A box too wide for the canvas starts at 0 even in a right corner, so the text loses its end
  // and not its beginning. On a 64 x 32 canvas, five 6x13 glyphs make a box of 32 x 15, at x 32
  // and y 17 in the bottom right.
  layer->x = right && layer->box_width < width ? width - layer->box_width : 0;
  layer->y = bottom ? height - layer->box_height : 0;
}

void overlay_draw(const overlay *layer, LedCanvas *canvas) {
  // The C binding's canvas is the library's frame (panelc.h).
  rgb_matrix::FrameCanvas *frame = reinterpret_cast<rgb_matrix::FrameCanvas *>(canvas);
  // The box is blacked out first, since the text is drawn without a background; DrawText takes the
  // baseline for its y, not the top of the glyphs.
  for (int y = layer->y; y < layer->y + layer->box_height; ++y) {
    for (int x = layer->x; x < layer->x + layer->box_width; ++x) frame->SetPixel(x, y, 0, 0, 0);
  }
  rgb_matrix::DrawText(frame, layer->font, layer->x + kMargin,
                       layer->y + kMargin + layer->font.baseline(),
                       rgb_matrix::Color(0xff, 0xff, 0xff), nullptr, layer->text.c_str(), 0);
}

// The pointer is into the overlay's own string: it lasts until the overlay is placed or freed.
const char *overlay_text(const overlay *layer) {
  return layer->text.c_str();
}

void overlay_free(overlay *layer) {
  delete layer;
}
