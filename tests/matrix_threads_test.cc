// The threads a program runs around a matrix: a display thread swapping
// frames in a loop, a drawing thread writing into the off-screen frame, and
// an input watcher. Run under ThreadSanitizer in CI.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "emulator.h"
#include "led-matrix.h"
#include "matrix-fixture.h"

namespace rgb_matrix {
namespace {

TEST(MatrixThreads, SwapDrawAndWatchInputsTogether) {
  std::unique_ptr<RGBMatrix> matrix(
      RGBMatrix::CreateFromOptions(SmallPanelOptions(), KeepRootRuntime()));
  ASSERT_TRUE(matrix);
  const uint64_t line5 = 1 << 5;
  ASSERT_EQ(line5, matrix->RequestInputs(line5));

  std::atomic<FrameCanvas *> offscreen(matrix->CreateFrameCanvas());
  std::atomic<bool> stop(false);
  std::atomic<int> swaps(0);
  std::promise<void> input_seen;

  std::thread display([&] {
    while (!stop) {
      offscreen = matrix->SwapOnVSync(offscreen);
      ++swaps;
    }
  });
  std::thread watcher([&] {
    bool seen = false;
    while (!stop) {
      if ((matrix->AwaitInputChange(20) & line5) && !seen) {
        seen = true;
        input_seen.set_value();
      }
    }
  });
  // Drawing goes on until the display has swapped often enough, however
  // slowly a loaded host lets the threads run; the patience only ends a
  // broken swap.
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0; round < 200 || (swaps < 20 && std::chrono::steady_clock::now() < patience);
       ++round) {
    FrameCanvas *frame = offscreen;
    for (int x = 0; x < frame->width(); ++x) frame->SetPixel(x, round % 16, 255, x * 8, 0);
    emulator::DriveInputs(round % 2 ? line5 : 0, line5);
  }
  emulator::DriveInputs(line5, line5);
  const bool seen =
      input_seen.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  stop = true;
  display.join();
  watcher.join();
  EXPECT_GE(swaps, 20);
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace rgb_matrix
