// The whole library on the emulated backend: the pxwall's matrix refreshes
// twelve emulated panels, and a picture of their light, with the panels
// where they physically hang, shows what was drawn where it was drawn.
#include <png.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case-name.h"
#include "emulator.h"
#include "hardware-mapping.h"
#include "led-matrix.h"
#include "matrix-fixture.h"

namespace rgb_matrix {
namespace {

namespace emu = emulator;

TEST(EmulatedWall, PxwallPictureAppearsAsDrawn) {
  RGBMatrix *matrix = RGBMatrix::CreateFromOptions(WallOptions("U-mapper"), KeepRootRuntime());
  ASSERT_NE(nullptr, matrix);
  ASSERT_EQ(192, matrix->width());
  ASSERT_EQ(128, matrix->height());
  EXPECT_EQ(384, emu::wall_width());
  EXPECT_EQ(64, emu::wall_height());

  const struct {
    int x, y;
    uint8_t r, g, b;
  } kPixels[] = {{0, 0, 255, 0, 0},
                 {191, 127, 0, 255, 0},
                 {100, 70, 0, 0, 255},
                 {64, 31, 255, 255, 255},
                 {130, 32, 255, 0, 255}};
  FrameCanvas *canvas = matrix->CreateFrameCanvas();
  canvas->Clear();
  for (const auto &p : kPixels) canvas->SetPixel(p.x, p.y, p.r, p.g, p.b);
  matrix->SwapOnVSync(canvas);

  // The swap returns once the refresh shows the frame. The window cuts a
  // frame at both ends, so over some 30 frames the rows differ a little.
  const emu::LightImage from = emu::Mark();
  ASSERT_TRUE(emu::WaitUntilNanos(from.to_nanos + 200 * 1000 * 1000, 60 * 1000));
  const emu::LightImage light = emu::LightSince(from);
  delete matrix;

  const std::string path = ::testing::TempDir() + "/pxwall" + std::to_string(getpid()) + ".png";
  ASSERT_TRUE(emu::WritePng(light, path, PXWALL_SOURCE_DIR "/emulator/layouts/pxwall.txt"));
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
  unlink(path.c_str());
  ASSERT_EQ(192u, image.width);
  ASSERT_EQ(128u, image.height);

  std::vector<bool> drawn(192 * 128, false);
  for (const auto &p : kPixels) {
    drawn[p.y * 192 + p.x] = true;
    const uint8_t *got = &rgb[(p.y * 192 + p.x) * 3];
    // Every lit channel is on about equally long; the brightest is full scale.
    EXPECT_NEAR(p.r, got[0], 4) << p.x << "," << p.y;
    EXPECT_NEAR(p.g, got[1], 4) << p.x << "," << p.y;
    EXPECT_NEAR(p.b, got[2], 4) << p.x << "," << p.y;
  }
  for (int i = 0; i < 192 * 128; ++i) {
    if (drawn[i]) continue;
    const uint8_t *got = &rgb[i * 3];
    EXPECT_EQ(0, got[0] | got[1] | got[2]) << "dark pixel " << i % 192 << "," << i / 192;
  }
}

// The panels hang on the adapter board as the emulator knows it, not as the
// library's mapping table says: a table that disagrees with the board shows
// as wrong light. Each case changes the library's "regular" entry before the
// matrix is made (every case runs in a process of its own) and draws one
// full-brightness pixel on two chains of one 32 x 16 panel.
struct MiswiredCase {
  const char *name;
  void (*miswire)(HardwareMapping *regular);
  int x, y;
  char drawn;  // 'r', 'g' or 'b'.
  // Where the light shows and in which colour; lit_x < 0: nowhere.
  int lit_x, lit_y;
  char lit;
};

void PrintTo(const MiswiredCase &c, std::ostream *os) {
  *os << c.name;
}

class MiswiredTableTest : public ::testing::TestWithParam<MiswiredCase> {};

TEST_P(MiswiredTableTest, ShowsAsWrongLight) {
  const MiswiredCase &c = GetParam();
  HardwareMapping *regular = &matrix_hardware_mappings[0];
  ASSERT_STREQ("regular", regular->name);
  if (c.miswire != nullptr) c.miswire(regular);
  RGBMatrix::Options options = SmallPanelOptions();
  options.parallel = 2;
  RGBMatrix *matrix = RGBMatrix::CreateFromOptions(options, KeepRootRuntime());
  ASSERT_NE(nullptr, matrix);
  FrameCanvas *canvas = matrix->CreateFrameCanvas();
  canvas->Clear();
  canvas->SetPixel(c.x, c.y, c.drawn == 'r' ? 255 : 0, c.drawn == 'g' ? 255 : 0,
                   c.drawn == 'b' ? 255 : 0);
  matrix->SwapOnVSync(canvas);
  const emu::LightImage from = emu::Mark();
  ASSERT_TRUE(emu::WaitUntilNanos(from.to_nanos + 20 * 1000 * 1000, 60 * 1000));
  const emu::LightImage light = emu::LightSince(from);
  delete matrix;

  ASSERT_EQ(32, light.width);
  ASSERT_EQ(32, light.height);
  for (int y = 0; y < light.height; ++y) {
    for (int x = 0; x < light.width; ++x) {
      const emu::Light &led = light.at(x, y);
      const bool here = x == c.lit_x && y == c.lit_y;
      EXPECT_EQ(here && c.lit == 'r', led.red > 0) << x << "," << y;
      EXPECT_EQ(here && c.lit == 'g', led.green > 0) << x << "," << y;
      EXPECT_EQ(here && c.lit == 'b', led.blue > 0) << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mappings, MiswiredTableTest,
    ::testing::Values(MiswiredCase{"AsTheBoardIsWired", nullptr, 5, 3, 'r', 5, 3, 'r'},
                      MiswiredCase{"RedAndGreenSwapped",
                                   [](HardwareMapping *h) { std::swap(h->p0_r1, h->p0_g1); }, 5, 3,
                                   'r', 5, 3, 'g'},
                      // GPIO 26 is chain 2's R2 on the board; the wall has two chains.
                      MiswiredCase{"BlueOnALineOfAnotherChain",
                                   [](HardwareMapping *h) { h->p1_b2 = gpio_bits_t{1} << 26; }, 5,
                                   27, 'b', -1, 0, 0},
                      MiswiredCase{"RowLinesSwapped",
                                   [](HardwareMapping *h) { std::swap(h->a, h->b); }, 5, 1, 'g', 5,
                                   2, 'g'},
                      // The panels then latch at every column and shift only at the strobe,
                      // when the data lines are low.
                      MiswiredCase{"ClockAndStrobeSwapped",
                                   [](HardwareMapping *h) { std::swap(h->clock, h->strobe); }, 5, 3,
                                   'r', -1, 0, 0}),
    CaseName());

}  // namespace
}  // namespace rgb_matrix
