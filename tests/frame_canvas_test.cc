// FrameCanvas's forwarding and limits, and the C canvas functions on it.
#include <string.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "led-matrix.h"
#include "matrix-fixture.h"
#include "panelc.h"
#include "test-frames.h"

namespace rgb_matrix {
namespace {

using internal::TestFrames;

std::vector<char> Bytes(const FrameCanvas *frame) {
  const char *data;
  size_t len;
  frame->Serialize(&data, &len);
  return std::vector<char>(data, data + len);
}

bool IsBlack(const FrameCanvas *frame) {
  for (char c : Bytes(frame)) {
    if (c != 0) return false;
  }
  return true;
}

class FrameCanvasTest : public testing::Test {
 protected:
  FrameCanvasTest() : frames_(16, 64, 2), frame_(frames_.NewFrame()) {}

  LedCanvas *handle() { return reinterpret_cast<LedCanvas *>(frame_); }

  TestFrames frames_;
  FrameCanvas *const frame_;
};

TEST_F(FrameCanvasTest, SettingsAreLimited) {
  EXPECT_EQ(frame_->pwmbits(), 11);
  EXPECT_EQ(frame_->brightness(), 100);
  EXPECT_TRUE(frame_->luminance_correct());

  const struct {
    uint8_t value;
    bool accepted;
    uint8_t pwmbits;
  } pwm[] = {{1, true, 1}, {0, false, 1}, {11, true, 11}, {12, false, 11}};
  for (const auto &c : pwm) {
    EXPECT_EQ(frame_->SetPWMBits(c.value), c.accepted) << int(c.value);
    EXPECT_EQ(frame_->pwmbits(), c.pwmbits) << int(c.value);
  }
  const struct { uint8_t value, stored; } brightness[] = {{0, 1}, {42, 42}, {101, 100}, {255, 100}};
  for (const auto &c : brightness) {
    frame_->SetBrightness(c.value);
    EXPECT_EQ(frame_->brightness(), c.stored) << int(c.value);
  }
  frame_->set_luminance_correct(false);
  EXPECT_FALSE(frame_->luminance_correct());
}

TEST_F(FrameCanvasTest, DrawsIntoItsFramebuffer) {
  EXPECT_EQ(frame_->width(), 64);
  EXPECT_EQ(frame_->height(), 32);
  EXPECT_TRUE(IsBlack(frame_));
  frame_->SetPixel(3, 20, 255, 0, 0);
  EXPECT_FALSE(IsBlack(frame_));
  frame_->Clear();
  EXPECT_TRUE(IsBlack(frame_));
  frame_->Fill(0, 0, 1);
  EXPECT_FALSE(IsBlack(frame_));

  FrameCanvas *other = frames_.NewFrame();
  EXPECT_EQ(other->width(), frame_->width());
  EXPECT_EQ(other->height(), frame_->height());
  other->CopyFrom(*frame_);
  EXPECT_EQ(Bytes(other), Bytes(frame_));
  const std::vector<char> bytes = Bytes(frame_);
  other->Clear();
  EXPECT_FALSE(other->Deserialize(bytes.data(), bytes.size() - 1));
  EXPECT_TRUE(IsBlack(other));
  EXPECT_TRUE(other->Deserialize(bytes.data(), bytes.size()));
  EXPECT_EQ(Bytes(other), bytes);
}

TEST_F(FrameCanvasTest, CGetSizeWritesOnlyThroughGivenPointers) {
  int width = -1, height = -1;
  led_canvas_get_size(handle(), &width, &height);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 32);

  width = height = -1;
  led_canvas_get_size(handle(), &width, nullptr);
  EXPECT_EQ(width, 64);
  led_canvas_get_size(handle(), nullptr, &height);
  EXPECT_EQ(height, 32);

  width = height = -1;
  led_canvas_get_size(nullptr, &width, &height);
  EXPECT_EQ(width, -1);
  EXPECT_EQ(height, -1);
}

TEST_F(FrameCanvasTest, CDrawingFunctionsReachTheFrame) {
  const int outside[][2] = {{-1, 0}, {0, -1}, {64, 0}, {0, 32}, {1000, 1000}};
  for (const auto &xy : outside) led_canvas_set_pixel(handle(), xy[0], xy[1], 255, 255, 255);
  EXPECT_TRUE(IsBlack(frame_));

  led_canvas_set_pixel(handle(), 63, 31, 0, 255, 0);
  FrameCanvas *expected = frames_.NewFrame();
  expected->SetPixel(63, 31, 0, 255, 0);
  EXPECT_EQ(Bytes(frame_), Bytes(expected));

  led_canvas_fill(handle(), 10, 20, 30);
  expected->Fill(10, 20, 30);
  EXPECT_EQ(Bytes(frame_), Bytes(expected));

  led_canvas_clear(handle());
  EXPECT_TRUE(IsBlack(frame_));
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

}  // namespace
}  // namespace rgb_matrix
