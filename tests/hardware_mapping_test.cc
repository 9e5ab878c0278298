// Pin mapping table, mapping selection, LED colour order and pixel designators.
#include <string.h>

#include <initializer_list>
#include <string>

#include "framebuffer-internal.h"
#include "gtest/gtest.h"
#include "hardware-mapping.h"
#include "panel-driver.h"
#include "test-frames.h"

namespace rgb_matrix {
namespace internal {
namespace {

// Several lines may be joined into one signal: {21, 27} gives 0x08200000, two pins driven
// together.
gpio_bits_t Bits(std::initializer_list<int> lines) {
  gpio_bits_t bits = 0;
  for (int line : lines) bits |= gpio_bits_t{1} << line;
  return bits;
}

// The driver is one object for the whole process, so a selection outlasts the case that made it.
// Cases here therefore select what they need and don't count on a default.
const HardwareMapping *Select(const char *name) {
  ProcessPanelDriver().SelectMapping(name);
  return ProcessPanelDriver().mapping();
}

// The table ends at the entry with a null name. Unlike the driver's selection this compares case
// exactly, so callers pass names as the table spells them.
const HardwareMapping *Entry(const char *name) {
  for (const HardwareMapping *it = matrix_hardware_mappings; it->name; ++it) {
    if (strcmp(it->name, name) == 0) return it;
  }
  return nullptr;
}

struct WiringCase {
  const char *name;
  gpio_bits_t oe, clock, strobe, a, b, c, d, e;
  // Chains left out of an initializer are zero, which here means the board has no pins for them.
  gpio_bits_t chain[3][6];  // r1, g1, b1, r2, g2, b2 of chains 0 to 2.
};

TEST(HardwareMappingTable, EntriesAreWiredAsTheBoards) {
  const gpio_bits_t none = 0;
  const WiringCase cases[] = {
      {"regular",
       Bits({18}),
       Bits({17}),
       Bits({4}),
       Bits({22}),
       Bits({23}),
       Bits({24}),
       Bits({25}),
       Bits({15}),
       {{Bits({11}), Bits({27}), Bits({7}), Bits({8}), Bits({9}), Bits({10})},
        {Bits({12}), Bits({5}), Bits({6}), Bits({19}), Bits({13}), Bits({20})},
        {Bits({14}), Bits({2}), Bits({3}), Bits({26}), Bits({16}), Bits({21})}}},
      {"adafruit-hat",
       Bits({4}),
       Bits({17}),
       Bits({21}),
       Bits({22}),
       Bits({26}),
       Bits({27}),
       Bits({20}),
       Bits({24}),
       {{Bits({5}), Bits({13}), Bits({6}), Bits({12}), Bits({16}), Bits({23})}}},
      {"adafruit-hat-pwm",
       Bits({18}),
       Bits({17}),
       Bits({21}),
       Bits({22}),
       Bits({26}),
       Bits({27}),
       Bits({20}),
       Bits({24}),
       {{Bits({5}), Bits({13}), Bits({6}), Bits({12}), Bits({16}), Bits({23})}}},
      {"regular-pi1",
       Bits({18}),
       Bits({17}),
       Bits({4}),
       Bits({22}),
       Bits({23}),
       Bits({24}),
       Bits({25}),
       Bits({15}),
       {{Bits({11}), Bits({21, 27}), Bits({7}), Bits({8}), Bits({9}), Bits({10})}}},
      {"classic",
       Bits({27}),
       Bits({11}),
       Bits({4}),
       Bits({7}),
       Bits({8}),
       Bits({9}),
       Bits({10}),
       none,
       {{Bits({17}), Bits({18}), Bits({22}), Bits({23}), Bits({24}), Bits({25})},
        {Bits({12}), Bits({5}), Bits({6}), Bits({19}), Bits({13}), Bits({20})},
        {Bits({14}), Bits({2}), Bits({3}), Bits({15}), Bits({26}), Bits({21})}}},
      {"classic-pi1",
       Bits({0, 2}),
       Bits({1, 3}),
       Bits({4}),
       Bits({7}),
       Bits({8}),
       Bits({9}),
       Bits({10}),
       none,
       {{Bits({17}), Bits({18}), Bits({22}), Bits({23}), Bits({24}), Bits({25})}}},
  };
  const HardwareMapping *it = matrix_hardware_mappings;
  for (const WiringCase &w : cases) {
    SCOPED_TRACE(w.name);
    // Guards the name comparison and ends the test if the table runs out before the cases do.
    ASSERT_NE(it->name, nullptr);
    EXPECT_STREQ(it->name, w.name);  // Table order is part of the interface.
    EXPECT_EQ(it->output_enable, w.oe);
    EXPECT_EQ(it->clock, w.clock);
    EXPECT_EQ(it->strobe, w.strobe);
    EXPECT_EQ(it->a, w.a);
    EXPECT_EQ(it->b, w.b);
    EXPECT_EQ(it->c, w.c);
    EXPECT_EQ(it->d, w.d);
    EXPECT_EQ(it->e, w.e);
    // All six chain numbers are asked for although the cases describe three; chains 3 to 5 must
    // come back with no pins.
    for (int chain = 0; chain < 6; ++chain) {
      const ChainPins pins = GetChainPins(*it, chain);
      const gpio_bits_t got[6] = {pins.r1, pins.g1, pins.b1, pins.r2, pins.g2, pins.b2};
      for (int i = 0; i < 6; ++i) {
        // The check on the chain number comes first so that w.chain is not read past its third
        // row.
        EXPECT_EQ(got[i], chain < 3 ? w.chain[chain][i] : 0) << "chain " << chain << " pin " << i;
      }
    }
    ++it;
  }
  // The terminator is all zero.
  const HardwareMapping zero = {};
  // After the six cases the pointer rests on the entry behind them. A mapping added to the table
  // without a row here would therefore fail at this point.
  EXPECT_EQ(memcmp(it, &zero, sizeof(zero)), 0);
}

TEST(HardwareMappingSelection, NamesMatchIgnoringCaseAndDefaultToRegular) {
  const struct {
    const char *requested;
    const char *selected;
  } cases[] = {
      {nullptr, "regular"},
      {"", "regular"},
      {"REGULAR", "regular"},
      {"Adafruit-HAT", "adafruit-hat"},
      {"adafruit-hat-PWM", "adafruit-hat-pwm"},
      {"Classic-Pi1", "classic-pi1"},
  };
  for (const auto &c : cases) {
    const HardwareMapping *h = Select(c.requested);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->name, c.selected) << (c.requested ? c.requested : "(null)");
    // Comparing pointers shows that callers share the table entry, so what a selection stores in
    // it is seen by later users as well.
    EXPECT_EQ(h, Entry(c.selected));  // The table entry itself, not a copy.
  }
}

TEST(HardwareMappingSelection, CountsParallelChainsOnFirstSelection) {
  const struct {
    const char *name;
    int chains;
  } cases[] = {{"regular", 3},     {"adafruit-hat", 1}, {"adafruit-hat-pwm", 1},
               {"regular-pi1", 1}, {"classic", 3},      {"classic-pi1", 1}};
  for (const auto &c : cases) {
    EXPECT_EQ(Select(c.name)->max_parallel_chains, c.chains) << c.name;
    // A second selection must give the same count; adding to the stored one would turn 3 into 6.
    EXPECT_EQ(Select(c.name)->max_parallel_chains, c.chains) << c.name << ", selected again";
  }
}

TEST(HardwareMappingSelectionDeathTest, UnknownNameListsTheTableAndAborts) {
  // The name is the beginning of two entries but matches neither: selection needs the full name.
  // The abort happens in a child process, so this process goes on.
  EXPECT_DEATH(Select("adafruit"),
               "^There is no hardware mapping named 'adafruit'\\.\nAvailable: 'regular', "
               "'adafruit-hat', 'adafruit-hat-pwm', 'regular-pi1', 'classic', 'classic-pi1'\n$");
}

TEST(LedSequence, PicksThePinThatShowsTheColour) {
  // The three pins are distinct single bits, so the result tells which one was picked. The
  // position of the colour in the sequence decides: R in "BGR" is third and comes out on the b
  // pin, 4.
  const gpio_bits_t r = 1, g = 2, b = 4;
  const struct {
    char col;
    const char *sequence;
    gpio_bits_t expected;
  } cases[] = {
      {'R', "RGB", r}, {'G', "RGB", g}, {'B', "RGB", b}, {'R', "rgb", r}, {'G', "rgb", g},
      {'B', "rgb", b}, {'R', "BGR", b}, {'G', "BGR", g}, {'B', "BGR", r}, {'R', "RBG", r},
      {'G', "RBG", b}, {'B', "RBG", g}, {'G', "gRb", r}, {'B', "bRg", r},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Framebuffer::GetGpioFromLedSequence(c.col, c.sequence, r, g, b), c.expected)
        << c.col << " in " << c.sequence;
  }
}

TEST(LedSequenceDeathTest, MissingColourAborts) {
  // The third letter is unknown, but the complaint is about the colour that was asked for and not
  // found.
  EXPECT_DEATH(Framebuffer::GetGpioFromLedSequence('B', "RGX", 1, 2, 4),
               "^LED sequence 'RGX' does not contain any 'B'\\.\n$");
}

TEST(PixelDesignatorMap, FreshMapHasNoLedsAndRefusesOutsideCoordinates) {
  // The fill colour bits belong to the map as a whole. Setting one here shows below that they
  // don't leak into the single pixels.
  PixelDesignatorMap map(4, 3, PixelBits(1, 0, 0));
  EXPECT_EQ(map.width(), 4);
  EXPECT_EQ(map.height(), 3);
  EXPECT_EQ(map.GetFillColorBits().r_bit, 1u);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      const PixelDesignator *d = map.get(x, y);
      ASSERT_NE(d, nullptr);
      // A word index of -1 marks a pixel without an LED, as 0 is the valid index of the first
      // word.
      EXPECT_EQ(d->gpio_word, -1);
      const PixelBits &bits = map.bits(*d);
      EXPECT_EQ(bits.r_bit | bits.g_bit | bits.b_bit, 0u);
      // The mask is the complement of the pixel's own pins, so with no pins it keeps every bit of
      // a word.
      EXPECT_EQ(bits.mask(), ~gpio_bits_t{0});
    }
  }
  // Width and height are exclusive bounds: in a 4 x 3 map, x = 4 and y = 3 are the first values
  // outside.
  EXPECT_EQ(map.get(-1, 0), nullptr);
  EXPECT_EQ(map.get(0, -1), nullptr);
  EXPECT_EQ(map.get(4, 0), nullptr);
  EXPECT_EQ(map.get(0, 3), nullptr);
  // Designators lie in one contiguous array, so the distance between two pointers is the pixel's
  // index: 2 * 4 + 3 = 11.
  EXPECT_EQ(map.get(3, 2) - map.get(0, 0), 2 * 4 + 3);  // Row by row.
}

// Where one pixel must end up: the index of its word in the frame's buffer and the pins that carry
// its red, green and blue within that word.
struct DesignatorCase {
  const char *mapping;
  int rows, parallel;
  const char *sequence;
  int x, y;
  int32_t gpio_word;
  gpio_bits_t r, g, b;
};

// The y coordinate splits into chain and local row. With 32 rows, 40 is chain 1, row 8, and 56 is
// chain 1, row 24. Row 24 is in the lower half and is driven along with row 8, so both pixels
// share a word and differ in their pins alone.
TEST(DefaultDesignatorMap, PixelsGetTheirChainHalfAndColourPins) {
  // 384 columns: six 64-column panels per chain.
  const int columns = 384;
  // A pair of rows takes one word for each column in each bit plane. The expected index adds just
  // x to the row's start, so it points into the first plane.
  const int row_words = columns * Framebuffer::kBitPlanes;
  const DesignatorCase cases[] = {
      // Chain 1, local row 8 (upper half) and local row 24 (lower half): one word.
      {"regular", 32, 2, "RGB", 5, 40, 8 * row_words + 5, Bits({12}), Bits({5}), Bits({6})},
      {"regular", 32, 2, "RGB", 5, 56, 8 * row_words + 5, Bits({19}), Bits({13}), Bits({20})},
      {"regular", 32, 2, "RGB", 0, 0, 0, Bits({11}), Bits({27}), Bits({7})},
      {"regular", 32, 2, "RGB", 383, 31, 15 * row_words + 383, Bits({8}), Bits({9}), Bits({10})},
      {"regular", 32, 3, "RGB", 7, 70, 6 * row_words + 7, Bits({14}), Bits({2}), Bits({3})},
      {"regular-pi1", 32, 1, "RGB", 1, 2, 2 * row_words + 1, Bits({11}), Bits({21, 27}), Bits({7})},
      {"regular", 32, 2, "BGR", 5, 40, 8 * row_words + 5, Bits({6}), Bits({5}), Bits({12})},
      {"regular", 32, 2, "bgr", 5, 56, 8 * row_words + 5, Bits({20}), Bits({13}), Bits({19})},
      {"regular", 16, 1, "RBG", 2, 9, 1 * row_words + 2, Bits({8}), Bits({10}), Bits({9})},
  };
  for (const DesignatorCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.mapping << " " << c.sequence << " rows " << c.rows
                                    << " pixel " << c.x << "," << c.y);
    TestFrames frames(c.rows, columns, c.parallel, c.mapping, c.sequence);
    // The map slot is read after a frame has been made, because the first frame is what fills it.
    frames.NewFrame();
    PixelDesignatorMap *map = *frames.map_slot();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->width(), columns);
    EXPECT_EQ(map->height(), c.rows * c.parallel);
    const PixelDesignator *d = map->get(c.x, c.y);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->gpio_word, c.gpio_word);
    const PixelBits &bits = map->bits(*d);
    EXPECT_EQ(bits.r_bit, c.r);
    EXPECT_EQ(bits.g_bit, c.g);
    EXPECT_EQ(bits.b_bit, c.b);
    // Clearing through the mask must leave the other pins in the shared word alone, such as those
    // of the other half or of another chain.
    EXPECT_EQ(bits.mask(), ~(c.r | c.g | c.b));
  }
}

TEST(DefaultDesignatorMap, WorkedExampleMask) {
  TestFrames frames(32, 384, 2);
  frames.NewFrame();
  const PixelDesignatorMap *map = *frames.map_slot();
  const PixelDesignator *d = map->get(5, 40);
  // With 11 bit planes a row takes 384 * 11 = 4224 words, and 8 * 4224 + 5 = 33797.
  EXPECT_EQ(d->gpio_word, 33797);
  EXPECT_EQ(map->bits(*d).mask(), 0xFFFFEF9Fu);
}

TEST(DefaultDesignatorMap, FillBitsCoverEveryChainOfTheMapping) {
  // The frame has one chain, yet the fill bits expected below include the pins of all three chains
  // that the mapping offers.
  TestFrames frames(32, 64, 1, "regular", "BGR");
  frames.NewFrame();
  const PixelBits &fill = (*frames.map_slot())->GetFillColorBits();
  // These are the mapping's red pins, upper and lower half of chains 0 to 2; the names follow the
  // board, not the colour that is sent out on them.
  const gpio_bits_t reds = Bits({11, 8, 12, 19, 14, 26});
  const gpio_bits_t greens = Bits({27, 9, 5, 13, 2, 16});
  const gpio_bits_t blues = Bits({7, 10, 6, 20, 3, 21});
  EXPECT_EQ(fill.r_bit, blues);  // BGR: red goes out on the blue pins.
  EXPECT_EQ(fill.g_bit, greens);
  EXPECT_EQ(fill.b_bit, reds);
}

TEST(DefaultDesignatorMap, LaterFramesShareTheFirstFramesMap) {
  TestFrames frames(16, 32, 1);
  frames.NewFrame();
  PixelDesignatorMap *first = *frames.map_slot();
  frames.NewFrame();
  // The map is reused, not rebuilt, so pointers into it stay good from one frame to the next.
  EXPECT_EQ(*frames.map_slot(), first);
}

}  // namespace
}  // namespace internal
}  // namespace rgb_matrix
