// pxwall's display loop on the emulated wall: the display thread merges the
// picture's layers before each swap, so a pixel drawn into any of them lights
// within two refreshes of its arrival, and one drawn over it in another goes
// dark as soon, counted by the wall's output-enable pulses.
#include "display.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "emulator.h"
#include "fake-loops.h"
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

// pxwall's wall and its display thread, merging the picture from now on;
// for a process of its own, since the display thread never ends. The wall
// is paced to real time, as a real one is, and its registers made so slow
// that a refresh lasts about 200 ms: far longer than a loaded host (two
// cores, several test programs) keeps the display thread waiting for a core,
// so that the bound of two refreshes is the display loop's, not the host's.
// (Sanitizer builds run the wall slower than real time as it is.)
const RefreshCounter *StartDisplay(const RGBMatrix::Options &options) {
  setenv("PXWALL_EMU_PACE", "1", 1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  setenv("PXWALL_EMU_REGISTER_COST", "320,1600", 1);
#endif
  RuntimeOptions runtime = KeepRootRuntime();
  runtime.gpio_slowdown = 4;  // pxwall's.
  RGBMatrix *matrix = RGBMatrix::CreateFromOptions(options, runtime);
  EXPECT_NE(nullptr, matrix);
  if (matrix == nullptr) return nullptr;
  static const RefreshCounter counter(options);
  static px_display display;
  display.matrix = reinterpret_cast<RGBLedMatrix *>(matrix);
  display.offscreen = reinterpret_cast<LedCanvas *>(matrix->CreateFrameCanvas());
  pthread_t thread;
  EXPECT_EQ(0, pthread_create(&thread, nullptr, myThreadFun, &display));
  // Its first conversion also builds the inverse of the wall's pixel map, and
  // may take more than a refresh.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (counter.refreshes() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return &counter;
}

// Loops drawing into the picture, each into a layer of its own.
constexpr int kLoops = 3;

// Pixels drawn one at a time into the picture of a dark wall, each by
// another loop, into its layer, and then drawn black by the next loop. The
// refresh under way when each arrives is counted from the pulses after the
// store, and the wall is looked at only after the pulses are read, so that
// neither count can run ahead of the truth: a wall still dark in the third
// refresh after the arrival's is late, and so is one still lit in the third
// refresh after the black one's. The display thread never ends, so the case
// runs in a process of its own.
TEST(DisplayTest, APixelLightsWithinTwoRefreshesOfItsArrival) {
  InFreshProcess([] {
    FakeLoops loops(kLoops);
    const RefreshCounter *started = StartDisplay(WallOptions("U-mapper"));
    ASSERT_NE(nullptr, started);
    const RefreshCounter &counter = *started;

    const struct {
      int x, y;
    } kPixels[] = {{10, 20}, {191, 127}, {0, 0}, {100, 64}, {57, 3}, {140, 99}, {5, 120}};
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    const auto refresh = [&] { return counter.RefreshAt(emu::pwm_state().pulses); };
    int drawn = 0;
    for (const auto &p : kPixels) {
      SCOPED_TRACE(testing::Message() << "pixel " << p.x << ", " << p.y);
      const int by = drawn++ % kLoops, over = drawn % kLoops;
      const emu::LightImage before = emu::Mark();
      loops.ReadAndDraw(by, p.x, p.y, 0xffffff);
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
      // Drawn black in another layer: dark from the third refresh on, and
      // both frames dark before the next pixel.
      loops.ReadAndDraw(over, p.x, p.y, 0);
      const uint64_t cleared = refresh();
      while (refresh() < cleared + 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const emu::LightImage third = emu::Mark();
      const uint64_t from = refresh();
      while (refresh() < from + 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_FALSE(AnyLight(emu::LightSince(third))) << "still lit after the black one";
    }
    printf("%.2f emulated ms a refresh\n", counter.nanos_per_refresh() / 1e6);
  });
}

// Once lit, a white pixel is on whenever its row is: in every refresh, for
// all of each one, as long as the wall's output enable is active in total
// divided by its double rows.
TEST(DisplayTest, APixelStaysLitInEveryRefresh) {
  InFreshProcess([] {
    const RGBMatrix::Options options = WallOptions("U-mapper");
    FakeLoops loops(kLoops);
    const RefreshCounter *counter = StartDisplay(options);
    ASSERT_NE(nullptr, counter);
    loops.ReadAndDraw(1, 33, 70, 0xffffff);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    const auto wait_refreshes = [&](double refreshes) {
      const double until = counter->refreshes() + refreshes;
      while (counter->refreshes() < until && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    wait_refreshes(3);
    const emu::LightImage before = emu::Mark();
    const uint64_t active_before = emu::pwm_state().active_nanos;
    // The window cuts a refresh at either end, a part of this many.
    wait_refreshes(20);
    const uint64_t active = emu::pwm_state().active_nanos - active_before;
    const emu::LightImage light = emu::LightSince(before);
    uint64_t brightest = 0;
    for (const emu::Light &led : light.leds) brightest = std::max(brightest, led.red);
    const double row_active = double(active) / (options.rows / 2);
    EXPECT_NEAR(1.0, brightest / row_active, 0.1)
        << brightest << " ns lit, " << row_active << " ns of its row active";
  });
}

}  // namespace
}  // namespace rgb_matrix
