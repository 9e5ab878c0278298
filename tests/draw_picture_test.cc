// Whole pictures drawn into a frame: the same bytes as pixel by pixel on the
// mappings programs use and under every frame setting, for pictures of any
// size, after a mapping changes, and while other threads store into the
// picture.
#include <stdint.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "case-name.h"
#include "frame-bytes.h"
#include "gtest/gtest.h"
#include "led-matrix.h"
#include "matrix-fixture.h"
#include "panelc.h"
#include "pixel-mapper.h"
#include "test-frames.h"

namespace rgb_matrix {
namespace {

// Random words, top bytes included: they must be ignored.
std::vector<uint32_t> RandomPicture(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> picture(width > 0 && height > 0 ? width * height : 0);
  for (uint32_t &word : picture) word = rng();
  return picture;
}

// What DrawPicture must equal: SetPixel for every pixel, in row-major order.
void DrawPixelByPixel(FrameCanvas *frame, const std::vector<uint32_t> &picture, int width,
                      int height) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t c = picture[y * width + x];
      frame->SetPixel(x, y, c >> 16, c >> 8, c);
    }
  }
}

struct Settings {
  int brightness;
  int pwm_bits;
  bool luminance_correct;
};

const Settings kSettings[] = {
    {100, 11, true}, {37, 11, true}, {80, 11, false}, {100, 7, true}, {55, 1, false},
};

std::ostream &operator<<(std::ostream &os, const Settings &s) {
  return os << "brightness " << s.brightness << ", " << s.pwm_bits << " PWM bits, "
            << (s.luminance_correct ? "corrected" : "direct");
}

void Apply(const Settings &s, FrameCanvas *frame) {
  frame->SetBrightness(s.brightness);
  ASSERT_TRUE(frame->SetPWMBits(s.pwm_bits));
  frame->set_luminance_correct(s.luminance_correct);
}

// Draws the same pictures into two frames of `matrix` that hold the same
// earlier picture, one pixel by pixel and one whole, and expects equal bytes.
void ExpectSameFrames(RGBMatrix *matrix, const Settings &settings, int width, int height) {
  FrameCanvas *by_pixel = matrix->CreateFrameCanvas();
  FrameCanvas *whole = matrix->CreateFrameCanvas();
  Apply(settings, by_pixel);
  Apply(settings, whole);
  by_pixel->Fill(9, 99, 199);
  whole->Fill(9, 99, 199);
  for (unsigned seed : {1u, 2u}) {
    const std::vector<uint32_t> picture = RandomPicture(width, height, seed);
    DrawPixelByPixel(by_pixel, picture, width, height);
    whole->DrawPicture(picture.data(), width, height);
    ASSERT_EQ(Bytes(whole), Bytes(by_pixel)) << "picture " << seed;
  }
}

struct MappingCase {
  const char *name;
  int rows, cols, chain, parallel, multiplexing;
  const char *mappers;
  const char *led_sequence;
  bool inverse_colors;
};

void PrintTo(const MappingCase &c, std::ostream *os) {
  *os << c.name;
}

class DrawPictureMapping : public testing::TestWithParam<MappingCase> {};

TEST_P(DrawPictureMapping, EqualsPixelByPixelUnderEverySetting) {
  const MappingCase &c = GetParam();
  RGBMatrix::Options options;
  options.rows = c.rows;
  options.cols = c.cols;
  options.chain_length = c.chain;
  options.parallel = c.parallel;
  options.multiplexing = c.multiplexing;
  options.pixel_mapper_config = c.mappers;
  options.led_rgb_sequence = c.led_sequence;
  options.inverse_colors = c.inverse_colors;
  auto matrix = NoGpioMatrix(options);
  ASSERT_TRUE(matrix);
  for (const Settings &s : kSettings) {
    SCOPED_TRACE(testing::Message() << s);
    ExpectSameFrames(matrix.get(), s, matrix->width(), matrix->height());
  }
}

// The server's wall, turned; multiplexing schemes; three chains with the
// colour inputs swapped and inverted.
const MappingCase kMappings[] = {
    {"ServerWall", 32, 64, 6, 2, 0, "U-mapper", "RGB", false},
    {"ServerWallRotated", 32, 64, 6, 2, 0, "U-mapper;Rotate:90", "RGB", false},
    {"StripeMultiplexRotated", 16, 32, 2, 1, 1, "Rotate:180", "RGB", false},
    {"CheckeredMultiplex", 16, 32, 1, 1, 2, nullptr, "RGB", false},
    {"ThreeChainsMirroredBgrInverse", 16, 32, 2, 3, 0, "Mirror:H", "BGR", true},
};
INSTANTIATE_TEST_SUITE_P(Mappings, DrawPictureMapping, testing::ValuesIn(kMappings), CaseName());

TEST(DrawPicture, PicturesOfOtherSizesEqualPixelByPixel) {
  auto matrix = NoGpioMatrix(WallOptions("U-mapper"));
  ASSERT_TRUE(matrix);
  const int w = matrix->width(), h = matrix->height();
  const struct {
    int width, height;
  } sizes[] = {{w, h + 3}, {w - 1, h}, {w + 7, h}, {w, h - 5}, {5, 3}, {0, 0}, {-1, 4}};
  for (const auto &size : sizes) {
    SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
    ExpectSameFrames(matrix.get(), kSettings[0], size.width, size.height);
  }
}

// Visible pixels 2k and 2k + 1 both lie on matrix pixel k of their row; the
// right half of the matrix is lit by none.
class PairsMapper : public PixelMapper {
 public:
  const char *GetName() const override { return "Pairs"; }
  bool GetSizeMapping(int matrix_width, int matrix_height, int *visible_width,
                      int *visible_height) const override {
    *visible_width = matrix_width;
    *visible_height = matrix_height;
    return true;
  }
  void MapVisibleToMatrix(int, int, int x, int y, int *matrix_x, int *matrix_y) const override {
    *matrix_x = x / 2;
    *matrix_y = y;
  }
};

TEST(DrawPicture, SharedLedsShowTheLaterPixelAndUnlitOnesKeepTheirBits) {
  RGBMatrix::Options options = SmallPanelOptions();
  options.parallel = 2;
  options.inverse_colors = true;
  auto matrix = NoGpioMatrix(options);
  ASSERT_TRUE(matrix);
  PairsMapper pairs;
  ASSERT_TRUE(matrix->ApplyPixelMapper(&pairs));
  for (const Settings &s : {kSettings[0], kSettings[3]}) {
    SCOPED_TRACE(testing::Message() << s);
    ExpectSameFrames(matrix.get(), s, matrix->width(), matrix->height());
  }
}

TEST(DrawPicture, FollowsAMappingAppliedAfterTheFirstPicture) {
  auto matrix = NoGpioMatrix(WallOptions("U-mapper"));
  ASSERT_TRUE(matrix);
  FrameCanvas *frame = matrix->CreateFrameCanvas();
  const std::vector<uint32_t> first = RandomPicture(matrix->width(), matrix->height(), 3);
  frame->DrawPicture(first.data(), matrix->width(), matrix->height());
  ASSERT_TRUE(matrix->ApplyPixelMapper(FindPixelMapper("Rotate", 6, 2, "180")));
  ExpectSameFrames(matrix.get(), kSettings[0], matrix->width(), matrix->height());
}

TEST(DrawPicture, CFunctionDrawsThePicture) {
  auto matrix = NoGpioMatrix(WallOptions("U-mapper"));
  ASSERT_TRUE(matrix);
  const int w = matrix->width(), h = matrix->height();
  const std::vector<uint32_t> picture = RandomPicture(w, h, 4);
  FrameCanvas *frame = matrix->CreateFrameCanvas();
  led_canvas_draw_picture(reinterpret_cast<LedCanvas *>(frame), picture.data(), w, h);
  FrameCanvas *expected = matrix->CreateFrameCanvas();
  DrawPixelByPixel(expected, picture, w, h);
  EXPECT_EQ(Bytes(frame), Bytes(expected));
}

// The server's threads store pixels into the picture while the display thread
// draws it, and the refresh thread reads the frame meanwhile.
TEST(DrawPicture, PictureWritersAndFrameReadersMayRunAlongside) {
  auto matrix = NoGpioMatrix(WallOptions("U-mapper"));
  ASSERT_TRUE(matrix);
  const int w = matrix->width(), h = matrix->height();
  std::vector<uint32_t> picture(w * h);
  FrameCanvas *frame = matrix->CreateFrameCanvas();
  const char *frame_bytes;
  size_t frame_len;
  frame->Serialize(&frame_bytes, &frame_len);

  std::atomic<bool> done(false);
  std::atomic<int> started(0);
  std::thread writer([&] {
    started.fetch_add(1);
    uint32_t colour = 0;
    for (int pass = 0; pass < 200 && !done.load(); ++pass) {
      for (uint32_t &word : picture) __atomic_store_n(&word, colour += 0x010203, __ATOMIC_RELAXED);
    }
  });
  std::atomic<uint32_t> seen(0);
  std::thread reader([&] {
    started.fetch_add(1);
    const uint32_t *words = reinterpret_cast<const uint32_t *>(frame_bytes);
    for (int pass = 0; pass < 2000 && !done.load(); ++pass) {
      for (size_t i = 0; i < frame_len / sizeof(uint32_t); ++i) {
        seen.fetch_or(__atomic_load_n(words + i, __ATOMIC_RELAXED), std::memory_order_relaxed);
      }
    }
  });
  while (started.load() < 2) std::this_thread::yield();
  for (int i = 0; i < 20; ++i) frame->DrawPicture(picture.data(), w, h);
  done = true;
  writer.join();
  reader.join();

  frame->DrawPicture(picture.data(), w, h);
  FrameCanvas *expected = matrix->CreateFrameCanvas();
  DrawPixelByPixel(expected, picture, w, h);
  EXPECT_EQ(Bytes(frame), Bytes(expected));
}

// Maps made by hand may give one word lines that share GPIO bits; a later
// pixel then takes the shared bits, as it does pixel by pixel.
TEST(DrawPicture, OverlappingLinesInOneWordGoToTheLaterPixel) {
  internal::TestFrames frames(4, 3, 1);
  FrameCanvas *by_pixel = frames.NewFrame();
  FrameCanvas *whole = frames.NewFrame();
  internal::PixelDesignatorMap *map =
      new internal::PixelDesignatorMap(4, 2, internal::PixelBits(0x3, 0xc, 0x30));
  const uint8_t a = map->AddBits(0x1, 0x2, 0x4), b = map->AddBits(0x4, 0x8, 0x10);
  const struct {
    int x, y;
    int32_t gpio_word;
    uint8_t bits;
  } designators[] = {{0, 0, 0, a},  {1, 0, 0, b}, {2, 0, 0, a}, {3, 0, 1, b},
                     {0, 1, -1, a}, {1, 1, 1, a}, {2, 1, 2, b}, {3, 1, 2, 0}};
  for (const auto &d : designators) *map->get(d.x, d.y) = {d.gpio_word, d.bits};
  delete *frames.map_slot();
  *frames.map_slot() = map;

  // Bit 0x20 is no pixel's: it must keep what the fill wrote.
  by_pixel->Fill(255, 255, 255);
  whole->Fill(255, 255, 255);
  for (unsigned seed = 1; seed <= 20; ++seed) {
    const std::vector<uint32_t> picture = RandomPicture(4, 2, seed);
    DrawPixelByPixel(by_pixel, picture, 4, 2);
    whole->DrawPicture(picture.data(), 4, 2);
    ASSERT_EQ(Bytes(whole), Bytes(by_pixel)) << "picture " << seed;
  }
}

}  // namespace
}  // namespace rgb_matrix
