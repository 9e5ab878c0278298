// Cost of drawing into a frame of the server's wall (six 64x32 panels per
// chain, two chains: 384 x 64 unmapped) against a plain store of the same
// colours into a 192 x 128 RGB byte picture.
#include <stdint.h>

#include <memory>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "framebuffer-internal.h"

namespace {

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
    Framebuffer::InitHardwareMapping("regular");
    frame_.reset(new Framebuffer(kRows, kColumns, kParallel, 0, "RGB", false, &map_));
  }
  ~ServerFrame() {
    frame_.reset();
    delete map_;
  }
  Framebuffer *frame() { return frame_.get(); }

 private:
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

void BM_PlainStore(benchmark::State &state) {
  std::vector<uint8_t> picture(kPictureWidth * kPictureHeight * 3);
  const std::vector<Write> &writes = Writes();
  size_t i = 0;
  for (auto _ : state) {
    const Write &p = writes[i++ & (writes.size() - 1)];
    uint8_t *pixel = &picture[(p.plain_y * kPictureWidth + p.plain_x) * 3];
    pixel[0] = p.r;
    pixel[1] = p.g;
    pixel[2] = p.b;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainStore);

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
