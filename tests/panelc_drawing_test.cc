// The C font and drawing functions on frames, against the C++ calls they
// stand for.
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "graphics.h"
#include "led-matrix.h"
#include "panelc.h"
#include "test-frames.h"

namespace rgb_matrix {
namespace {

using internal::TestFrames;

const char kEdgeFont[] = PXWALL_SOURCE_DIR "/tests/data/fonts/edge.bdf";

// Copies the serialized bytes into a vector, so that == compares two frames by content and not by
// pointer.
std::vector<char> Bytes(const FrameCanvas *frame) {
  const char *data;
  size_t len;
  frame->Serialize(&data, &len);
  return std::vector<char>(data, data + len);
}

// The C handle is the C++ pointer under another type. This cast and the one in FontOf hold only
// while the binding converts its handles the same way.
LedCanvas *Handle(FrameCanvas *frame) {
  return reinterpret_cast<LedCanvas *>(frame);
}
Font *FontOf(LedFont *font) {
  return reinterpret_cast<Font *>(font);
}

class DrawingBindingTest : public ::testing::Test {
 protected:
  DrawingBindingTest()
      : frames_(32, 64, 1),
        blank_(frames_.NewFrame()),
        through_c_(frames_.NewFrame()),
        through_cpp_(frames_.NewFrame()),
        font_(load_font(kEdgeFont)) {}
  ~DrawingBindingTest() override { delete_font(font_); }

  // Must stay the first member: members are initialised in declaration order, and the three frames
  // below come from it.
  TestFrames frames_;
  // blank_ is the reference for an empty picture, so no test may draw on it.
  FrameCanvas *const blank_, *const through_c_, *const through_cpp_;
  LedFont *const font_;
};

TEST_F(DrawingBindingTest, FunctionsDrawWhatTheirClassCallsDraw) {
  const uint8_t image[] = {200, 0, 10, 0, 150, 40};  // 2 x 1
  // Each case pairs a C call with its C++ counterpart. Calls without a result return 0 on both
  // sides, so one comparison serves all cases.
  const struct {
    const char *name;
    std::function<int(LedCanvas *)> c_call;
    std::function<int(Canvas *)> cpp_call;
  } kCases[] = {
      {"draw_text",
       [&](LedCanvas *c) { return draw_text(c, font_, 3, 9, 200, 100, 50, "AB\xE2\x82\xAC", -2); },
       [&](Canvas *c) {
         return DrawText(c, *FontOf(font_), 3, 9, Color(200, 100, 50), nullptr, "AB\xE2\x82\xAC",
                         -2);
       }},
      {"vertical_draw_text",
       [&](LedCanvas *c) { return vertical_draw_text(c, font_, 5, 8, 50, 200, 100, "AB", 3); },
       [&](Canvas *c) {
         return VerticalDrawText(c, *FontOf(font_), 5, 8, Color(50, 200, 100), nullptr, "AB", 3);
       }},
      {"draw_circle",
       [](LedCanvas *c) {
         draw_circle(c, 20, 12, 7, 255, 128, 0);
         return 0;
       },
       [](Canvas *c) {
         DrawCircle(c, 20, 12, 7, Color(255, 128, 0));
         return 0;
       }},
      {"draw_line",
       [](LedCanvas *c) {
         draw_line(c, 60, 1, 2, 30, 0, 128, 255);
         return 0;
       },
       [](Canvas *c) {
         DrawLine(c, 60, 1, 2, 30, Color(0, 128, 255));
         return 0;
       }},
      {"set_image with is_bgr 2",
       [&](LedCanvas *c) {
         // The flag is an int in C; 2 checks that a nonzero value other than 1 also selects BGR,
         // matching true below.
         set_image(c, 7, 4, image, sizeof(image), 2, 1, 2);
         return 0;
       },
       [&](Canvas *c) { return SetImage(c, 7, 4, image, sizeof(image), 2, 1, true) ? 0 : 1; }},
  };
  for (const auto &c : kCases) {
    // Both frames are reused by every case, so pixels left from the previous one would spoil the
    // checks below.
    through_c_->Clear();
    through_cpp_->Clear();
    EXPECT_EQ(c.cpp_call(through_cpp_), c.c_call(Handle(through_c_))) << c.name;
    // Two untouched frames are equal too, so the comparison below proves something only if the C++
    // call drew.
    EXPECT_NE(Bytes(blank_), Bytes(through_cpp_)) << c.name << " drew nothing";
    EXPECT_EQ(Bytes(through_cpp_), Bytes(through_c_)) << c.name;
  }
}

TEST_F(DrawingBindingTest, MismatchedImageDrawsNothing) {
  const uint8_t image[] = {200, 0, 10, 0, 150, 40};
  // A 2 x 1 image needs 2 * 1 * 3 = 6 bytes; this call announces 5.
  set_image(Handle(through_c_), 0, 0, image, sizeof(image) - 1, 2, 1, 0);
  // The length is right here, but two columns from x = -2 cover -2 and -1, both left of the frame.
  set_image(Handle(through_c_), -2, 0, image, sizeof(image), 2, 1, 0);
  EXPECT_EQ(Bytes(blank_), Bytes(through_c_));
}

TEST(FontBindingTest, UnreadableFileGivesAnEmptyFont) {
  LedFont *font = load_font("/nonexistent/font.bdf");
  ASSERT_NE(nullptr, font);
  EXPECT_EQ(-1, height_font(font));
  EXPECT_EQ(0, baseline_font(font));
  TestFrames frames(32, 32, 1);
  FrameCanvas *frame = frames.NewFrame();
  // No character has a glyph, so only the spacing of 1 advances the text: 3 * 1 = 3.
  EXPECT_EQ(3, draw_text(Handle(frame), font, 0, 10, 255, 255, 255, "abc", 1));
  delete_font(font);
  delete_font(nullptr);
}

TEST_F(DrawingBindingTest, OutlineFontOutlivesItsSource) {
  EXPECT_EQ(10, height_font(font_));
  EXPECT_EQ(8, baseline_font(font_));
  LedFont *source = load_font(kEdgeFont);
  LedFont *outline = create_outline_font(source);
  // Deleted before the outline is first used, so the outline must hold its own glyphs.
  delete_font(source);
  // The outline adds a pixel on each side: height 10 + 2 = 12, baseline 8 + 1 = 9.
  EXPECT_EQ(12, height_font(outline));
  EXPECT_EQ(9, baseline_font(outline));

  std::unique_ptr<Font> expected(FontOf(font_)->CreateOutlineFont());
  EXPECT_EQ(DrawText(through_cpp_, *expected, 1, 10, Color(255, 0, 0), "BN"),
            draw_text(Handle(through_c_), outline, 1, 10, 255, 0, 0, "BN", 0));
  EXPECT_NE(Bytes(blank_), Bytes(through_c_));
  EXPECT_EQ(Bytes(through_cpp_), Bytes(through_c_));
  delete_font(outline);
}

}  // namespace
}  // namespace rgb_matrix
