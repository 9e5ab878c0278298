#include "graphics.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording-canvas.h"

namespace rgb_matrix {
namespace {

typedef RecordingCanvas::Point Point;
typedef std::set<Point> Points;

const char kEdgeFont[] = PXWALL_SOURCE_DIR "/tests/data/fonts/edge.bdf";
const Color kInk(255, 128, 1);
const Color kPaper(7, 8, 9);

// '#' marks a set pixel; the picture's top left corner lies at (x, y).
Points Picture(int x, int y, const std::vector<std::string> &rows) {
  Points points;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) {
      if (rows[r][c] == '#') points.insert(Point(x + static_cast<int>(c), y + static_cast<int>(r)));
    }
  }
  return points;
}

Points Drawn(const Font &font, int x, int y, uint32_t codepoint, int *advance = nullptr) {
  RecordingCanvas canvas(128, 64);
  const int result = font.DrawGlyph(&canvas, x, y, kInk, codepoint);
  if (advance != nullptr) *advance = result;
  EXPECT_EQ(canvas.Points(), canvas.PointsOf(kInk.r, kInk.g, kInk.b));
  return canvas.Points();
}

class EdgeFontTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(font_.LoadFont(kEdgeFont)); }
  Font font_;
};

TEST(FontTest, EmptyFontHasNoMetricsAndDrawsNothing) {
  Font font;
  EXPECT_EQ(-1, font.height());
  EXPECT_EQ(0, font.baseline());
  EXPECT_EQ(-1, font.CharacterWidth('A'));
  RecordingCanvas canvas(10, 10);
  EXPECT_EQ(0, font.DrawGlyph(&canvas, 0, 5, kInk, &kPaper, 'A'));
  EXPECT_TRUE(canvas.calls().empty());
}

TEST(FontTest, UnreadablePathsFailAndLeaveFontUnchanged) {
  Font font;
  ASSERT_TRUE(font.LoadFont(kEdgeFont));
  for (const char *path : {static_cast<const char *>(nullptr), "", "/nonexistent/font.bdf"}) {
    EXPECT_FALSE(font.LoadFont(path)) << (path ? path : "null");
  }
  EXPECT_EQ(10, font.height());
  EXPECT_EQ(6, font.CharacterWidth('A'));
}

TEST_F(EdgeFontTest, MetricsComeFromTheBoundingBox) {
  EXPECT_EQ(10, font_.height());
  EXPECT_EQ(8, font_.baseline());
}

TEST_F(EdgeFontTest, CharacterWidths) {
  const struct {
    uint32_t codepoint;
    int width;
  } kCases[] = {
      {'A', 6},         {'G', 4},  {'H', -1},  // fewer rows than its BBX height
      {'I', -1},                               // negative BBX height
      {'J', -1},                               // BBX height far above the limit
      {'K', -1},                               // negative BBX width
      {'L', 7},         {'M', 7},              // no DWIDTH: inherits the previous glyph's
      {'P', 7},                                // DWIDTH without its y: ignored, inherits
      {'N', 5},                                // second BBX restarts the glyph
      {'O', -1},                               // absurd DWIDTH
      {0xFFFFFFFFu, 9},                        // ENCODING -1
      {0xFFFD, 5},      {'Z', -1},             // the replacement glyph is not consulted
  };
  for (const auto &c : kCases) {
    EXPECT_EQ(c.width, font_.CharacterWidth(c.codepoint)) << "code point " << c.codepoint;
  }
}

TEST_F(EdgeFontTest, GlyphPixels) {
  const struct {
    uint32_t codepoint;
    int x, y;  // Drawing position: origin and baseline.
    int advance;
    Points expected;
  } kCases[] = {
      // BBX 6 10 0 -2 at baseline 8 covers rows 0..9, top row first.
      {'A', 0, 8, 6,
       Picture(0, 0,
               {"######", "#....#", "#.##.#", "#....#", "######", "#.....", "#.....", "#.....",
                "#.....", "######"})},
      // F8 with x offset 0: columns 0..4; the position moves the glyph.
      {'B', 3, 9, 6,
       Picture(3, 2, {"#####", "#####", "#####", "#####", "#####", "#####", "#####"})},
      // F8 with x offset 1: columns 1..5.
      {'C', 0, 7, 6,
       Picture(1, 0, {"#####", "#####", "#####", "#####", "#####", "#####", "#####"})},
      // A shift of -2 stores an empty row.
      {'D', 0, 1, 64, Points()},
      // A shift of 0 puts the last byte on columns 56..63.
      {'E', 0, 1, 64, Picture(56, 0, {"########"})},
      // Eight columns of bitmap, clipped to the advance of 3.
      {'F', 0, 2, 3, Picture(0, 0, {"###", "###"})},
      // Of two glyphs with one encoding the later wins.
      {'G', 0, 1, 4, Picture(1, 0, {"#"})},
      {'N', 0, 2, 5, Picture(0, 0, {"#..#", ".##."})},
      // Not in the font: the replacement glyph.
      {'Z', 10, 4, 5, Picture(10, 0, {"####", "#..#", "#..#", "####"})},
  };
  for (const auto &c : kCases) {
    int advance = -99;
    EXPECT_EQ(c.expected, Drawn(font_, c.x, c.y, c.codepoint, &advance))
        << "code point " << c.codepoint;
    EXPECT_EQ(c.advance, advance) << "code point " << c.codepoint;
  }
}

TEST_F(EdgeFontTest, BackgroundFillsExactlyAdvanceTimesRows) {
  const struct {
    uint32_t codepoint;
    int advance, rows;
  } kCases[] = {{'A', 6, 10}, {'F', 3, 2}, {'E', 64, 1}, {'D', 64, 1}};
  for (const auto &c : kCases) {
    RecordingCanvas canvas(128, 64);
    EXPECT_EQ(c.advance, font_.DrawGlyph(&canvas, 2, 20, kInk, &kPaper, c.codepoint));
    EXPECT_EQ(static_cast<size_t>(c.advance * c.rows), canvas.calls().size());
    EXPECT_EQ(canvas.calls().size(), canvas.Points().size()) << "a pixel was set twice";
    EXPECT_EQ(Drawn(font_, 2, 20, c.codepoint), canvas.PointsOf(kInk.r, kInk.g, kInk.b));
  }
}

// The 3 x 3 neighbourhood of every pixel, less the pixels themselves.
Points Ring(const Points &glyph) {
  Points ring;
  for (const Point &p : glyph) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) ring.insert(Point(p.first + dx, p.second + dy));
    }
  }
  for (const Point &p : glyph) ring.erase(p);
  return ring;
}

TEST_F(EdgeFontTest, OutlineSurroundsEveryGlyph) {
  std::unique_ptr<Font> outline(font_.CreateOutlineFont());
  EXPECT_EQ(12, outline->height());
  EXPECT_EQ(9, outline->baseline());

  const Points dot = Drawn(font_, 5, 5, '.');
  ASSERT_EQ(Picture(5, 4, {"#"}), dot);
  EXPECT_EQ(Picture(4, 3, {"###", "#.#", "###"}), Drawn(*outline, 4, 5, '.'));

  for (uint32_t codepoint : {0x41u, 0x42u, 0x43u, 0x4Eu, 0xFFFDu}) {
    int advance = 0;
    const Points glyph = Drawn(font_, 20, 20, codepoint);
    // An empty glyph has an empty ring, which an outline drawing nothing matches.
    EXPECT_FALSE(glyph.empty()) << "code point " << codepoint;
    EXPECT_EQ(Ring(glyph), Drawn(*outline, 19, 20, codepoint, &advance))
        << "code point " << codepoint;
    EXPECT_EQ(font_.CharacterWidth(codepoint) + 2, advance);
  }
}

TEST(FontTest, OutlineOutlivesItsSource) {
  std::unique_ptr<Font> source(new Font());
  ASSERT_TRUE(source->LoadFont(kEdgeFont));
  const Points expected = Ring(Drawn(*source, 8, 8, 'B'));
  std::unique_ptr<Font> outline(source->CreateOutlineFont());
  source.reset();
  EXPECT_EQ(expected, Drawn(*outline, 7, 8, 'B'));
}

// Real fonts nobody here drew: X11's misc-fixed set, converted to BDF with
// pcf2bdf, checked against a second, deliberately simple BDF reader.
struct ReferenceGlyph {
  int advance = 0, width = 0, height = 0, x_offset = 0, y_offset = 0;
  std::vector<std::string> rows;  // Hex text, top row first.
};

struct ReferenceFont {
  int height = -1, baseline = 0;
  std::map<uint32_t, ReferenceGlyph> glyphs;
};

ReferenceFont ReadReference(const std::string &path) {
  ReferenceFont font;
  std::ifstream in(path);
  std::string line;
  ReferenceGlyph glyph;
  long long encoding = -1;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (keyword == "FONTBOUNDINGBOX") {
      int width, x_offset, y_offset;
      words >> width >> font.height >> x_offset >> y_offset;
      font.baseline = font.height + y_offset;
    } else if (keyword == "STARTCHAR") {
      glyph = ReferenceGlyph();
    } else if (keyword == "ENCODING") {
      words >> encoding;
    } else if (keyword == "DWIDTH") {
      words >> glyph.advance;
    } else if (keyword == "BBX") {
      words >> glyph.width >> glyph.height >> glyph.x_offset >> glyph.y_offset;
    } else if (keyword == "BITMAP") {
      for (int r = 0; r < glyph.height && std::getline(in, line); ++r) glyph.rows.push_back(line);
    } else if (keyword == "ENDCHAR" && encoding >= 0) {
      font.glyphs[static_cast<uint32_t>(encoding)] = glyph;
    }
  }
  return font;
}

// The glyph the library should draw for `codepoint`, or null.
const ReferenceGlyph *Lookup(const ReferenceFont &font, uint32_t codepoint) {
  auto found = font.glyphs.find(codepoint);
  if (found == font.glyphs.end()) found = font.glyphs.find(0xFFFD);
  return found == font.glyphs.end() ? nullptr : &found->second;
}

// Every SetPixel call drawing `text` should make, sorted; *advance becomes
// the text's width.
std::vector<Point> ReferenceCalls(const ReferenceFont &font, int x, int y,
                                  const std::u32string &text, int *advance) {
  std::vector<Point> calls;
  *advance = 0;
  for (char32_t codepoint : text) {
    const ReferenceGlyph *g = Lookup(font, codepoint);
    if (g == nullptr) continue;
    for (int r = 0; r < g->height; ++r) {
      for (int c = 0; c < g->width; ++c) {
        const int nibble = std::stoi(g->rows[r].substr(c / 4, 1), nullptr, 16);
        const int column = g->x_offset + c;
        if ((nibble >> (3 - c % 4) & 1) && column >= 0 && column < g->advance && column < 64) {
          calls.push_back(Point(x + *advance + column, y - g->y_offset - g->height + r));
        }
      }
    }
    *advance += g->advance;
  }
  std::sort(calls.begin(), calls.end());
  return calls;
}

class MiscFixedTest : public ::testing::TestWithParam<const char *> {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/font_test.XXXXXX";
    if (mkdtemp(pattern) != nullptr) folder_ = pattern;
  }
  static void TearDownTestSuite() {
    if (folder_.empty()) return;
    const std::string command = "rm -rf '" + folder_ + "'";
    EXPECT_EQ(0, system(command.c_str()));
  }

  // The BDF path of misc-fixed font `name`, or "" when it cannot be made.
  static std::string Convert(const std::string &name) {
    const std::string source = "/usr/share/fonts/X11/misc/" + name + ".pcf.gz";
    const std::string target = folder_ + "/" + name + ".bdf";
    if (folder_.empty() || access(source.c_str(), R_OK) != 0) return "";
    const std::string command = "pcf2bdf -o '" + target + "' '" + source + "' 2>/dev/null";
    return system(command.c_str()) == 0 ? target : "";
  }

  static std::string folder_;
};
std::string MiscFixedTest::folder_;

TEST_P(MiscFixedTest, WordMatchesTheBitmaps) {
  const std::string path = Convert(GetParam());
  if (path.empty()) GTEST_SKIP() << "pcf2bdf or misc-fixed font " << GetParam() << " missing";
  const ReferenceFont reference = ReadReference(path);
  ASSERT_GT(reference.glyphs.size(), 90u);

  Font font;
  ASSERT_TRUE(font.LoadFont(path.c_str()));
  EXPECT_EQ(reference.height, font.height());
  EXPECT_EQ(reference.baseline, font.baseline());

  const char *utf8 = u8"Grüße, Wall! {€} @j";
  const std::u32string codepoints = U"Grüße, Wall! {€} @j";
  const int x = 3, y = 2 + font.baseline();
  RecordingCanvas canvas(400, 40);
  const int advance = DrawText(&canvas, font, x, y, kInk, utf8);

  std::vector<Point> drawn;
  for (const RecordedPixel &p : canvas.calls()) drawn.push_back(Point(p.x, p.y));
  std::sort(drawn.begin(), drawn.end());
  int expected_advance = 0;
  EXPECT_EQ(ReferenceCalls(reference, x, y, codepoints, &expected_advance), drawn);
  EXPECT_EQ(expected_advance, advance);
}

INSTANTIATE_TEST_SUITE_P(Fonts, MiscFixedTest,
                         ::testing::Values("5x7", "6x13", "6x13O", "9x18B", "10x20", "12x24"));

}  // namespace
}  // namespace rgb_matrix
