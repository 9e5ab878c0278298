// pxdraw's pictures: what a PNG file, an animated GIF or a line of text in a
// BDF font looks like, as frames of straight (not premultiplied) RGBA pixels.
#ifndef PXWALL_TOOLS_PXDRAW_PICTURE_H
#define PXWALL_TOOLS_PXDRAW_PICTURE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "canvas.h"

namespace pxdraw {

// Largest picture side taken, far beyond any wall, and most pixels of all
// frames of a file together (64 Mi, 256 MiB): a file is outside input, and its
// header alone may announce any size.
constexpr int kMaxSide = 16384;
constexpr uint64_t kMaxPixels = uint64_t{1} << 26;

// One picture: width x height pixels, row by row, each 0xRRGGBBAA; alpha 0 is
// fully transparent. `delay_ms` is how long it stands before the next frame
// of an animation.
struct Frame {
  int width = 0, height = 0;
  std::vector<uint32_t> rgba;
  int delay_ms = 0;

  uint32_t at(int x, int y) const { return rgba[static_cast<size_t>(y) * width + x]; }
};

// Reads a PNG picture, or every frame of a GIF (composed as a viewer shows
// them), into *frames. Which of the two is told by the file's first bytes.
// Returns false, with what went wrong in *error, when the file cannot be read
// or holds no picture within the bounds above.
bool LoadPicture(const char *path, std::vector<Frame> *frames, std::string *error);

// Draws `utf8_text` in the BDF font at `font_path`, in `colour`, into *frame:
// as wide as the text's advance, as high as the font, transparent but where
// the glyphs are, or painted `*background` behind them where that is given.
// False, with *error, when the font cannot be read or the text draws nothing.
bool RenderText(const char *utf8_text, const char *font_path, const rgb_matrix::Color &colour,
                const rgb_matrix::Color *background, Frame *frame, std::string *error);

}  // namespace pxdraw

#endif  // PXWALL_TOOLS_PXDRAW_PICTURE_H
