// The whole library on the emulated backend: the pxwall's matrix refreshes
// twelve emulated panels, and a picture of their light, with the panels
// where they physically hang, shows what was drawn where it was drawn.
#include <png.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator.h"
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

}  // namespace
}  // namespace rgb_matrix
