// The picture in layers: a loop's reads and blends of a newer pixel from
// another layer, a clock that wraps, cells that grow old and fold into the
// base, and the bound on the layers' memory.
#include "px-picture.h"

#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "fake-loops.h"
#include "px.h"

namespace {

using Picture = std::vector<uint32_t>;

Picture CurrentPicture() {
  Picture picture(px_layers.size);
  px_picture_get(picture.data());
  return picture;
}

size_t At(uint32_t x, uint32_t y) {
  return size_t{y} * px_server.width + x;
}

class PxPictureTest : public ::testing::Test {
 protected:
  PxPictureTest() {
    EXPECT_EQ(1, px_picture_resize(PX_WIDTH, PX_HEIGHT));
    px_server.alpha = 0;
  }
  ~PxPictureTest() override {
    px_server.alpha = 0;
    __atomic_store_n(&px_layers.clock, 0, __ATOMIC_RELAXED);
  }
};

// Loop 1 takes its stamp before loop 0 draws, then, with the same lines,
// reads or blends over what loop 0 drew and draws again: what it draws after
// it saw loop 0's pixel is the newer.
TEST_F(PxPictureTest, WhatALoopDrawsAfterReadingAnotherLayersPixelWins) {
  FakeLoops loops(2);
  const struct {
    const char *name;
    bool blend;
  } kCases[] = {{"read", false}, {"blend", true}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    px_server.alpha = c.blend;
    loops.ReadAndDraw(1, 1, 1, 0x111111);
    loops.ReadAndDraw(0, 3, 4, 0xff0000);
    if (c.blend) {
      loops.Draw(1, 3, 4, 0x0000ff, 0x80);
      EXPECT_EQ(0x7f0080u, loops.Colour(0, 3, 4));
    } else {
      EXPECT_EQ(0xff0000u, loops.Colour(1, 3, 4));
    }
    loops.Draw(1, 3, 4, 0x00ff00);
    EXPECT_EQ(0x00ff00u, loops.Colour(0, 3, 4));
    EXPECT_EQ(0x00ff00u, CurrentPicture()[At(3, 4)]);
  }
}

// Stamps count in PX_STAMP_BITS bits: a clock past their end still tells the
// newer drawing, and the stamp whose bits are all 0 is never taken, which
// would make a black cell look like none over the base's red.
TEST_F(PxPictureTest, TheNewerDrawingWinsAcrossTheClocksWrap) {
  const uint64_t wrap = UINT64_C(1) << PX_STAMP_BITS;
  for (const uint64_t clock : {wrap - 3, wrap - 2, wrap - 1, 3 * wrap - 2}) {
    SCOPED_TRACE(clock);
    Picture red(px_layers.size, 0xff0000);
    px_picture_set(red.data());
    __atomic_store_n(&px_layers.clock, clock, __ATOMIC_RELAXED);
    FakeLoops loops(2);
    loops.ReadAndDraw(0, 0, 0, 0x0000ff);
    loops.ReadAndDraw(1, 0, 0, 0x000000);
    EXPECT_EQ(0x000000u, loops.Colour(0, 0, 0));
    loops.ReadAndDraw(0, 0, 0, 0x00ff00);
    EXPECT_EQ(0x00ff00u, loops.Colour(1, 0, 0));
    loops.ReadAndDraw(1, 0, 0, 0x000000);
    EXPECT_EQ(0x000000u, CurrentPicture()[0]);
  }
}

// Cells left PX_STAMP_OLD stamps behind the clock fold into the base at the
// next merge, the newest colour kept and the others dropped: long after, a
// cell that did not fold would seem newer than a fresh one.
TEST_F(PxPictureTest, OldCellsFoldIntoTheBase) {
  FakeLoops loops(2);
  loops.ReadAndDraw(0, 2, 2, 0xff0000);
  loops.ReadAndDraw(0, 5, 5, 0x0000ff);
  loops.ReadAndDraw(1, 5, 5, 0x00ff00);
  loops.ReadAndDraw(1, 9, 9, 0xffffff);
  const Picture drawn = CurrentPicture();
  Picture merged(px_layers.size);
  __atomic_add_fetch(&px_layers.clock, PX_STAMP_OLD, __ATOMIC_RELAXED);
  // Loop 1 draws again after the clock moved: its cell is young.
  loops.ReadAndDraw(1, 9, 9, 0x808080);
  px_picture_merge(merged.data());
  Picture expected = drawn;
  expected[At(9, 9)] = 0x808080;
  EXPECT_EQ(expected, merged);
  EXPECT_EQ(expected, CurrentPicture());
  EXPECT_EQ(0u, px_layers.painters[0].cells[At(2, 2)]);
  EXPECT_EQ(0u, px_layers.painters[0].cells[At(5, 5)]);
  EXPECT_EQ(0u, px_layers.painters[1].cells[At(5, 5)]);
  EXPECT_NE(0u, px_layers.painters[1].cells[At(9, 9)]);
  EXPECT_EQ(0x00ff00u, px_layers.base[At(5, 5)]);

  // Half the stamps later every drawing before would seem newer than this.
  __atomic_add_fetch(&px_layers.clock, UINT64_C(1) << (PX_STAMP_BITS - 1), __ATOMIC_RELAXED);
  loops.ReadAndDraw(1, 2, 2, 0x123456);
  loops.ReadAndDraw(0, 5, 5, 0x654321);
  expected[At(2, 2)] = 0x123456;
  expected[At(5, 5)] = 0x654321;
  EXPECT_EQ(expected, CurrentPicture());
}

// Where a layer for every loop would take more than PX_LAYERS_MAX_BYTES, all
// loops draw into one, keeping what the picture held.
TEST_F(PxPictureTest, LoopsShareALayerBeyondTheBound) {
  const uint32_t width = 4096, height = PX_LAYERS_MAX_BYTES / sizeof(px_cell) / 4096 / 2 + 1;
  ASSERT_EQ(1, px_picture_resize(int(width), int(height)));
  FakeLoops one(1);
  one.ReadAndDraw(0, 7, 7, 0xabcdef);
  FakeLoops loops(2);
  EXPECT_EQ(1u, px_layers.layers);
  EXPECT_EQ(px_layers.painters[0].cells, px_layers.painters[1].cells);
  EXPECT_EQ(0xabcdefu, loops.Colour(1, 7, 7));
  loops.ReadAndDraw(1, 7, 7, 0x010203);
  EXPECT_EQ(0x010203u, loops.Colour(0, 7, 7));
  ASSERT_EQ(1, px_picture_resize(PX_WIDTH, PX_HEIGHT));
}

}  // namespace
