// The matrix on the emulated wall: frame hand-over, settings, dithering, the
// refresh-rate limit, the program's own GPIO lines, and blanking at the end.
#include "led-matrix.h"

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "emulator.h"
#include "frame-bytes.h"
#include "fresh-process.h"
#include "gpio.h"
#include "matrix-fixture.h"
#include "refresh-counter.h"

namespace rgb_matrix {
namespace {

using emulator::LightImage;

std::unique_ptr<RGBMatrix> NewMatrix(const RGBMatrix::Options &options = SmallPanelOptions(),
                                     const RuntimeOptions &runtime = KeepRootRuntime()) {
  return std::unique_ptr<RGBMatrix>(RGBMatrix::CreateFromOptions(options, runtime));
}

uint64_t TotalRed(const LightImage &image) {
  uint64_t sum = 0;
  for (const emulator::Light &led : image.leds) sum += led.red;
  return sum;
}

TEST(MatrixSwap, AlternatesTwoFramesAndKeepsTheOtherFree) {
  auto matrix = NewMatrix();
  ASSERT_TRUE(matrix);
  FrameCanvas *b = matrix->CreateFrameCanvas();
  FrameCanvas *a = matrix->SwapOnVSync(b);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(b, matrix->SwapOnVSync(a));
  EXPECT_EQ(a, matrix->SwapOnVSync(b));
}

TEST(MatrixSwap, NullFrameOnlyWaitsForTheChangePoint) {
  auto matrix = NewMatrix();
  ASSERT_TRUE(matrix);
  FrameCanvas *other = matrix->CreateFrameCanvas();
  FrameCanvas *shown = matrix->SwapOnVSync(nullptr);
  EXPECT_NE(shown, other);
  EXPECT_EQ(shown, matrix->SwapOnVSync(nullptr));
  EXPECT_EQ(shown, matrix->SwapOnVSync(other));
  EXPECT_EQ(other, matrix->SwapOnVSync(nullptr));
}

// Four 64 x 32 panels: a refresh takes long enough in host time that the
// swapping thread's wake-up latency is a small part of it.
RGBMatrix::Options FourPanelOptions() {
  RGBMatrix::Options options;
  options.rows = 32;
  options.cols = 64;
  options.chain_length = 4;
  return options;
}

TEST(MatrixSwap, FractionKeepsEachFrameForThatManyRefreshes) {
  // The swapping thread wakes some time after each frame change, and the
  // refresh thread goes on meanwhile; a loaded host may keep it waiting for
  // milliseconds. So the wall (when this case starts it) is paced to real
  // time with registers slow enough for refreshes of about 20 ms: a late
  // wake-up then costs a refresh only rarely, and enough swaps make that a
  // small part.
  setenv("PXWALL_EMU_PACE", "1", 1);
  setenv("PXWALL_EMU_REGISTER_COST", "200,1000", 1);
  const RGBMatrix::Options options = FourPanelOptions();
  auto matrix = NewMatrix(options);
  ASSERT_TRUE(matrix);
  FrameCanvas *frames[2] = {matrix->CreateFrameCanvas(), nullptr};
  frames[1] = matrix->SwapOnVSync(frames[0], 3);
  const int kSwaps = 100;
  const RefreshCounter counter(options);
  for (int i = 0; i < kSwaps; ++i) {
    EXPECT_EQ(frames[i % 2], matrix->SwapOnVSync(frames[(i + 1) % 2], 3));
  }
  EXPECT_NEAR(counter.refreshes() / kSwaps, 3.0, 0.3);
}

// The matrix counts the refreshes its thread puts out: as many as the wall
// saw (the two are read a moment apart), none without a refresh thread.
TEST(MatrixSwap, RefreshCountIsTheRefreshesPutOut) {
  const RGBMatrix::Options options = SmallPanelOptions();
  auto matrix = NewMatrix(options);
  ASSERT_TRUE(matrix);
  matrix->SwapOnVSync(nullptr);
  // The wall's count is read around the matrix's (outer) and within it
  // (inner): the refresh thread runs on between any two readings, by as
  // much as a loaded host lets it.
  const RefreshCounter outer(options);
  const uint64_t before = matrix->refresh_count();
  const RefreshCounter inner(options);
  for (int i = 0; i < 20; ++i) matrix->SwapOnVSync(nullptr);
  const double inner_refreshes = inner.refreshes();
  const double counted = static_cast<double>(matrix->refresh_count() - before);
  const double outer_refreshes = outer.refreshes();
  EXPECT_GE(counted, 20);
  EXPECT_GE(counted, inner_refreshes - 1.5);
  EXPECT_LE(counted, outer_refreshes + 1.5);
  matrix.reset();
  auto without_thread = NewMatrix(options, KeepRootRuntime(-1));
  ASSERT_TRUE(without_thread);
  EXPECT_EQ(0u, without_thread->refresh_count());
}

TEST(MatrixSwap, NoRefreshWithoutGpio) {
  RuntimeOptions runtime = KeepRootRuntime();
  runtime.do_gpio_init = false;
  auto matrix = NewMatrix(SmallPanelOptions(), runtime);
  ASSERT_TRUE(matrix);
  const emulator::RegisterCounts before = emulator::register_counts();
  EXPECT_EQ(nullptr, matrix->SwapOnVSync(matrix->CreateFrameCanvas()));
  EXPECT_FALSE(matrix->StartRefresh());
  EXPECT_EQ(0u, matrix->AwaitInputChange(10));
  EXPECT_EQ(0u, matrix->RequestInputs(1 << 5));
  EXPECT_EQ(0u, matrix->RequestOutputs(1 << 5));
  matrix->OutputGPIO(~0ull);
  EXPECT_EQ(before.stores, emulator::register_counts().stores);
}

TEST(MatrixSwap, StartRefreshTwiceMakesOneThread) {
  auto matrix = NewMatrix(SmallPanelOptions(), KeepRootRuntime(-1));
  ASSERT_TRUE(matrix);
  EXPECT_EQ(nullptr, matrix->SwapOnVSync(nullptr));  // Not refreshing yet.
  EXPECT_TRUE(matrix->StartRefresh());
  EXPECT_TRUE(matrix->StartRefresh());
  EXPECT_NE(nullptr, matrix->SwapOnVSync(nullptr));
}

TEST(MatrixSettings, BrightnessReachesEveryFrameLimited) {
  auto matrix = NewMatrix();
  ASSERT_TRUE(matrix);
  FrameCanvas *first = matrix->CreateFrameCanvas();
  matrix->SetBrightness(0);
  EXPECT_EQ(0, matrix->brightness());
  EXPECT_EQ(1, first->brightness());
  EXPECT_EQ(1, matrix->CreateFrameCanvas()->brightness());
  matrix->SetBrightness(150);
  EXPECT_EQ(150, matrix->brightness());
  EXPECT_EQ(100, first->brightness());
}

TEST(MatrixSettings, PwmBitsGoToTheActiveAndLaterFrames) {
  auto matrix = NewMatrix();
  ASSERT_TRUE(matrix);
  FrameCanvas *offscreen = matrix->CreateFrameCanvas();
  EXPECT_TRUE(matrix->SetPWMBits(8));
  EXPECT_EQ(8, matrix->pwmbits());
  EXPECT_EQ(11, offscreen->pwmbits());
  EXPECT_EQ(8, matrix->CreateFrameCanvas()->pwmbits());
  FrameCanvas *active = matrix->SwapOnVSync(offscreen);
  EXPECT_EQ(8, active->pwmbits());
  EXPECT_FALSE(matrix->SetPWMBits(12));
  EXPECT_EQ(8, matrix->pwmbits());
}

TEST(MatrixSettings, LuminanceCorrectionForActiveAndLaterFrames) {
  auto matrix = NewMatrix();
  ASSERT_TRUE(matrix);
  EXPECT_TRUE(matrix->luminance_correct());
  FrameCanvas *offscreen = matrix->CreateFrameCanvas();
  matrix->set_luminance_correct(false);
  EXPECT_FALSE(matrix->luminance_correct());
  EXPECT_TRUE(offscreen->luminance_correct());
  EXPECT_FALSE(matrix->CreateFrameCanvas()->luminance_correct());
}

TEST(MatrixSettings, RefreshLimitStretchesEachRefresh) {
  RGBMatrix::Options options = SmallPanelOptions();
  options.limit_refresh_rate_hz = 100;
  auto matrix = NewMatrix(options);
  ASSERT_TRUE(matrix);
  matrix->SwapOnVSync(nullptr);
  const RefreshCounter counter(options);
  // The ends of the window may fall anywhere in a refresh; over 40 refreshes
  // that moves the figure by a few percent at most.
  for (int i = 0; i < 40; ++i) matrix->SwapOnVSync(nullptr);
  EXPECT_NEAR(counter.nanos_per_refresh(), 10e6, 0.4e6);  // 100 Hz: 10000 us each.
}

// The rate is rewritten in place after every refresh; the slowest refresh is
// reported only once the thread has run for 2 s, so that start-up does not
// count.
TEST(MatrixSettings, ShowRefreshReportsTheLowestRateOnlyAfterTwoSeconds) {
  RGBMatrix::Options options = SmallPanelOptions();
  options.show_refresh_rate = true;
  testing::internal::CaptureStdout();
  auto matrix = NewMatrix(options);
  for (int i = 0; matrix && i < 10; ++i) matrix->SwapOnVSync(nullptr);
  const std::string first_refreshes = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(matrix);
  testing::internal::CaptureStdout();
  // The refresh in progress ends after the 2 s and turns the report on; the
  // next one is the slowest measured so far.
  emulator::AdvanceNanos(2100ull * 1000 * 1000);
  for (int i = 0; i < 3; ++i) matrix->SwapOnVSync(nullptr);
  matrix.reset();
  const std::string later = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, first_refreshes.find("\b\b\b\b\b\b\b\b"));
  EXPECT_NE(std::string::npos, first_refreshes.find("Hz"));
  EXPECT_EQ(std::string::npos, first_refreshes.find("lowest"));
  const size_t lowest = later.find(" (lowest: ");
  ASSERT_NE(std::string::npos, lowest);
  const size_t backspaces = later.find("Hz)", lowest) + 3;
  ASSERT_LT(backspaces, later.size());
  // Twenty take the cursor back over the lowest rate; the next rate's own
  // eight may follow.
  const size_t run = std::min(later.find_first_not_of('\b', backspaces), later.size()) - backspaces;
  EXPECT_TRUE(run == 20 || run == 28) << run;
}

// With dither bits D, planes 0..D all light for the base time, and the low
// planes are shown only in some refreshes (with D = 1 plane 0 in every second
// one; with D = 2 plane 0 in one of four and plane 1 in two of four), so that
// over the cycle the planes keep their 1 : 2 : 4 weights. Red 1, 2 and 4
// light only plane 0, 1 and 2 with luminance correction.
// The plane durations are fixed by the first matrix of a process, so each
// case runs in a fresh one.
TEST(MatrixDithering, LowPlanesKeepTheirWeightsOverTheCycle) {
  for (int dither_bits : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "dither bits " << dither_bits);
    InFreshProcess([dither_bits] {
      RGBMatrix::Options options = SmallPanelOptions();
      options.pwm_dither_bits = dither_bits;
      auto matrix = NewMatrix(options);
      ASSERT_TRUE(matrix);
      FrameCanvas *frame = matrix->CreateFrameCanvas();
      frame->SetPixel(0, 0, 1, 0, 0);
      frame->SetPixel(1, 0, 2, 0, 0);
      frame->SetPixel(2, 0, 4, 0, 0);
      matrix->SwapOnVSync(frame);
      matrix->SwapOnVSync(nullptr);
      const LightImage mark = emulator::Mark();
      // A hundred dither cycles of two or four refreshes.
      for (int i = 0; i < 100 << dither_bits; ++i) matrix->SwapOnVSync(nullptr);
      const LightImage light = emulator::LightSince(mark);
      const double plane0 = light.at(0, 0).red, plane1 = light.at(1, 0).red,
                   plane2 = light.at(2, 0).red;
      ASSERT_GT(plane0, 0);
      EXPECT_NEAR(plane1 / plane0, 2.0, 0.1);
      EXPECT_NEAR(plane2 / plane0, 4.0, 0.2);
      EXPECT_EQ(0u, light.at(3, 0).red);
    });
  }
}

TEST(MatrixInputs, AwaitInputChangeSeesADrivenLineAndTimesOut) {
  auto matrix = NewMatrix();
  ASSERT_TRUE(matrix);
  const uint64_t line5 = 1 << 5;  // Chain 1's colour line: free with one chain.
  ASSERT_EQ(line5, matrix->RequestInputs(line5));
  EXPECT_EQ(0u, matrix->AwaitInputChange(50));  // Nothing published yet.
  emulator::DriveInputs(line5, line5);
  EXPECT_EQ(line5, matrix->AwaitInputChange(5000));
}

TEST(MatrixOutputs, ProgramLinesNeverTouchPanelLines) {
  auto matrix = NewMatrix(SmallPanelOptions(), KeepRootRuntime(-1));  // No refresh running.
  ASSERT_TRUE(matrix);
  const uint64_t clock17 = 1 << 17, line6 = 1 << 6;
  EXPECT_EQ(0u, matrix->RequestOutputs(clock17));
  EXPECT_EQ(line6, matrix->RequestOutputs(line6 | clock17));
  const uint32_t before = emulator::OutputLatch();
  matrix->OutputGPIO(~0ull);
  EXPECT_EQ(before | line6, emulator::OutputLatch());
  matrix->OutputGPIO(0);
  EXPECT_EQ(before & ~line6, emulator::OutputLatch());
}

// The matrix's own Canvas face draws into the frame on display: the first
// frame, then every frame handed to SwapOnVSync, never the one handed back.
TEST(MatrixCanvasFace, DrawsIntoTheActiveFrame) {
  std::unique_ptr<RGBMatrix> matrix(
      RGBMatrix::CreateFromOptions(SmallPanelOptions(), KeepRootRuntime()));
  ASSERT_TRUE(matrix);
  FrameCanvas *second = matrix->CreateFrameCanvas();
  FrameCanvas *expected = matrix->CreateFrameCanvas();
  matrix->Fill(0, 0, 255);
  EXPECT_TRUE(IsBlack(second));

  FrameCanvas *first = matrix->SwapOnVSync(second);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(IsBlack(first));
  const std::vector<char> first_bytes = Bytes(first);
  EXPECT_EQ(matrix->width(), second->width());
  EXPECT_EQ(matrix->height(), second->height());

  matrix->SetPixel(1, 2, 255, 0, 0);
  expected->SetPixel(1, 2, 255, 0, 0);
  EXPECT_EQ(Bytes(second), Bytes(expected));
  ASSERT_EQ(second, matrix->SwapOnVSync(nullptr));  // Hands nothing over.
  matrix->Fill(3, 4, 5);
  expected->Fill(3, 4, 5);
  EXPECT_EQ(Bytes(second), Bytes(expected));
  matrix->Clear();
  EXPECT_TRUE(IsBlack(second));
  EXPECT_EQ(Bytes(first), first_bytes);
}

TEST(MatrixLifetime, PanelsAreDarkAfterTheMatrixIsDeleted) {
  auto matrix = NewMatrix();
  ASSERT_TRUE(matrix);
  matrix->Fill(255, 0, 0);
  matrix->SwapOnVSync(nullptr);
  LightImage mark = emulator::Mark();
  matrix->SwapOnVSync(nullptr);
  EXPECT_GT(TotalRed(emulator::LightSince(mark)), 0u);
  matrix.reset();
  mark = emulator::Mark();
  emulator::AdvanceNanos(10 * 1000 * 1000);
  EXPECT_EQ(0u, TotalRed(emulator::LightSince(mark)));
}

}  // namespace
}  // namespace rgb_matrix
