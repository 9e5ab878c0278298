// The picture in layers: a loop's reads and blends of a newer pixel from
// another layer, a clock that wraps, cells that grow old and fold into the
// base, the bound on the layers' memory, and the operator's writers while
// loops draw.
#include "px-picture.h"

#include <stdint.h>

#include <atomic>
#include <functional>
#include <thread>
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

// An operator's writer covers what loops drew from lines read before it
// began, a read under way included, and lies under what they draw from lines
// read after; erasing covers only what the player owns as it passes.
TEST_F(PxPictureTest, AWriterCoversWhatWasReadBeforeAndLiesUnderWhatIsReadAfter) {
  FakeLoops loops(2);
  Picture saved(px_layers.size);
  for (size_t i = 0; i < saved.size(); i++) saved[i] = uint32_t(i) * 2654435761u & 0xffffff;
  const struct {
    const char *name;
    std::function<void()> write;
    // What the writer leaves at (3, 3), drawn later in the read under way
    // as it wrote, and whom it leaves it to.
    uint32_t under_way;
    uint16_t under_way_owner;
  } kCases[] = {
      {"fill", [] { px_picture_fill(0x0000ff); }, 0x0000ff, 0},
      {"paint", [&] { px_picture_paint(saved.data()); }, saved[At(3, 3)], 0},
      {"erase",
       [] {
         const uint16_t seven = 7;
         EXPECT_EQ(2u, px_picture_erase(&seven, 1));
       },
       0x111111, 7},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    px_picture_set(Picture(px_layers.size).data());
    loops.Read(0);
    loops.Draw(0, 1, 1, 0xff0000, 0xff, 7);
    loops.Read(1);
    loops.Draw(1, 2, 2, 0x00ff00, 0xff, 7);
    loops.Draw(1, 5, 5, 0x00ff00, 0xff, 9);
    c.write();
    loops.Draw(1, 3, 3, 0x111111, 0xff, 7);
    loops.Read(0);
    loops.Draw(0, 4, 4, 0x222222, 0xff, 8);
    Picture expected = c.name == std::string("fill")    ? Picture(px_layers.size, 0x0000ff)
                       : c.name == std::string("paint") ? saved
                                                        : Picture(px_layers.size);
    if (c.name == std::string("erase")) expected[At(5, 5)] = 0x00ff00;
    expected[At(3, 3)] = c.under_way;
    expected[At(4, 4)] = 0x222222;
    EXPECT_EQ(expected, CurrentPicture());
    EXPECT_EQ(0, px_picture_owner(At(1, 1)));
    EXPECT_EQ(0, px_picture_owner(At(2, 2)));
    EXPECT_EQ(c.under_way_owner, px_picture_owner(At(3, 3)));
    EXPECT_EQ(8, px_picture_owner(At(4, 4)));
    Picture merged(px_layers.size);
    px_picture_merge(merged.data());
    EXPECT_EQ(expected, merged);
  }
}

// Loops draw on threads of their own, read after read, and the display
// thread merges, while the operator clears the wall again and again: at the
// end each pixel is the newest of the last clear and every loop's last
// drawing there, by stamp, so that no drawing older than the clear shows
// through it and none newer is lost.
TEST_F(PxPictureTest, AClearWhileLoopsDrawLeavesNoOlderPixelShowing) {
  constexpr int kLoops = 3, kReads = 3000, kPixelsARead = 16, kClears = 20;
  FakeLoops loops(kLoops);
  const size_t size = px_layers.size;
  // Per loop and pixel: the stamp and colour it drew there last (stamp 0:
  // none). A merge may renew a loop's stamp within a read.
  std::vector<std::vector<px_cell>> stamps(kLoops, std::vector<px_cell>(size));
  std::vector<std::vector<uint32_t>> colours(kLoops, std::vector<uint32_t>(size));
  std::atomic<int> reads_done[kLoops] = {};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kLoops; i++) {
    threads.emplace_back([&, i] {
      uint32_t random = 12345u * uint32_t(i + 1);
      for (int read = 1; read <= kReads && !stop; read++) {
        loops.Read(i);
        for (int p = 0; p < kPixelsARead; p++) {
          random = random * 1664525u + 1013904223u;
          const size_t pixel = (random >> 8) % size;
          // Loop and read in the colour, never the clears' white.
          colours[i][pixel] = uint32_t(i) << 16 | uint32_t(read);
          loops.Draw(i, uint32_t(pixel % px_server.width), uint32_t(pixel / px_server.width),
                     colours[i][pixel]);
          stamps[i][pixel] = px_layers.painters[i].stamp;
        }
        reads_done[i].store(read);
      }
      reads_done[i].store(kReads);
    });
  }
  std::thread display([&] {
    Picture merged(size);
    while (!stop) px_picture_merge(merged.data());
  });
  const auto reads_by_all = [&](int reads) {
    for (auto &done : reads_done) {
      while (done.load() < reads) std::this_thread::yield();
    }
  };
  px_cell cleared = 0;
  for (int clear = 1; clear <= kClears; clear++) {
    reads_by_all(clear * kReads / (kClears + 2));
    px_picture_fill(0xffffff);
    cleared = px_layers.painters[PX_OPERATOR].stamp;
  }
  reads_by_all(kReads);
  stop = true;
  for (auto &thread : threads) thread.join();
  display.join();
  Picture expected(size, 0xffffff);
  for (size_t pixel = 0; pixel < size; pixel++) {
    px_cell newest = cleared;
    for (int i = 0; i < kLoops; i++) {
      if (stamps[i][pixel] > newest) {
        newest = stamps[i][pixel];
        expected[pixel] = colours[i][pixel];
      }
    }
  }
  EXPECT_EQ(expected, CurrentPicture());
}

}  // namespace
