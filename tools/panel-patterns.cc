// pxpanel's steps: their texts and their pictures.
#include "panel-patterns.h"

#include <algorithm>
#include <map>
#include <utility>

namespace pxpanel {
namespace {

// Holds the texts of the steps that check a wall of LED panels by eye, and draws the pictures each
// step shows. Steps() is the table; PictureCount() and StepPicture() find a step by its position
// in it, so these values must stay in the table's order, and both calls need a reference to one of
// its elements, not a copy. Valid picture indexes run from 0 to the count less one. Each picture
// starts black from Blank(), and apart from Filled() the drawing goes through Put(), which clips
// at the edges.
enum StepIndex { kCorners, kOutputs, kRows, kFullRed, kFullGreen, kFullBlue, kGreyRamp, kBar };

Picture Blank(const rgb_matrix::RGBMatrix &matrix) {
  Picture picture;
  picture.width = matrix.width();
  picture.height = matrix.height();
  picture.pixels.assign(static_cast<size_t>(picture.width) * picture.height, kBlack);
  return picture;
}

// Clips instead of failing, because Square() reaches outside a picture smaller than its side.
void Put(Picture *picture, int x, int y, uint32_t colour) {
  if (x < 0 || y < 0 || x >= picture->width || y >= picture->height) return;
  // Pixels lie row by row: in a picture 32 wide, (5, 2) is at 2 * 32 + 5 = 69. The cast makes the
  // product a size_t, not an int.
  picture->pixels[static_cast<size_t>(y) * picture->width + x] = colour;
}

void Square(Picture *picture, int left, int top, uint32_t colour) {
  for (int y = top; y < top + kCornerSide; ++y) {
    for (int x = left; x < left + kCornerSide; ++x) Put(picture, x, y, colour);
  }
}

Picture Corners(const rgb_matrix::RGBMatrix &matrix) {
  Picture p = Blank(matrix);
  // The drawing order decides the shared pixels: the green line takes (0, 0) from the red one, and
  // the squares then cover the ends of both lines.
  for (int x = 0; x < p.width; ++x) Put(&p, x, 0, kRed);
  for (int y = 0; y < p.height; ++y) Put(&p, 0, y, kGreen);
  const int right = p.width - kCornerSide, bottom = p.height - kCornerSide;
  Square(&p, 0, 0, kWhite);
  Square(&p, right, 0, kBlue);
  Square(&p, 0, bottom, kYellow);
  Square(&p, right, bottom, kMagenta);
  return p;
}

Picture Outputs(const rgb_matrix::RGBMatrix &matrix) {
  // Indexed by chain % 6, so a seventh output would start over with the first colour.
  static const uint32_t kHalves[6] = {0x800000, 0x008000, 0x000080, 0x808000, 0x008080, 0x800080};
  Picture p = Blank(matrix);
  // Each panel's top left corner in the picture, by output and place.
  std::map<std::pair<int, int>, std::pair<int, int>> top_left;
  // Going down row by row, the first pixel met of a panel lies in its top row, so the stored y is
  // already final and only x may still shrink.
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      int chain, panel;
      // A pixel that PanelOf() assigns to no panel stays black.
      if (!matrix.PanelOf(x, y, &chain, &panel)) continue;
      Put(&p, x, y, kHalves[chain % 6]);
      // For a panel already in the map, emplace() keeps the stored corner and returns that entry.
      auto corner = top_left.emplace(std::make_pair(chain, panel), std::make_pair(x, y)).first;
      corner->second.first = std::min(corner->second.first, x);
    }
  }
  for (const auto &panel : top_left) {
    const int place = panel.first.second, left = panel.second.first, top = panel.second.second;
    // Places count from 0: place 2 gets three dots, at left + 1, left + 3 and left + 5, with a gap
    // between them.
    for (int dot = 0; dot <= place; ++dot) Put(&p, left + 1 + 2 * dot, top + 1, kWhite);
  }
  return p;
}

// Rows 0..lit-1 in their colours, and row `lit` (if any) white over them.
Picture Rows(const rgb_matrix::RGBMatrix &matrix, int lit) {
  Picture p = Blank(matrix);
  // lit may equal the height: with 16 rows, lit = 16 colours all of them and leaves none white.
  for (int y = 0; y < std::min(lit + 1, p.height); ++y) {
    const uint32_t colour = y == lit ? kWhite : RowColour(y, p.height);
    for (int x = 0; x < p.width; ++x) Put(&p, x, y, colour);
  }
  return p;
}

Picture Filled(const rgb_matrix::RGBMatrix &matrix, uint32_t colour) {
  Picture p = Blank(matrix);
  p.pixels.assign(p.pixels.size(), colour);
  return p;
}

Picture GreyRamp(const rgb_matrix::RGBMatrix &matrix) {
  Picture p = Blank(matrix);
  for (int x = 0; x < p.width; ++x) {
    // With 32 columns, x = 16 gives 255 * 16 / 31 = 131, and the last column exactly 255. A single
    // column would divide by zero, so it gets 255 directly.
    const uint32_t level = p.width > 1 ? static_cast<uint32_t>(255 * x / (p.width - 1)) : 255;
    // Multiplying by 0x010101 copies the level into all three colour bytes: 131 (0x83) becomes
    // 0x838383.
    for (int y = 0; y < p.height; ++y) Put(&p, x, y, level * 0x010101);
  }
  return p;
}

Picture Bar(const rgb_matrix::RGBMatrix &matrix, int left) {
  Picture p = Blank(matrix);
  for (int y = 0; y < p.height; ++y) {
    Put(&p, left, y, kWhite);
    Put(&p, left + 1, y, kWhite);
  }
  return p;
}

}  // namespace

const std::vector<Step> &Steps() {
  // Built once, on the first call, and const from then on, so the addresses by which steps are
  // told apart stay the same.
  static const std::vector<Step> kSteps = {
      {"corners", "the size of the picture, whether it is turned, and whether the panels follow",
       "a red line along the whole top edge and a green one down the whole left edge; small "
       "squares in the corners: white at the top left, blue at the top right, yellow at the "
       "bottom left, magenta at the bottom right.",
       "Nothing lit: panels with an FM6126A or FM6127 chip need --led-panel-type=FM6126A (or "
       "FM6127); else check --led-gpio-mapping for your adapter board, and the cables. "
       "Lines or squares inside the wall, or only a part of it lit: the panel size is not "
       "--led-rows x --led-cols, or the wall has other chains (--led-chain, --led-parallel). "
       "The red line down a side or along the bottom: the picture is turned or mirrored "
       "(--led-pixel-mapper=Rotate:90, Mirror:H, ...). A line broken into pieces, or two: see "
       "the rows step. Pixels a column off, speckles, or the green line missing: the panels "
       "cannot follow the clock; raise --led-slowdown-gpio.",
       0},
      {"outputs", "which chain and output each panel hangs on",
       "each panel lit in the colour of its output (the first red, the second green, the third "
       "blue), with a white dot at its top left for each place in its chain: one on the panel "
       "next to the Pi, two on the next, and so on.",
       "Panels of one output in two colours, or one colour where there are two outputs: "
       "--led-parallel (outputs) and --led-chain (panels per output) are swapped or wrong. "
       "Dots out of order across the wall: the chain folds another way (--led-pixel-mapper, "
       "e.g. U-mapper for chains that turn back). A dark panel: its cable, or too short a "
       "--led-chain.",
       0},
      {"rows", "how the panels scan their rows",
       "a white row moving down from the top one row at a time, leaving the rows above it lit "
       "in colours from red at the top through yellow, green and cyan to blue; then every row "
       "lit in that order, without a jump.",
       "Rows out of order, two at once, or missing, colours repeating in bands or broken "
       "sideways: the panels scan their rows another way. Try --led-multiplexing=1, 2, ... "
       "(docs/gallery.md shows what each wrong one looks like) and, for panels addressed "
       "through shift registers or direct lines, --led-row-addr-type=1..4. Only half the rows "
       "lit, or the top half twice: --led-rows is not the panel's height.",
       0},
      {"red", "the order of the colour inputs", "the whole wall red.",
       "Another colour: the panels take their colours in another order. Note the colours it "
       "shows in the red, green and blue steps and give them, in that order, as "
       "--led-rgb-sequence (blue, green, red: --led-rgb-sequence=BGR).",
       0},
      {"green", "the order of the colour inputs", "the whole wall green.",
       "Another colour: see the red step (--led-rgb-sequence).", 0},
      {"blue", "the order of the colour inputs", "the whole wall blue.",
       "Another colour: see the red step (--led-rgb-sequence).", 0},
      {"grey", "the bit depth, brightness and luminance correction",
       "black at the left, rising evenly to white at the right in steps too small to see.",
       "Steps you can see: more --led-pwm-bits (11 at most) or fewer --led-pwm-dither-bits. "
       "The dark end flickering or too bright: a longer --led-pwm-lsb-nanoseconds. All too "
       "bright or too dim: --led-brightness=1..100.",
       0},
      {"bar", "tearing and the refresh",
       "a white bar moving from left to right, straight and sharp, without flicker.",
       "Flicker, or a dim bar: the refresh rate (below) is too low; fewer --led-pwm-bits, "
       "--led-pwm-dither-bits=1, or --led-limit-refresh for an even rate. A torn or speckled "
       "bar: raise --led-slowdown-gpio.",
       20},
  };
  return kSteps;
}

int PictureCount(const Step &step, const rgb_matrix::RGBMatrix &matrix) {
  switch (&step - &Steps()[0]) {
    case kRows:
      // One picture for each position of the white row, and a last one with every row coloured: 16
      // rows give 17 pictures.
      return matrix.height() + 1;
    case kBar:
      // The bar is two columns wide; in the last picture its left column is width - 1 and the
      // second one is clipped off.
      return matrix.width();
    default:
      return 1;
  }
}

// index matters to the moving steps, rows and bar; the others draw the same picture whatever it
// is.
Picture StepPicture(const Step &step, int index, const rgb_matrix::RGBMatrix &matrix) {
  switch (&step - &Steps()[0]) {
    case kCorners:
      return Corners(matrix);
    case kOutputs:
      return Outputs(matrix);
    case kRows:
      return Rows(matrix, index);
    case kFullRed:
      return Filled(matrix, kRed);
    case kFullGreen:
      return Filled(matrix, kGreen);
    case kFullBlue:
      return Filled(matrix, kBlue);
    case kGreyRamp:
      return GreyRamp(matrix);
    // Serves kBar, and would also catch a step added to the table without a case of its own.
    default:
      return Bar(matrix, index);
  }
}

// y must lie within 0 to height - 1, which keeps the hue within 0 to 240.
uint32_t RowColour(int y, int height) {
  // Hue 0 (red) to 240 (blue) degrees, full saturation and value.
  const int hue = height > 1 ? 240 * y / (height - 1) : 0;
  // Within each 60 degrees one channel rises or falls. Row 5 of 16 has hue 80: rise = 255 * 20 /
  // 60 = 85 and fall = 170, which gives 0xaaff00.
  const uint32_t rise = static_cast<uint32_t>(255 * (hue % 60) / 60), fall = 255 - rise;
  switch (hue / 60) {
    case 0:
      return 0xff0000 | rise << 8;
    case 1:
      return fall << 16 | 0x00ff00;
    case 2:
      return 0x00ff00 | rise;
    default:
      // At hue 240 the remainder is 0 again and fall is back at 255, which would give cyan, so the
      // end of the range is set to blue directly.
      return hue == 240 ? kBlue : fall << 8 | 0x0000ff;
  }
}

}  // namespace pxpanel
