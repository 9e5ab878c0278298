// FrameCanvas's forwarding and limits, and the C canvas functions on it.
#include <string.h>

#include <vector>

#include "gtest/gtest.h"
#include "frame-bytes.h"
#include "led-matrix.h"
#include "panelc.h"
#include "test-frames.h"

namespace rgb_matrix {
namespace {

using internal::TestFrames;

// Drives one 64x32 frame, made by TestFrames for two parallel chains of 16 rows, through
// FrameCanvas methods and through the C functions. Results are read back from getters or as
// serialized bytes, so a drawing call passes only when the stored planes change as expected. A
// second frame from the same frames_ serves as copy target or as the expected picture.
class FrameCanvasTest : public testing::Test {
 protected:
  FrameCanvasTest() : frames_(16, 64, 2), frame_(frames_.NewFrame()) {}

  LedCanvas *handle() { return reinterpret_cast<LedCanvas *>(frame_); }

  // Declared before frame_, because members are initialised in declaration order and frame_ is
  // made by frames_.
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
  // The rows build on each other: a refused value leaves the one before in place, so 0 after 1
  // still reads 1, and 12 after 11 still reads 11.
  for (const auto &c : pwm) {
    EXPECT_EQ(frame_->SetPWMBits(c.value), c.accepted) << int(c.value);
    EXPECT_EQ(frame_->pwmbits(), c.pwmbits) << int(c.value);
  }
  const struct { uint8_t value, stored; } brightness[] = {{0, 1}, {42, 42}, {101, 100}, {255, 100}};
  for (const auto &c : brightness) {
    // Brightness is clamped to 1..100 rather than refused: 0 is stored as 1 and 255 as 100.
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

  // Reset to -1, which is no possible size, so a value left over from the call before can't pass
  // for a written one.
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
  // The frame spans x 0..63 and y 0..31, so the first four positions are each one step past an
  // edge.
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

}  // namespace
}  // namespace rgb_matrix
