/*
 * Checks UTF-8 decoding and the text, line, circle and image drawing calls against a canvas that
 * records what is drawn on it. Expectations use either the canvas's set of points, which hides
 * order and repeats, or its list of calls, which keeps both. The text cases take single glyphs
 * drawn by the font as their reference, so they test placement and advance rather than glyph
 * shapes. The other drawing cases spell out their expected pixels in tables.
 */
#include "graphics.h"

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording-canvas.h"
#include "utf8-internal.h"

namespace rgb_matrix {
namespace {

typedef RecordingCanvas::Point Point;
typedef std::set<Point> Points;

// PXWALL_SOURCE_DIR has to be defined by the build as a string literal, because it is joined with
// the path by literal concatenation.
const char kEdgeFont[] = PXWALL_SOURCE_DIR "/tests/data/fonts/edge.bdf";
// The three components differ, so swapped colour channels would show up in the comparisons.
const Color kInk(200, 100, 50);
const Color kPaper(1, 2, 3);

TEST(Utf8Test, DecodesAndNeverStepsOverTheTerminator) {
  // Sample decode: E2 82 AC gives 2 << 12 | 2 << 6 | 0x2C, which is 0x20AC. The old five- and
  // six-byte forms are accepted as well. The literal "\x80" "AB" is written in two parts because a
  // hex escape would otherwise take A and B as further digits.
  const struct {
    const char *bytes;
    std::vector<uint32_t> codepoints;
  } kCases[] = {
      {"Az", {'A', 'z'}},
      {"\xC3\xA9", {0xE9}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xF8\x88\x80\x80\x80", {0x200000}},
      {"\xFD\xBF\xBF\xBF\xBF\xBF", {0x7FFFFFFF}},
      {"\xC0\x80!", {0, '!'}},  // Overlong forms are not checked.
      // A stray byte stands for itself and swallows the next one.
      {"\x80"
       "AB",
       {0x80, 'B'}},
      {"\xFE\xFF\xFF", {0xFE, 0xFF}},
      // Cut short by the end of the text.
      {"\xBF", {0xBF}},
      {"x\xC3", {'x', kUnicodeReplacementCodepoint}},
      {"\xE2\x82", {kUnicodeReplacementCodepoint}},
      {"\xF0\x9F\x98", {kUnicodeReplacementCodepoint}},
      {"\xFC\x80\x80\x80\x80", {kUnicodeReplacementCodepoint}},
  };
  for (const auto &c : kCases) {
    // Bytes behind the terminator must never be reached.
    std::string text = std::string(c.bytes) + '\0' + "\x80\x80\x80\x80\x80";
    const char *it = text.c_str();
    std::vector<uint32_t> decoded;
    // The loop looks at the byte under the pointer, not at the decoded value, so the 0 from C0 80
    // doesn't end it. The guard stops a decoder that fails to move forward.
    for (int guard = 0; *it != '\0' && guard < 16; ++guard)
      decoded.push_back(utf8_next_codepoint(it));
    EXPECT_EQ(c.codepoints, decoded) << "bytes " << c.bytes;
    // The pointer must rest exactly on the terminator, also after a sequence that was cut short.
    EXPECT_EQ(strlen(c.bytes), static_cast<size_t>(it - text.c_str())) << "bytes " << c.bytes;
  }
}

class TextTest : public ::testing::Test {
 protected:
  // If the font doesn't load, the fatal failure here makes GoogleTest skip the body of the case.
  void SetUp() override { ASSERT_TRUE(font_.LoadFont(kEdgeFont)); }

  // The pixels of one glyph, which the text cases expect to see; a glyph that
  // drew nothing would let a text that draws nothing pass.
  Points Glyph(int x, int y, uint32_t codepoint) {
    // The reference glyph gets a canvas of its own, so the calls recorded on canvas_ come from the
    // text under test alone.
    RecordingCanvas canvas(200, 200);
    font_.DrawGlyph(&canvas, x, y, kInk, codepoint);
    EXPECT_FALSE(canvas.Points().empty()) << "glyph " << codepoint;
    return canvas.Points();
  }

  Font font_;
  RecordingCanvas canvas_{200, 200};
};

Points Union(const Points &a, const Points &b) {
  Points all = a;
  all.insert(b.begin(), b.end());
  return all;
}

TEST_F(TextTest, AdvancesByGlyphWidthAndSpacing) {
  // The result is the advance, not the end position: two glyphs of width 6 give 12, with B
  // starting at 10 + 6 = 16.
  EXPECT_EQ(12, DrawText(&canvas_, font_, 10, 8, kInk, "AB"));
  EXPECT_EQ(Union(Glyph(10, 8, 'A'), Glyph(16, 8, 'B')), canvas_.Points());

  canvas_.Clear();
  // The spacing is added after every glyph, the last one included: 2 * (6 - 1) = 10, and B starts
  // at 15.
  EXPECT_EQ(10, DrawText(&canvas_, font_, 10, 8, kInk, nullptr, "AB", -1));
  EXPECT_EQ(Union(Glyph(10, 8, 'A'), Glyph(15, 8, 'B')), canvas_.Points());
}

// Spacing and background take effect per glyph, so with no glyph neither may leave a trace in the
// result or on the canvas.
TEST_F(TextTest, EmptyTextDrawsNothing) {
  EXPECT_EQ(0, DrawText(&canvas_, font_, 10, 8, kInk, &kPaper, "", 3));
  EXPECT_EQ(0, VerticalDrawText(&canvas_, font_, 10, 8, kInk, &kPaper, "", 3));
  EXPECT_TRUE(canvas_.calls().empty());
}

TEST_F(TextTest, BackgroundPaintsEveryGlyphBox) {
  EXPECT_EQ(12, DrawText(&canvas_, font_, 0, 8, kInk, &kPaper, "AB"));
  // The two boxes are 6 columns wide and 10 and 7 rows high, 102 pixels in all. The count leaves
  // no room for painting a box first and the ink over it.
  EXPECT_EQ(6u * 10 + 6 * 7, canvas_.calls().size());
  EXPECT_EQ(Union(Glyph(0, 8, 'A'), Glyph(6, 8, 'B')), canvas_.PointsOf(kInk.r, kInk.g, kInk.b));
}

TEST_F(TextTest, CutSequenceAtTheEndDrawsTheReplacementGlyph) {
  // E2 82 lacks its third byte and becomes one replacement glyph, 5 wide, placed after the 6
  // columns of A.
  EXPECT_EQ(6 + 5, DrawText(&canvas_, font_, 0, 8, kInk, "A\xE2\x82"));
  EXPECT_EQ(Union(Glyph(0, 8, 'A'), Glyph(6, 8, 0xFFFD)), canvas_.Points());
}

TEST(TextWithoutGlyphsTest, AdvancesBySpacingAlone) {
  Font empty;
  RecordingCanvas canvas(10, 10);
  // A character without a glyph adds no width but still gets its spacing: 3 * 1 = 3.
  EXPECT_EQ(3, DrawText(&canvas, empty, 0, 5, kInk, nullptr, "abc", 1));
  EXPECT_TRUE(canvas.calls().empty());
}

TEST_F(TextTest, VerticalTextStacksGlyphsByFontHeight) {
  // Each glyph moves down by the font height of 10 plus the spacing of 2, so the baselines are 8,
  // 20 and 32 and the total is 36.
  EXPECT_EQ(36, VerticalDrawText(&canvas_, font_, 4, 8, kInk, nullptr, "ABC", 2));
  EXPECT_EQ(Union(Union(Glyph(4, 8, 'A'), Glyph(4, 20, 'B')), Glyph(4, 32, 'C')), canvas_.Points());
}

TEST(LineTest, Pixels) {
  // The first two rows swap the end points and expect the same order, since drawing runs towards
  // the larger coordinate on the longer axis. At equal lengths y counts as the longer one, which
  // is why the line from 0,3 to 3,0 begins at 3,0.
  const struct {
    int x0, y0, x1, y1;
    std::vector<Point> expected;  // In drawing order.
  } kCases[] = {
      {0, 0, 3, 1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {3, 1, 0, 0, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {2, 2, 2, 2, {{2, 2}}},
      {0, 0, 2, 2, {{0, 0}, {1, 1}, {2, 2}}},
      {0, 3, 3, 0, {{3, 0}, {2, 1}, {1, 2}, {0, 3}}},
      {0, 0, 1, 3, {{0, 0}, {0, 1}, {1, 2}, {1, 3}}},
      {1, 3, 1, 0, {{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
      // Off the canvas is passed on; the canvas decides.
      {-2, -1, 2, -1, {{-2, -1}, {-1, -1}, {0, -1}, {1, -1}, {2, -1}}},
      // Far from the origin the fixed point must not overflow.
      {0, 40000, 1, 40001, {{0, 40000}, {1, 40001}}},
  };
  for (const auto &c : kCases) {
    // The recorded calls keep coordinates outside the 8 x 8 size, and the rows with -2 and 40000
    // depend on that.
    RecordingCanvas canvas(8, 8);
    DrawLine(&canvas, c.x0, c.y0, c.x1, c.y1, kInk);
    std::vector<Point> drawn;
    for (const RecordedPixel &p : canvas.calls()) {
      drawn.push_back(Point(p.x, p.y));
      EXPECT_EQ((RecordedPixel{p.x, p.y, kInk.r, kInk.g, kInk.b}), p);
    }
    EXPECT_EQ(c.expected, drawn) << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1;
  }
}

TEST(CircleTest, Pixels) {
  // One step sets eight mirrored pixels, some of which may coincide. Radius 2 takes two steps,
  // offsets (2,0) and (2,1): 16 calls, but 4 + 8 = 12 distinct points. Radius 0 hits the centre
  // eight times.
  const struct {
    int radius;
    size_t calls;
    Points expected;
  } kCases[] = {
      {-1, 0, {}},
      {0, 8, {{5, 5}}},
      {1, 8, {{6, 5}, {5, 6}, {4, 5}, {5, 4}}},
      {2,
       16,
       {{7, 4},
        {7, 5},
        {7, 6},
        {3, 4},
        {3, 5},
        {3, 6},
        {4, 7},
        {5, 7},
        {6, 7},
        {4, 3},
        {5, 3},
        {6, 3}}},
  };
  for (const auto &c : kCases) {
    RecordingCanvas canvas(16, 16);
    DrawCircle(&canvas, 5, 5, c.radius, kInk);
    EXPECT_EQ(c.expected, canvas.Points()) << "radius " << c.radius;
    EXPECT_EQ(c.calls, canvas.calls().size()) << "radius " << c.radius;
    EXPECT_EQ(canvas.Points(), canvas.PointsOf(kInk.r, kInk.g, kInk.b));
  }
}

// Larger circles show the midpoint error term at work: from radius 4 on,
// a step to the next column depends on it being exact.
TEST(CircleTest, LargerRadiiFollowTheMidpointOutline) {
  const struct {
    int radius;
    std::vector<std::string> outline;  // '#' where a pixel is set; the centre in the middle.
  } kCases[] = {
      {4,
       {"...###...", "..#...#..", ".#.....#.", "#.......#", "#.......#", "#.......#", ".#.....#.",
        "..#...#..", "...###..."}},
      {11, {"........#######........", "......##.......##......", ".....#...........#.....",
            "....#.............#....", "...#...............#...", "..#.................#..",
            ".#...................#.", ".#...................#.", "#.....................#",
            "#.....................#", "#.....................#", "#.....................#",
            "#.....................#", "#.....................#", "#.....................#",
            ".#...................#.", ".#...................#.", "..#.................#..",
            "...#...............#...", "....#.............#....", ".....#...........#.....",
            "......##.......##......", "........#######........"}},
  };
  for (const auto &c : kCases) {
    // The canvas just fits the circle: radius 4 gives 9 x 9 with the centre at 4,4, so canvas
    // coordinates index the outline strings directly.
    const int size = 2 * c.radius + 1;
    RecordingCanvas canvas(size, size);
    DrawCircle(&canvas, c.radius, c.radius, c.radius, kInk);
    Points expected;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        if (c.outline[y][x] == '#') expected.insert(Point(x, y));
      }
    }
    EXPECT_EQ(expected, canvas.Points()) << "radius " << c.radius;
  }
}

// A 2 x 2 image whose pixel at column c, row r has the bytes 10 * (2r + c) + 1, +2, +3.
const uint8_t kImage[] = {1, 2, 3, 11, 12, 13, 21, 22, 23, 31, 32, 33};

// Column 1, row 1 starts at byte 3 * (2 * 1 + 1) = 9 and gives 31, 32, 33. The row length of 2 is
// fixed, so this fits kImage alone.
RecordedPixel Px(int x, int y, int image_column, int image_row) {
  const uint8_t *p = kImage + 3 * (2 * image_row + image_column);
  return RecordedPixel{x, y, p[0], p[1], p[2]};
}

// An image wholly off the left or top edge is refused, while one wholly off the right or bottom
// succeeds and draws nothing. Too few bytes are refused too: 2 x 2 pixels need 12, so 11 fail.
TEST(ImageTest, ClipsAndOrders) {
  const struct {
    int offset_x, offset_y;
    size_t size;
    bool result;
    std::vector<RecordedPixel> expected;  // Canvas 3 x 3.
  } kCases[] = {
      {0, 0, 12, true, {Px(0, 0, 0, 0), Px(1, 0, 1, 0), Px(0, 1, 0, 1), Px(1, 1, 1, 1)}},
      {0, 0, 11, false, {}},
      {-2, 0, 12, false, {}},
      {0, -2, 12, false, {}},
      {-1, -1, 12, true, {Px(0, 0, 1, 1)}},
      {-1, 0, 12, true, {Px(0, 0, 1, 0), Px(0, 1, 1, 1)}},
      // Cut on the right: every row still starts at its own bytes.
      {2, 1, 12, true, {Px(2, 1, 0, 0), Px(2, 2, 0, 1)}},
      {1, 2, 12, true, {Px(1, 2, 0, 0), Px(2, 2, 1, 0)}},
      {3, 0, 12, true, {}},
      {0, 3, 12, true, {}},
  };
  for (const auto &c : kCases) {
    RecordingCanvas canvas(3, 3);
    EXPECT_EQ(c.result, SetImage(&canvas, c.offset_x, c.offset_y, kImage, c.size, 2, 2, false))
        << "offset " << c.offset_x << "," << c.offset_y;
    // The list is compared in call order, row by row. For a refused image it has to be empty, so
    // nothing may be drawn before the refusal.
    EXPECT_EQ(c.expected, canvas.calls()) << "offset " << c.offset_x << "," << c.offset_y;
  }
}

TEST(ImageTest, BgrSwapsRedAndBlue) {
  const uint8_t pixel[] = {10, 20, 30};
  RecordingCanvas canvas(3, 3);
  EXPECT_TRUE(SetImage(&canvas, 1, 1, pixel, sizeof(pixel), 1, 1, true));
  EXPECT_EQ(std::vector<RecordedPixel>{(RecordedPixel{1, 1, 30, 20, 10})}, canvas.calls());
}

TEST(ImageTest, NegativeSizesAreRefused) {
  RecordingCanvas canvas(3, 3);
  // -1 times -1 is 1, and the 3 bytes given would satisfy a size check on the product, so the
  // signs have to be checked for themselves.
  EXPECT_FALSE(SetImage(&canvas, 0, 0, kImage, 3, -1, -1, false));
  EXPECT_TRUE(canvas.calls().empty());
}

}  // namespace
}  // namespace rgb_matrix
