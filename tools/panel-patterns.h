// The steps of pxpanel, the guided test of a new wall: each shows a pattern
// that answers one question about the --led- flags, and tells what a right
// wall shows and which flags to change where it shows something else.
#ifndef PXWALL_TOOLS_PANEL_PATTERNS_H
#define PXWALL_TOOLS_PANEL_PATTERNS_H

#include <stdint.h>

#include <vector>

#include "led-matrix.h"

namespace pxpanel {

// A picture of the wall as programs draw it: width x height words
// 0x00RRGGBB, row by row.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The colours the patterns are drawn in.
constexpr uint32_t kBlack = 0x000000, kWhite = 0xffffff, kRed = 0xff0000, kGreen = 0x00ff00,
                   kBlue = 0x0000ff, kYellow = 0xffff00, kMagenta = 0xff00ff, kCyan = 0x00ffff;
// The side of the squares in the corners.
constexpr int kCornerSide = 3;

struct Step {
  const char *name;       // As --steps names it.
  const char *question;   // What it tells.
  const char *shows;      // What a right wall shows.
  const char *otherwise;  // What to change where it shows something else.
  int frame_ms;           // How long an animated step shows each frame.
};

// The steps, in the order pxpanel shows them: corners, outputs, rows, red,
// green, blue, grey, bar.
const std::vector<Step> &Steps();

// How many pictures `step` shows on `matrix`'s wall, one after the other.
int PictureCount(const Step &step, const rgb_matrix::RGBMatrix &matrix);

// Picture `index` (0 .. PictureCount - 1) of `step` on `matrix`'s wall; the
// last is the one a still of the step shows. The corners: a red first row, a
// green first column and squares of kCornerSide in the corners (white top
// left, blue top right, yellow bottom left, magenta bottom right). The
// outputs: each panel lit at half in its output's colour (red, green, blue,
// yellow, cyan, magenta), with a white dot per place in its chain at its top
// left (one next to the Pi). The rows: row k white over rows 0..k-1 in
// their colours (RowColour), then all rows in their colours. Red, green and
// blue: the whole wall in that colour. The grey ramp: from black at the left
// to white at the right. The bar: a white bar two columns wide at each
// column in turn.
Picture StepPicture(const Step &step, int index, const rgb_matrix::RGBMatrix &matrix);

// The colour of row y of `height` in the rows step: hues from red at the
// top through yellow, green and cyan to blue at the bottom.
uint32_t RowColour(int y, int height);

}  // namespace pxpanel

#endif  // PXWALL_TOOLS_PANEL_PATTERNS_H
