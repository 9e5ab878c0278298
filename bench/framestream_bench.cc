// Replaying frames of the pixel wall's geometry (192 x 128 visible, 64 x 32
// panels, chains of six, two parallel chains) from memory.
#include <benchmark/benchmark.h>

#include "framestream.h"
#include "led-matrix.h"
#include "matrix-fixture.h"

namespace rgb_matrix {
namespace {

constexpr int kFramesInStream = 16;

RGBMatrix *CreateWallMatrix() {
  RuntimeOptions runtime;
  // The benchmark only works on frames in memory, so GPIO is left uninitialised and the process
  // keeps its privileges.
  runtime.do_gpio_init = false;
  runtime.drop_privileges = 0;
  return RGBMatrix::CreateFromOptions(WallOptions("U-mapper"), runtime);
}

size_t FrameBytes(const FrameCanvas &frame) {
  const char *data;
  size_t len;
  frame.Serialize(&data, &len);
  return len;
}

void BM_StreamRead(benchmark::State &state) {
  RGBMatrix *matrix = CreateWallMatrix();
  FrameCanvas *frame = matrix->CreateFrameCanvas();
  MemStreamIO io;
  StreamWriter writer(&io);
  for (int i = 0; i < kFramesInStream; ++i) {
    // Each frame gets its own colour, and the values stay within a byte: the last, i = 15, is 225,
    // 30, 7.
    frame->Fill(i * 15, 255 - i * 15, 7);
    writer.Stream(*frame, 1000);
  }
  StreamReader reader(&io);
  uint32_t hold_time_us;
  for (auto _ : state) {
    // The read fails once the 16 frames are used up; rewinding and reading again lets that
    // iteration replay a frame too.
    if (!reader.GetNext(frame, &hold_time_us)) {
      reader.Rewind();
      reader.GetNext(frame, &hold_time_us);
    }
  }
  state.SetBytesProcessed(state.iterations() * FrameBytes(*frame));
  // The frame canvas belongs to the matrix and goes with it.
  delete matrix;
}
BENCHMARK(BM_StreamRead);

}  // namespace
}  // namespace rgb_matrix
