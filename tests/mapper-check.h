// Runs a pixel mapper over a whole matrix the way the matrix rebuilds its
// pixel map, so tests can check that the mapping is one-to-one and onto.
#ifndef PXWALL_TESTS_MAPPER_CHECK_H
#define PXWALL_TESTS_MAPPER_CHECK_H

#include <gtest/gtest.h>

#include <vector>

#include "pixel-mapper.h"

namespace rgb_matrix {

// Expects `mapper` to turn a matrix_width x matrix_height matrix into a
// visible picture whose every pixel lies on a different matrix pixel, with
// every matrix pixel reached.
inline void ExpectOneToOneAndOnto(const PixelMapper &mapper, int matrix_width, int matrix_height) {
  int visible_width = -1, visible_height = -1;
  ASSERT_TRUE(mapper.GetSizeMapping(matrix_width, matrix_height, &visible_width, &visible_height));
  ASSERT_EQ(visible_width * visible_height, matrix_width * matrix_height);
  std::vector<bool> reached(matrix_width * matrix_height, false);
  int failures = 0;
  for (int y = 0; y < visible_height; ++y) {
    for (int x = 0; x < visible_width; ++x) {
      int mx = -1, my = -1;
      mapper.MapVisibleToMatrix(matrix_width, matrix_height, x, y, &mx, &my);
      const bool inside = mx >= 0 && my >= 0 && mx < matrix_width && my < matrix_height;
      const bool fresh = inside && !reached[my * matrix_width + mx];
      if (!fresh && ++failures <= 3) {
        ADD_FAILURE() << mapper.GetName() << ": visible (" << x << ", " << y << ") -> (" << mx
                      << ", " << my << ") is " << (inside ? "taken twice" : "outside");
      }
      if (fresh) reached[my * matrix_width + mx] = true;
    }
  }
  // Equal counts and no pixel outside or taken twice mean every one is reached.
  EXPECT_EQ(0, failures) << mapper.GetName();
}

}  // namespace rgb_matrix

#endif  // PXWALL_TESTS_MAPPER_CHECK_H
