// Feeds arbitrary bytes to Font::LoadFont, then draws with the font and its
// outline, so that every stored glyph shape is also drawn.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "graphics.h"

namespace {

// A small pixel grid that ignores positions outside it, like a frame does.
class GridCanvas : public rgb_matrix::Canvas {
 public:
  int width() const override { return kWidth; }
  int height() const override { return kHeight; }
  void SetPixel(int x, int y, uint8_t r, uint8_t g, uint8_t b) override {
    if (x < 0 || x >= kWidth || y < 0 || y >= kHeight) return;
    grid_[y][x] = static_cast<uint8_t>(r ^ g ^ b);
  }
  void Clear() override { memset(grid_, 0, sizeof(grid_)); }
  void Fill(uint8_t r, uint8_t g, uint8_t b) override { memset(grid_, r ^ g ^ b, sizeof(grid_)); }

 private:
  static constexpr int kWidth = 64, kHeight = 32;
  uint8_t grid_[kHeight][kWidth] = {};
};

// The one file every input is written to; LoadFont takes a path.
const char *InputPath() {
  static std::string path;
  if (path.empty()) {
    char pattern[] = "/tmp/bdf_font_fuzz.XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) abort();
    close(fd);
    path = pattern;
    atexit([] { unlink(path.c_str()); });
  }
  return path.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *f = fopen(InputPath(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);

  rgb_matrix::Font font;
  if (!font.LoadFont(InputPath())) abort();
  std::unique_ptr<rgb_matrix::Font> outline(font.CreateOutlineFont());

  // Text from the input's last bytes reaches glyphs of any code point the
  // input defines, and cut UTF-8 sequences at the end.
  char text[9] = {};
  const size_t text_size = size < 8 ? size : 8;
  memcpy(text, data + size - text_size, text_size);
  GridCanvas canvas;
  const rgb_matrix::Color ink(255, 0, 0), paper(0, 0, 255);
  rgb_matrix::DrawText(&canvas, font, 0, font.baseline(), ink, &paper, text, 1);
  rgb_matrix::DrawText(&canvas, *outline, 0, outline->baseline(), ink, text);
  rgb_matrix::VerticalDrawText(&canvas, font, 1, 0, ink, nullptr, text, -1);
  for (uint32_t codepoint : {0x20u, 0x41u, 0xFFFDu, 0xFFFFFFFFu}) {
    font.DrawGlyph(&canvas, -3, 5, ink, &paper, codepoint);
    outline->DrawGlyph(&canvas, 60, 30, ink, codepoint);
  }
  return 0;
}
