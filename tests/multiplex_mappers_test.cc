/*
 * Checks the panel mappers that the `multiplexing` option selects, from their order in the
 * registered list to the matrix position of single pixels. Prepare looks up a mapper by option
 * value, lets it turn the panel size into the electrical one, and hands both to the test, which
 * then maps visible coordinates on a single panel, a chain or a 2 x 2 wall. One table of names and
 * stretch factors drives the order check and the geometry check. The tests that map whole walls
 * look for lost or colliding pixels, while those with fixed coordinates pin the exact wiring.
 */
#include "multiplex-mappers-internal.h"

#include <gtest/gtest.h>

#include <string>

#include "mapper-check.h"

namespace rgb_matrix {
namespace internal {
namespace {

// Option value `multiplexing` = position + 1.
const struct {
  const char *name;
  // Electrical columns are panel columns times this, electrical rows are panel rows divided by it:
  // a 32 x 16 panel with stretch 4 becomes 128 x 4.
  int stretch;
} kExpectedList[] = {
    {"Stripe", 2},
    {"Checkered", 2},
    {"Spiral", 2},
    {"ZStripe", 2},
    {"ZnMirrorZStripe", 2},
    {"coreman", 2},
    {"Kaler2Scan", 4},
    {"ZStripeUneven", 2},
    {"P10-128x4-Z", 4},
    {"QiangLiQ8", 2},
    {"InversedZStripe", 2},
    {"P10Outdoor1R1G1-1", 2},
    {"P10Outdoor1R1G1-2", 2},
    {"P10Outdoor1R1G1-3", 2},
    {"P10CoremanMapper", 4},
    {"P8Outdoor1R1G1", 2},
    {"FlippedStripe", 2},
};

// The mapper selected by option value `multiplexing`, set up for panels of
// cols x rows; stores the electrical panel size.
const MultiplexMapper *Prepare(int multiplexing, int cols, int rows, int *electrical_cols,
                               int *electrical_rows) {
  const MultiplexMapper *mapper = GetRegisteredMultiplexMappers().at(multiplexing - 1);
  *electrical_cols = cols;
  *electrical_rows = rows;
  // Edits both values in place, so they must hold the panel size before the call.
  mapper->EditColsRows(electrical_cols, electrical_rows);
  return mapper;
}

// The option value is a position, so inserting or moving an entry would make existing settings
// pick another mapper; value 7 must stay Kaler2Scan.
TEST(MultiplexMappersTest, FixedListOrder) {
  const MuxMapperList &list = GetRegisteredMultiplexMappers();
  // Stops the test on a mismatch, since the loop below runs to list.size() and would read past the
  // end of a shorter kExpectedList.
  ASSERT_EQ(std::size(kExpectedList), list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_STREQ(kExpectedList[i].name, list[i]->GetName()) << "multiplexing " << i + 1;
  }
  // Compares addresses, so a list built anew for each call fails even when its contents are equal.
  EXPECT_EQ(&list, &GetRegisteredMultiplexMappers());
}

// Every pixel of a 2 x 2 wall of panels lands on its own LED of the stretched
// geometry, and every LED is reached.
TEST(MultiplexMappersTest, PanelsMapOneToOneOntoStretchedGeometry) {
  const struct {
    // Mapper 6 gets 32 rows because on 16 rows its panel rows 4 to 7 have no LED, and the mapping
    // could not be one to one.
    int multiplexing, cols, rows;
  } kCases[] = {
      {1, 32, 16},  {2, 32, 16},  {3, 32, 16},  {4, 32, 16},  {5, 32, 16},  {6, 32, 32},
      {7, 32, 16},  {8, 32, 16},  {9, 32, 16},  {10, 32, 20}, {11, 32, 16}, {12, 32, 16},
      {13, 32, 16}, {14, 32, 16}, {15, 32, 16}, {16, 40, 20}, {17, 32, 16},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << "multiplexing " << c.multiplexing);
    const int s = kExpectedList[c.multiplexing - 1].stretch;
    int cols, rows;
    const MultiplexMapper *mapper = Prepare(c.multiplexing, c.cols, c.rows, &cols, &rows);
    EXPECT_EQ(c.cols * s, cols);
    EXPECT_EQ(c.rows / s, rows);
    int visible_width, visible_height;
    // Works back from matrix to wall size: for Stripe, four electrical panels of 64 x 8 form a 128
    // x 16 matrix, which must show 64 x 32 pixels.
    ASSERT_TRUE(mapper->GetSizeMapping(2 * cols, 2 * rows, &visible_width, &visible_height));
    EXPECT_EQ(2 * c.cols, visible_width);
    EXPECT_EQ(2 * c.rows, visible_height);
    ExpectOneToOneAndOnto(*mapper, 2 * cols, 2 * rows);
  }
}

// Fixed points catch what a one-to-one check cannot, such as swapped halves: Stripe sends (0, 4)
// to (0, 0), while FlippedStripe sends it to (32, 0).
TEST(MultiplexMappersTest, SinglePanelSpotValues) {
  const struct {
    int multiplexing, cols, rows;
    int x, y, mx, my;
  } kCases[] = {
      {1, 32, 16, 0, 4, 0, 0},     {1, 32, 16, 0, 8, 32, 4},   {2, 32, 16, 16, 0, 48, 0},
      {2, 32, 16, 16, 4, 32, 0},   {3, 32, 16, 0, 0, 7, 0},    {3, 32, 16, 9, 4, 25, 0},
      {4, 32, 16, 9, 4, 25, 0},    {5, 32, 16, 4, 0, 12, 0},   {11, 32, 16, 0, 0, 15, 0},
      {7, 32, 16, 0, 4, 7, 0},     {7, 32, 16, 31, 15, 63, 3}, {9, 32, 16, 0, 0, 127, 3},
      {9, 32, 16, 8, 2, 80, 3},    {9, 32, 16, 31, 15, 7, 0},  {15, 32, 16, 0, 0, 72, 0},
      {15, 32, 16, 31, 15, 55, 3}, {12, 32, 16, 0, 4, 7, 0},   {13, 32, 16, 9, 4, 25, 0},
      {14, 32, 16, 0, 4, 15, 0},   {17, 32, 16, 0, 0, 0, 0},   {17, 32, 16, 0, 4, 32, 0},
      {6, 32, 32, 20, 12, 52, 4},  {6, 32, 32, 0, 8, 16, 0},   {10, 32, 20, 5, 7, 9, 2},
      {10, 32, 20, 5, 3, 13, 3},   {16, 40, 20, 0, 0, 79, 9},  {16, 40, 20, 0, 5, 64, 9},
      {16, 40, 20, 39, 19, 7, 0},
  };
  for (const auto &c : kCases) {
    int cols, rows;
    const MultiplexMapper *mapper = Prepare(c.multiplexing, c.cols, c.rows, &cols, &rows);
    // No expected coordinate is negative, so an output the mapper leaves unwritten fails.
    int mx = -1, my = -1;
    mapper->MapVisibleToMatrix(cols, rows, c.x, c.y, &mx, &my);
    EXPECT_EQ(c.mx, mx) << mapper->GetName() << " (" << c.x << ", " << c.y << ")";
    EXPECT_EQ(c.my, my) << mapper->GetName() << " (" << c.x << ", " << c.y << ")";
  }
}

// Panels taller than a mapper knows: rows it has no LED for are reported as
// unplaced (-1, -1) instead of landing on another panel's LEDs; every other
// pixel stays inside the matrix.
TEST(MultiplexMappersTest, RowsWithoutLedAreUnplaced) {
  const struct {
    int multiplexing, cols, rows;
    // Both bounds are inclusive and count from the top of each panel, not of the wall.
    int first_dark_row, last_dark_row;  // Panel rows without LED.
  } kCases[] = {
      {6, 32, 16, 4, 7},    // coreman on 16 rows.
      {9, 32, 32, 16, 31},  // P10-128x4-Z on 32 rows.
  };
  constexpr int kChain = 2, kParallel = 2;
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << "multiplexing " << c.multiplexing);
    int cols, rows;
    const MultiplexMapper *mapper = Prepare(c.multiplexing, c.cols, c.rows, &cols, &rows);
    const int width = kChain * cols, height = kParallel * rows;
    int failures = 0;
    for (int y = 0; y < kParallel * c.rows; ++y) {
      // The remainder gives the row within the panel: with 32-row panels, wall row 50 is panel row
      // 18 and so dark for mapper 9.
      const bool dark = y % c.rows >= c.first_dark_row && y % c.rows <= c.last_dark_row;
      for (int x = 0; x < kChain * c.cols; ++x) {
        // Starts at a valid position, so a dark pixel passes only if the mapper itself writes -1
        // to both.
        int mx = 0, my = 0;
        mapper->MapVisibleToMatrix(width, height, x, y, &mx, &my);
        const bool inside = mx >= 0 && my >= 0 && mx < width && my < height;
        // The increment runs only for a wrong pixel, so every failure is counted but just the
        // first three are printed.
        if ((dark ? (mx != -1 || my != -1) : !inside) && ++failures <= 3) {
          ADD_FAILURE() << "visible (" << x << ", " << y << ") -> (" << mx << ", " << my << ")"
                        << (dark ? ": the panel has no LED there" : ": outside");
        }
      }
    }
    EXPECT_EQ(0, failures);
  }
}

TEST(MultiplexMappersTest, StripeOnTwoChainedPanels) {
  int cols, rows;
  const MultiplexMapper *stripe = Prepare(1, 32, 16, &cols, &rows);
  ASSERT_EQ(64, cols);
  ASSERT_EQ(8, rows);
  // For (40, 9), column 40 is column 8 of the second panel, which starts at 64. Row 9 is in the
  // first half of its eight-row band, which adds 32, giving 64 + 32 + 8 = 104; the second band
  // starts at matrix row 4, giving row 5. (63, 15) lies in the second half and gets no 32: 64 + 31
  // = 95.
  const struct { int x, y, mx, my; } kCases[] = {{40, 9, 104, 5}, {0, 0, 32, 0}, {63, 15, 95, 7}};
  for (const auto &c : kCases) {
    int mx = -1, my = -1;
    stripe->MapVisibleToMatrix(128, 8, c.x, c.y, &mx, &my);
    EXPECT_EQ(c.mx, mx) << "(" << c.x << ", " << c.y << ")";
    EXPECT_EQ(c.my, my) << "(" << c.x << ", " << c.y << ")";
  }
}

}  // namespace
}  // namespace internal
}  // namespace rgb_matrix
