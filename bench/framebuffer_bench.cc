// Cost of drawing into a frame of the server's wall (six 64x32 panels per
// chain, two chains: 384 x 64 unmapped) against a plain store of the same
// colours into a 192 x 128 picture of 0x00RRGGBB words, and of turning that
// whole picture into a frame through the server's U-mapper: in buffer order
// (DrawPicture) and pixel by pixel.
#include <stdint.h>

#include <memory>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "framebuffer-internal.h"
#include "led-matrix.h"
#include "matrix-fixture.h"
#include "panel-driver.h"

namespace {

using rgb_matrix::FrameCanvas;
using rgb_matrix::NoGpioMatrix;
using rgb_matrix::RGBMatrix;
using rgb_matrix::WallOptions;
using rgb_matrix::internal::Framebuffer;
using rgb_matrix::internal::PixelDesignatorMap;

constexpr int kRows = 32, kColumns = 384, kParallel = 2;
constexpr int kPictureWidth = 192, kPictureHeight = 128;

struct Write {
  int x, y;              // In the 384 x 64 frame.
  int plain_x, plain_y;  // In the 192 x 128 picture.
  uint8_t r, g, b;
};

// Fixed seed, so every run draws the same pixels.
const std::vector<Write> &Writes() {
  static const std::vector<Write> writes = [] {
    std::mt19937 rng(1337);
    std::vector<Write> w(1 << 16);
    for (Write &p : w) {
      p.x = rng() % kColumns;
      p.y = rng() % (kRows * kParallel);
      p.plain_x = rng() % kPictureWidth;
      p.plain_y = rng() % kPictureHeight;
      p.r = rng();
      p.g = rng();
      p.b = rng();
    }
    return w;
  }();
  return writes;
}

class ServerFrame {
 public:
  ServerFrame() {
    driver_.SelectMapping("regular");
    frame_.reset(
        new Framebuffer(driver_.mapping(), kRows, kColumns, kParallel, 0, "RGB", false, &map_));
  }
  ~ServerFrame() {
    frame_.reset();
    delete map_;
  }
  Framebuffer *frame() { return frame_.get(); }

 private:
  rgb_matrix::internal::PanelDriver driver_;  // Its mapping only: these frames are not put out.
  PixelDesignatorMap *map_ = nullptr;
  std::unique_ptr<Framebuffer> frame_;
};

void BM_SetPixel(benchmark::State &state) {
  ServerFrame server;
  Framebuffer *frame = server.frame();
  const std::vector<Write> &writes = Writes();
  size_t i = 0;
  for (auto _ : state) {
    const Write &p = writes[i++ & (writes.size() - 1)];
    frame->SetPixel(p.x, p.y, p.r, p.g, p.b);
  }
  benchmark::ClobberMemory();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetPixel);

// As a server stores a pixel that other threads may read meanwhile.
void BM_PlainStore(benchmark::State &state) {
  std::vector<uint32_t> picture(kPictureWidth * kPictureHeight);
  const std::vector<Write> &writes = Writes();
  size_t i = 0;
  for (auto _ : state) {
    const Write &p = writes[i++ & (writes.size() - 1)];
    const uint32_t rgb = uint32_t{p.r} << 16 | uint32_t{p.g} << 8 | p.b;
    __atomic_store_n(&picture[p.plain_y * kPictureWidth + p.plain_x], rgb, __ATOMIC_RELAXED);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainStore);

// The server's frame and a picture of random colours of its visible size.
class ServerPicture {
 public:
  ServerPicture()
      : matrix_(NoGpioMatrix(WallOptions("U-mapper"))),
        frame_(matrix_->CreateFrameCanvas()),
        picture_(matrix_->width() * matrix_->height()) {
    std::mt19937 rng(1337);
    for (uint32_t &word : picture_) word = rng() & 0xffffff;
  }
  FrameCanvas *frame() { return frame_; }
  const uint32_t *picture() const { return picture_.data(); }
  int width() const { return matrix_->width(); }
  int height() const { return matrix_->height(); }

 private:
  std::unique_ptr<RGBMatrix> matrix_;
  FrameCanvas *frame_;
  std::vector<uint32_t> picture_;
};

void BM_DrawPicture(benchmark::State &state) {
  ServerPicture server;
  server.frame()->DrawPicture(server.picture(), server.width(), server.height());
  for (auto _ : state) {
    server.frame()->DrawPicture(server.picture(), server.width(), server.height());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * server.width() * server.height());
}
BENCHMARK(BM_DrawPicture);

void BM_PictureBySetPixel(benchmark::State &state) {
  ServerPicture server;
  FrameCanvas *frame = server.frame();
  const uint32_t *picture = server.picture();
  const int width = server.width(), height = server.height();
  for (auto _ : state) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const uint32_t rgb = __atomic_load_n(picture + y * width + x, __ATOMIC_RELAXED);
        frame->SetPixel(x, y, rgb >> 16, rgb >> 8, rgb);
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * width * height);
}
BENCHMARK(BM_PictureBySetPixel);

void BM_Fill(benchmark::State &state) {
  ServerFrame server;
  uint8_t c = 0;
  for (auto _ : state) {
    server.frame()->Fill(c, 255 - c, c / 2);
    ++c;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Fill);

void BM_Clear(benchmark::State &state) {
  ServerFrame server;
  for (auto _ : state) {
    server.frame()->Clear();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Clear);

}  // namespace
