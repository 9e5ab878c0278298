// pxwall's display loop on the emulated wall: the display thread converts the
// picture before each swap, so a pixel stored into it lights within two
// refreshes of its arrival, counted by the wall's output-enable pulses.
#include "display.h"

#include <pthread.h>
#include <stdio.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "emulator.h"
#include "fresh-process.h"
#include "led-matrix.h"
#include "matrix-fixture.h"
#include "px.h"
#include "refresh-counter.h"

namespace rgb_matrix {
namespace {

namespace emu = emulator;

// Every wait for the emulated wall gives up after this long.
constexpr auto kPatience = std::chrono::seconds(60);

bool AnyLight(const emu::LightImage &light) {
  for (const emu::Light &led : light.leds) {
    if (led.red != 0 || led.green != 0 || led.blue != 0) return true;
  }
  return false;
}

// Pixels stored one at a time into the picture of a dark wall. The refresh
// under way when each arrives is counted from the pulses after the store, and
// the wall is looked at only after the pulses are read, so that neither count
// can run ahead of the truth: a wall still dark in the third refresh after
// the arrival's is late. The display thread never ends, so the case runs in
// a process of its own.
TEST(DisplayTest, APixelLightsWithinTwoRefreshesOfItsArrival) {
  InFreshProcess([] {
    const RGBMatrix::Options options = WallOptions("U-mapper");
    RuntimeOptions runtime = KeepRootRuntime();
    runtime.gpio_slowdown = 4;  // pxwall's.
    RGBMatrix *matrix = RGBMatrix::CreateFromOptions(options, runtime);
    ASSERT_NE(nullptr, matrix);
    const RefreshCounter counter(options);
    static px_display display;
    display.matrix = reinterpret_cast<RGBLedMatrix *>(matrix);
    display.offscreen = reinterpret_cast<LedCanvas *>(matrix->CreateFrameCanvas());
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, nullptr, myThreadFun, &display));

    const struct {
      int x, y;
    } kPixels[] = {{10, 20}, {191, 127}, {0, 0}, {100, 64}, {57, 3}, {140, 99}, {5, 120}};
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    const auto refresh = [&] { return counter.RefreshAt(emu::pwm_state().pulses); };
    for (const auto &p : kPixels) {
      SCOPED_TRACE(testing::Message() << "pixel " << p.x << ", " << p.y);
      uint32_t *word = &px_picture[p.y * PX_WIDTH + p.x];
      const emu::LightImage before = emu::Mark();
      __atomic_store_n(word, 0xffffff, __ATOMIC_RELAXED);
      const uint64_t arrival = refresh(), arrival_nanos = emu::NowNanos();
      uint64_t dark = arrival, seen = arrival;
      bool lit = false;
      while (!lit && seen < arrival + 10 && std::chrono::steady_clock::now() < deadline) {
        // Looking takes the wall's lock; the refresh gets on meanwhile.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        seen = refresh();
        lit = AnyLight(emu::LightSince(before));
        if (!lit) dark = seen;
      }
      ASSERT_TRUE(lit);
      EXPECT_LE(dark, arrival + 2);
      printf(
          "pixel (%d, %d): dark until refresh %+d at the latest, lit by refresh %+d, "
          "%.1f emulated ms after its arrival\n",
          p.x, p.y, int(dark - arrival), int(refresh() - arrival),
          (emu::NowNanos() - arrival_nanos) / 1e6);
      // Both frames dark again before the next pixel.
      __atomic_store_n(word, 0, __ATOMIC_RELAXED);
      const uint64_t cleared = refresh();
      while (refresh() < cleared + 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    printf("%.2f emulated ms a refresh\n", counter.nanos_per_refresh() / 1e6);
  });
}

}  // namespace
}  // namespace rgb_matrix
