/*
 * Turns a PNG file, a GIF file or a line of text into frames of packed RGBA words. LoadPicture
 * reads the first bytes of the file, closes it and passes the path to LoadPng or LoadGif, which
 * open it again. RenderText goes through PictureCanvas, an adapter that lets the matrix library's
 * text drawing write into a Frame. Sizes pass WithinBounds before the pixel storage that depends
 * on them is allocated, and failures return false with a message in *error.
 */
#include "pxdraw-picture.h"

#include <errno.h>
#include <gif_lib.h>
#include <png.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "graphics.h"

namespace pxdraw {
namespace {

constexpr uint32_t kTransparent = 0;

// Packs red into the top byte and alpha into the lowest: 0x12, 0x34, 0x56, 0xff give 0x123456ff.
// The casts come before the shifts because a uint8_t promotes to int, where a red of 0x80 or more
// would reach the sign bit.
uint32_t Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return static_cast<uint32_t>(r) << 24 | static_cast<uint32_t>(g) << 16 |
         static_cast<uint32_t>(b) << 8 | a;
}

// The sides are tested first, so the 64-bit product stays far from overflow. A picture of 16384 x
// 4096 is exactly kMaxPixels and passes as one frame, but not as two.
bool WithinBounds(int width, int height, size_t frames) {
  return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide &&
         static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * frames <= kMaxPixels;
}

std::string TooLarge(const char *path, int width, int height) {
  return std::string(path) + ": " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels is more than pxdraw takes (" + std::to_string(kMaxSide) +
         " a side at most, and " + std::to_string(kMaxPixels) + " pixels in all frames)";
}

bool LoadPng(const char *path, std::vector<Frame> *frames, std::string *error) {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) {
    *error = std::string(path) + ": " + image.message;
    return false;
  }
  const int width = static_cast<int>(image.width), height = static_cast<int>(image.height);
  if (image.width > kMaxSide || image.height > kMaxSide || !WithinBounds(width, height, 1)) {
    // A successful begin_read leaves libpng state attached to the image, so a return before
    // finish_read has to free it. The width and height stay readable for the message.
    png_image_free(&image);
    *error = TooLarge(path, static_cast<int>(image.width), static_cast<int>(image.height));
    return false;
  }
  // 8-bit sRGB with straight alpha, as the protocol's rrggbbaa is.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> bytes(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without padding, which is why pixel i starts at byte 4 * i
  // below.
  if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) {
    *error = std::string(path) + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  Frame frame;
  frame.width = width;
  frame.height = height;
  frame.rgba.resize(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < frame.rgba.size(); ++i) {
    const uint8_t *p = &bytes[i * 4];
    frame.rgba[i] = Rgba(p[0], p[1], p[2], p[3]);
  }
  frames->assign(1, std::move(frame));
  return true;
}

// Lets unique_ptr close the GIF on each return path of LoadGif.
struct GifCloser {
  void operator()(GifFileType *gif) const { DGifCloseFile(gif, nullptr); }
};

// A GIF's frames as a viewer shows them: each image drawn over what the one
// before left, after that one's disposal.
bool LoadGif(const char *path, std::vector<Frame> *frames, std::string *error) {
  int status = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpenFileName(path, &status));
  if (!gif) {
    *error = std::string(path) + ": " + GifErrorString(status);
    return false;
  }
  // The screen's size is known before the images are read.
  const int width = gif->SWidth, height = gif->SHeight;
  // Must come before DGifSlurp, which decodes all images into memory.
  if (!WithinBounds(width, height, 1)) {
    *error = TooLarge(path, width, height);
    return false;
  }
  if (DGifSlurp(gif.get()) != GIF_OK) {
    *error = std::string(path) + ": " + GifErrorString(gif->Error);
    return false;
  }
  if (gif->ImageCount < 1) {
    *error = std::string(path) + ": holds no image";
    return false;
  }
  // Each image becomes a frame of the full screen size, however small its own rectangle, so the
  // count multiplies the whole screen: 1024 x 1024 allows 64 images.
  if (!WithinBounds(width, height, static_cast<size_t>(gif->ImageCount))) {
    *error = TooLarge(path, width, height);
    return false;
  }
  Frame screen;
  screen.width = width;
  screen.height = height;
  screen.rgba.assign(static_cast<size_t>(width) * height, kTransparent);
  frames->clear();
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage &image = gif->SavedImages[i];
    const GifImageDesc &at = image.ImageDesc;
    // These values hold for an image without a graphics control block: it stays in place, has no
    // transparent index and gets the 100 ms delay.
    GraphicsControlBlock control = {DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    DGifSavedExtensionToGCB(gif.get(), i, &control);
    // An image's own colour table takes precedence over the one shared by the file.
    const ColorMapObject *colours = at.ColorMap != nullptr ? at.ColorMap : gif->SColorMap;
    if (colours == nullptr) {
      *error = std::string(path) + ": image " + std::to_string(i + 1) + " has no colour table";
      return false;
    }
    // Copied before the image is drawn, since DISPOSE_PREVIOUS has to bring back exactly this
    // state.
    const std::vector<uint32_t> before = screen.rgba;
    for (int row = 0; row < at.Height; ++row) {
      const int y = at.Top + row;
      for (int column = 0; column < at.Width; ++column) {
        const int x = at.Left + column;
        const int index = image.RasterBits[static_cast<size_t>(row) * at.Width + column];
        // Skipped pixels keep what earlier images left there. This covers the parts of an image
        // beyond the screen, its transparent index and indices past the end of the colour table.
        if (x >= width || y >= height || index == control.TransparentColor ||
            index >= colours->ColorCount) {
          continue;
        }
        const GifColorType &c = colours->Colors[index];
        screen.rgba[static_cast<size_t>(y) * width + x] = Rgba(c.Red, c.Green, c.Blue, 0xff);
      }
    }
    // Delays of 0 and 1 hundredths stand for 100 ms in every common viewer,
    // since early animations were written for browsers that took them so.
    screen.delay_ms = control.DelayTime <= 1 ? 100 : control.DelayTime * 10;
    // The frame is stored before the disposal, which changes only what the next image is drawn
    // over.
    frames->push_back(screen);
    // The image's rectangle, clipped to the screen, becomes transparent rather than taking the
    // file's background colour.
    if (control.DisposalMode == DISPOSE_BACKGROUND) {
      for (int y = at.Top; y < at.Top + at.Height && y < height; ++y) {
        for (int x = at.Left; x < at.Left + at.Width && x < width; ++x) {
          screen.rgba[static_cast<size_t>(y) * width + x] = kTransparent;
        }
      }
    } else if (control.DisposalMode == DISPOSE_PREVIOUS) {
      screen.rgba = before;
    }
  }
  return true;
}

// A picture as a canvas, for the library's text drawing; its pixels set are
// opaque, the others stay as they were.
class PictureCanvas : public rgb_matrix::Canvas {
 public:
  // The frame is borrowed, so it must outlive the canvas.
  explicit PictureCanvas(Frame *frame) : frame_(frame) {}
  int width() const override { return frame_->width; }
  int height() const override { return frame_->height; }
  void SetPixel(int x, int y, uint8_t red, uint8_t green, uint8_t blue) override {
    // Dropping pixels outside the frame is also what lets RenderText measure on a frame of 0 x 0,
    // whose rgba is empty.
    if (x < 0 || y < 0 || x >= frame_->width || y >= frame_->height) return;
    frame_->rgba[static_cast<size_t>(y) * frame_->width + x] = Rgba(red, green, blue, 0xff);
  }
  void Clear() override { Fill(0, 0, 0); }
  void Fill(uint8_t red, uint8_t green, uint8_t blue) override {
    std::fill(frame_->rgba.begin(), frame_->rgba.end(), Rgba(red, green, blue, 0xff));
  }

 private:
  Frame *const frame_;
};

}  // namespace

bool LoadPicture(const char *path, std::vector<Frame> *frames, std::string *error) {
  FILE *file = fopen(path, "rb");
  if (file == nullptr) {
    *error = std::string(path) + ": " + strerror(errno);
    return false;
  }
  unsigned char start[8] = {0};
  const size_t got = fread(start, 1, sizeof(start), file);
  fclose(file);
  if (got == sizeof(start) && png_sig_cmp(start, 0, sizeof(start)) == 0) {
    return LoadPng(path, frames, error);
  }
  // A GIF signature is six bytes, so a file too short for the eight of PNG can still match here.
  if (got >= 6 && (memcmp(start, "GIF87a", 6) == 0 || memcmp(start, "GIF89a", 6) == 0)) {
    return LoadGif(path, frames, error);
  }
  *error = std::string(path) + ": neither a PNG nor a GIF picture";
  return false;
}

bool RenderText(const char *utf8_text, const char *font_path, const rgb_matrix::Color &colour,
                const rgb_matrix::Color *background, Frame *frame, std::string *error) {
  rgb_matrix::Font font;
  if (!font.LoadFont(font_path)) {
    *error = std::string("cannot read the font ") + font_path + ": " + strerror(errno) +
             " (--font names another BDF font)";
    return false;
  }
  // Measured first on a canvas of no pixels, then drawn on one as wide.
  Frame measure;
  PictureCanvas nowhere(&measure);
  // With the baseline as y, the top of the font falls on row 0. Both passes use the same
  // arguments, so the advance returned here is the width the second one needs.
  const int advance =
      rgb_matrix::DrawText(&nowhere, font, 0, font.baseline(), colour, background, utf8_text);
  if (advance <= 0 || font.height() <= 0) {
    *error = std::string("the text draws nothing in the font ") + font_path;
    return false;
  }
  if (!WithinBounds(advance, font.height(), 1)) {
    *error = TooLarge("the text", advance, font.height());
    return false;
  }
  // The caller's frame is changed only from here on, after all checks have passed; its delay_ms is
  // left as it was.
  frame->width = advance;
  frame->height = font.height();
  frame->rgba.assign(static_cast<size_t>(advance) * font.height(), kTransparent);
  PictureCanvas canvas(frame);
  rgb_matrix::DrawText(&canvas, font, 0, font.baseline(), colour, background, utf8_text);
  return true;
}

}  // namespace pxdraw
