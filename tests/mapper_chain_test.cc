// Pixel mappers applied to a matrix: the configuration string, the order of
// its entries, the messages for what it cannot apply, and pixels a mapper
// leaves without LED.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "case-name.h"
#include "led-matrix.h"
#include "matrix-fixture.h"
#include "pixel-mapper.h"

namespace rgb_matrix {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct ChainCase {
  const char *config;
  int width, height;
  const char *message;  // What stderr must hold; "" for nothing.
};

void PrintTo(const ChainCase &c, std::ostream *os) {
  *os << (c.config == nullptr ? "null" : '"' + std::string(c.config) + '"');
}

class MapperChain : public testing::TestWithParam<ChainCase> {};

TEST_P(MapperChain, GivesThePictureSizeAndMessages) {
  const ChainCase &c = GetParam();
  CaptureStderr();
  auto matrix = NoGpioMatrix(WallOptions(c.config));
  const std::string err = GetCapturedStderr();
  ASSERT_TRUE(matrix);
  EXPECT_EQ(c.width, matrix->width());
  EXPECT_EQ(c.height, matrix->height());
  EXPECT_EQ(c.message, err);
  // Every frame of the matrix sees the same map.
  FrameCanvas *frame = matrix->CreateFrameCanvas();
  EXPECT_EQ(c.width, frame->width());
  EXPECT_EQ(c.height, frame->height());
}

INSTANTIATE_TEST_SUITE_P(
    Configs, MapperChain,
    testing::Values(ChainCase{nullptr, 384, 64, ""}, ChainCase{"", 384, 64, ""},
                    ChainCase{";;;", 384, 64, ""}, ChainCase{"U-mapper", 192, 128, ""},
                    ChainCase{"U-mapper;Rotate:90", 128, 192, ""},
                    ChainCase{"Rotate:90;U-mapper", 32, 768, ""},
                    ChainCase{":90", 384, 64, "Stray parameter ':90' without mapper name ?\n"},
                    ChainCase{":", 384, 64, ""},
                    ChainCase{"Nothing;Rotate:90", 64, 384, "Nothing: no such mapper\n"},
                    ChainCase{"Rotate :90", 384, 64, "Rotate : no such mapper\n"},
                    ChainCase{"Rotate: 90", 64, 384, ""},
                    ChainCase{"Mirror:V:x", 384, 64,
                              "Mirror parameter should be a single character:'V' or 'H'\n"}));

struct Placement {
  int x, y;              // Drawn on the mapped matrix.
  int wired_x, wired_y;  // Where it lies on the unmapped matrix.
};

// Expects a pixel drawn at each visible position of `mapped` to set the same
// bits as one drawn at its wired position of `reference`.
void ExpectPlacements(RGBMatrix *mapped, RGBMatrix *reference,
                      std::initializer_list<Placement> placements) {
  for (const Placement &p : placements) {
    FrameCanvas *mapped_frame = mapped->CreateFrameCanvas();
    FrameCanvas *reference_frame = reference->CreateFrameCanvas();
    mapped_frame->SetPixel(p.x, p.y, 255, 255, 255);
    reference_frame->SetPixel(p.wired_x, p.wired_y, 255, 255, 255);
    const char *mapped_data, *reference_data;
    size_t mapped_len, reference_len;
    mapped_frame->Serialize(&mapped_data, &mapped_len);
    reference_frame->Serialize(&reference_data, &reference_len);
    ASSERT_EQ(reference_len, mapped_len);
    // Two frames left black would compare equal whatever the mapping does.
    EXPECT_TRUE(std::any_of(reference_data, reference_data + reference_len,
                            [](char byte) { return byte != 0; }))
        << "wired " << p.wired_x << "," << p.wired_y << " lit nothing";
    EXPECT_EQ(0, memcmp(reference_data, mapped_data, mapped_len)) << p.x << "," << p.y;
  }
}

TEST(MapperChainFold, UMapperPlacesPixelsOnTheFoldedChains) {
  auto matrix = NoGpioMatrix(WallOptions("U-mapper"));
  ASSERT_TRUE(matrix);
  auto reference = NoGpioMatrix(WallOptions(nullptr));
  ASSERT_TRUE(reference);
  // Visible (0, 32) lies on wired (191, 31), visible (0, 96) on (191, 63).
  ExpectPlacements(
      matrix.get(), reference.get(),
      {{0, 0, 192, 0}, {0, 32, 191, 31}, {191, 63, 0, 0}, {0, 96, 191, 63}, {191, 127, 0, 32}});
}

// The multiplex mapper sits below the named ones: they turn the panels'
// visible picture, not the stretched geometry the panels are driven with.
TEST(MapperChainMultiplex, NamedMappersActOnTheVisiblePicture) {
  RGBMatrix::Options options = SmallPanelOptions();  // 32 x 16 panels.
  options.chain_length = 2;
  options.multiplexing = 1;  // Stripe: driven as 64 x 8 panels.
  options.pixel_mapper_config = "Rotate:90";
  auto matrix = NoGpioMatrix(options);
  ASSERT_TRUE(matrix);
  EXPECT_EQ(16, matrix->width());
  EXPECT_EQ(64, matrix->height());
  RGBMatrix::Options wired = SmallPanelOptions();
  wired.rows = 8;
  wired.cols = 64;
  wired.chain_length = 2;
  auto reference = NoGpioMatrix(wired);
  ASSERT_TRUE(reference);
  // Turned: visible (0, 0) is Stripe's (63, 0), visible (9, 23) its (40, 9).
  ExpectPlacements(matrix.get(), reference.get(),
                   {{0, 0, 127, 0}, {15, 63, 0, 7}, {9, 23, 104, 5}});
}

TEST(MapperChainRefusal, UMapperRefusesAnOddChainAndLeavesTheMap) {
  RGBMatrix::Options options = WallOptions("U-mapper;Rotate:90");
  options.chain_length = 3;
  CaptureStderr();
  auto matrix = NoGpioMatrix(options);
  EXPECT_EQ("U-mapper: Chain (--led-chain) needs to be divisible by two\n", GetCapturedStderr());
  ASSERT_TRUE(matrix);
  EXPECT_EQ(2 * 32, matrix->width());  // Only the rotation of 192 x 64 applied.
  EXPECT_EQ(192, matrix->height());
}

TEST(MapperChainRefusal, RefusedSizeLeavesTheMapAndTheNextEntryFollows) {
  RGBMatrix::Options options = WallOptions("Rotate:90;U-mapper;Mirror");
  options.rows = 16;
  options.cols = 32;
  options.chain_length = 2;
  options.parallel = 3;
  CaptureStderr();
  auto matrix = NoGpioMatrix(options);
  EXPECT_EQ("U-mapper For parallel=3 we would expect the height=64 to be divisible by 3 ??\n",
            GetCapturedStderr());
  ASSERT_TRUE(matrix);
  EXPECT_EQ(48, matrix->width());
  EXPECT_EQ(64, matrix->height());
}

struct RefusalCase {
  const char *name;
  int rows, cols, chain, parallel;
  const char *config;
  const char *message;
  int width, height;  // The picture the mappers before the refused one made.
};

class MapperSizeRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(MapperSizeRefusal, SaysWhatDoesNotFitAndLeavesTheMap) {
  const RefusalCase &c = GetParam();
  RGBMatrix::Options options = WallOptions(c.config);
  options.rows = c.rows;
  options.cols = c.cols;
  options.chain_length = c.chain;
  options.parallel = c.parallel;
  CaptureStderr();
  auto matrix = NoGpioMatrix(options);
  EXPECT_EQ(c.message, GetCapturedStderr());
  ASSERT_TRUE(matrix);
  EXPECT_EQ(c.width, matrix->width());
  EXPECT_EQ(c.height, matrix->height());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, MapperSizeRefusal,
    testing::Values(
        // Turned, a long thin chain leaves each panel less than one column.
        RefusalCase{"VMapperNarrowerThanChain", 8, 16, 20, 2, "Rotate:90;V-mapper",
                    "V-mapper For chain=20 we would expect the width=16 to be at least 20 ??\n", 16,
                    320},
        RefusalCase{"VMapperLowerThanParallel", 8, 32, 1, 3, "V-mapper;V-mapper;V-mapper",
                    "V-mapper For parallel=3 we would expect the height=2 to be at least 3 ??\n",
                    288, 2},
        RefusalCase{"UMapperNarrowerThanTwoPanels", 16, 32, 4, 2, "Rotate:90;U-mapper",
                    "U-mapper For folding we would expect the width=32 to be at least 64 ??\n", 32,
                    128},
        // A column of 768 panels, three times as high as the largest wall.
        RefusalCase{"PictureLargerThanTheLargestWall", 64, 16, 768, 1, "V-mapper",
                    "--led-pixel-mapper: V-mapper makes a picture of 16 x 49152 pixels, but the "
                    "largest wall is 16384 x 16384 pixels; choose other mappers or a smaller "
                    "wall.\n",
                    12288, 64}),
    CaseName());

// Places only the two leftmost columns; the others have no LED.
class HalfMapper : public PixelMapper {
 public:
  const char *GetName() const override { return "Half"; }
  bool GetSizeMapping(int w, int h, int *vw, int *vh) const override {
    *vw = w;
    *vh = h;
    return true;
  }
  void MapVisibleToMatrix(int, int, int x, int y, int *mx, int *my) const override {
    if (x < 2) {
      *mx = x;
      *my = y;
    }
  }
};

TEST(MapperChainUnplaced, PixelsWithoutResultAreReportedAndDark) {
  RGBMatrix::Options options = SmallPanelOptions();
  options.cols = 16;
  options.rows = 8;
  auto matrix = NoGpioMatrix(options);
  ASSERT_TRUE(matrix);
  HalfMapper half;
  CaptureStderr();
  EXPECT_TRUE(matrix->ApplyPixelMapper(&half));
  const std::string err = GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            err.find("Error in PixelMapper: (2, 0) -> (-1, -1) [range: 16x8]\n"));
  EXPECT_EQ(size_t(14 * 8), std::count(err.begin(), err.end(), '\n'));
  FrameCanvas *frame = matrix->CreateFrameCanvas();
  const char *data;
  size_t len;
  frame->Serialize(&data, &len);
  const std::string before(data, len);
  frame->SetPixel(5, 3, 255, 255, 255);  // Unplaced: no LED, nothing written.
  EXPECT_EQ(before, std::string(data, len));
  frame->SetPixel(1, 3, 255, 255, 255);
  EXPECT_NE(before, std::string(data, len));
}

}  // namespace
}  // namespace rgb_matrix
