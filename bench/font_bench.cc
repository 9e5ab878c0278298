// Cost of loading a BDF font and of drawing text with it and its outline.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "graphics.h"

namespace {

// A 6 x 13 font of the printable ASCII range with a distinct bitmap per
// glyph, written once to a temporary file.
const char *FontPath() {
  static std::string path;
  if (!path.empty()) return path.c_str();
  char pattern[] = "/tmp/font_bench.XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) abort();
  FILE *f = fdopen(fd, "w");
  fprintf(f, "STARTFONT 2.1\nFONTBOUNDINGBOX 6 13 0 -2\nCHARS 95\n");
  for (int c = 32; c < 127; ++c) {
    fprintf(f, "STARTCHAR c%d\nENCODING %d\nDWIDTH 6 0\nBBX 6 13 0 -2\nBITMAP\n", c, c);
    for (int row = 0; row < 13; ++row) fprintf(f, "%02X\n", ((c * 7 + row * 13) & 0x3F) << 2);
    fprintf(f, "ENDCHAR\n");
  }
  fprintf(f, "ENDFONT\n");
  fclose(f);
  path = pattern;
  atexit([] { unlink(path.c_str()); });
  return path.c_str();
}

// Keeps the pixel calls from being optimised away, like a frame would.
class SinkCanvas : public rgb_matrix::Canvas {
 public:
  int width() const override { return 192; }
  int height() const override { return 128; }
  void SetPixel(int x, int y, uint8_t r, uint8_t g, uint8_t b) override {
    sum_ += static_cast<unsigned>(x + y + r + g + b);
  }
  void Clear() override {}
  void Fill(uint8_t, uint8_t, uint8_t) override {}
  unsigned sum() const { return sum_; }

 private:
  unsigned sum_ = 0;
};

const char kText[] = "The quick brown fox jumps over the lazy dog 0123456789";

void BM_LoadFont(benchmark::State &state) {
  const char *path = FontPath();
  for (auto _ : state) {
    rgb_matrix::Font font;
    benchmark::DoNotOptimize(font.LoadFont(path));
  }
}
BENCHMARK(BM_LoadFont);

void BM_DrawText(benchmark::State &state) {
  rgb_matrix::Font font;
  if (!font.LoadFont(FontPath())) abort();
  std::unique_ptr<rgb_matrix::Font> outline(font.CreateOutlineFont());
  const rgb_matrix::Font &used = state.range(0) ? *outline : font;
  const rgb_matrix::Color ink(255, 200, 0), paper(0, 0, 40);
  SinkCanvas canvas;
  for (auto _ : state) {
    rgb_matrix::DrawText(&canvas, used, 0, 11, ink, state.range(1) ? &paper : nullptr, kText);
  }
  benchmark::DoNotOptimize(canvas.sum());
  state.SetItemsProcessed(state.iterations() * (sizeof(kText) - 1));
}
// Arguments: outline font?, background?
BENCHMARK(BM_DrawText)->Args({0, 0})->Args({0, 1})->Args({1, 0});

}  // namespace
