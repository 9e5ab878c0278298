// Row address setters driving the emulated panels' row decoders: the lines
// each scheme needs, the row the panels select, and the stores behind it.
#include "row-address-setter.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "case-name.h"
#include "emulator.h"
#include "framebuffer-internal.h"
#include "gpio.h"
#include "panel-driver.h"
#include "vcd-trace.h"

namespace rgb_matrix {
namespace internal {
namespace {

namespace emu = emulator;

enum Line { A = 1, B = 2, C = 4, D = 8, E = 16 };

class RowAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_.SelectMapping("regular");
    ASSERT_TRUE(io_.Init(0));
  }

  const HardwareMapping &h() { return *driver_.mapping(); }

  // The GPIO bits of a set of Line flags.
  gpio_bits_t Bits(int lines) {
    return ((lines & A) ? h().a : 0) | ((lines & B) ? h().b : 0) | ((lines & C) ? h().c : 0) |
           ((lines & D) ? h().d : 0) | ((lines & E) ? h().e : 0);
  }

  // A setter of `type` for `double_rows` on a wall wired for that scheme.
  std::unique_ptr<RowAddressSetter> MakeSetter(int type, int double_rows) {
    emu::WallSetup wall;
    wall.panel_rows = 2 * double_rows;
    wall.row_address_type = type;
    EXPECT_TRUE(emu::SetWall(wall));
    // Earlier cases of this process may have left address lines high.
    io_.InitOutputs(Bits(A | B | C | D | E));
    io_.ClearBits(Bits(A | B | C | D | E));
    std::unique_ptr<RowAddressSetter> setter(CreateRowAddressSetter(type, double_rows, h()));
    if (setter != nullptr) io_.InitOutputs(setter->need_bits());
    return setter;
  }

  PanelDriver driver_;
  GPIO io_;
};

struct NeedBitsCase {
  int type;
  int double_rows;
  int lines;
};

TEST_F(RowAddressTest, NeedBitsAreTheLinesOfTheScheme) {
  const NeedBitsCase kCases[] = {
      {0, 2, A},
      {0, 4, A | B},
      {0, 8, A | B | C},
      {0, 16, A | B | C | D},
      {0, 32, A | B | C | D | E},
      {1, 16, A | B},
      {2, 4, A | B | C | D},
      {3, 16, A | C},
      {4, 8, A | B | C},
      {4, 16, A | B | C | D},
      {4, 32, A | B | C | D | E},
  };
  for (const NeedBitsCase &c : kCases) {
    std::unique_ptr<RowAddressSetter> setter(CreateRowAddressSetter(c.type, c.double_rows, h()));
    ASSERT_NE(nullptr, setter);
    EXPECT_EQ(Bits(c.lines), setter->need_bits())
        << "type " << c.type << ", " << c.double_rows << " double rows";
  }
}

TEST_F(RowAddressTest, RefusesUnknownTypesAndTooManyRows) {
  EXPECT_EQ(nullptr, CreateRowAddressSetter(-1, 16, h()));
  EXPECT_EQ(nullptr, CreateRowAddressSetter(5, 16, h()));
  EXPECT_EQ(nullptr, CreateRowAddressSetter(0, 33, h()));
  EXPECT_EQ(nullptr, CreateRowAddressSetter(4, 33, h()));
  std::unique_ptr<RowAddressSetter> shift(CreateRowAddressSetter(1, 33, h()));
  EXPECT_NE(nullptr, shift);
}

struct SchemeCase {
  int type;
  int double_rows;
};

TEST_F(RowAddressTest, PanelsSelectEveryRowInAnyOrder) {
  const SchemeCase kCases[] = {{0, 2}, {0, 8}, {0, 16}, {0, 32}, {1, 8},  {1, 16},
                               {2, 4}, {3, 8}, {3, 16}, {4, 8},  {4, 16}, {4, 32}};
  for (const SchemeCase &c : kCases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << ", " << c.double_rows << " rows");
    std::unique_ptr<RowAddressSetter> setter = MakeSetter(c.type, c.double_rows);
    ASSERT_NE(nullptr, setter);
    std::vector<int> rows;
    for (int r = 0; r < c.double_rows; ++r) rows.push_back(r);
    for (int r = c.double_rows - 1; r >= 0; r -= 3) rows.push_back(r);
    rows.push_back(rows.back());
    for (const int row : rows) {
      setter->SetRowAddress(&io_, row);
      EXPECT_EQ(uint64_t{1} << row, emu::SelectedRows()) << "row " << row;
    }
  }
}

// One SetRowAddress(row) after the calls to `earlier` rows: its stores with
// slowdown 0 (one per non-empty set or clear), the level of the data line at
// each rising edge of the clock line A of the shift-register schemes, and the
// row lines left high.
struct SequenceCase {
  const char *name;
  int type;
  int double_rows;
  std::vector<int> earlier;
  int row;
  uint64_t sets;
  uint64_t clears;
  int data_line;
  const char *data_at_clock_edges;  // Null: A is an address line, not a clock.
  int high_lines;
};

void PrintTo(const SequenceCase &c, std::ostream *os) {
  *os << c.name;
}

class RowSequenceTest : public RowAddressTest,
                        public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(RowSequenceTest, StoresAndFinalLevels) {
  const SequenceCase &c = GetParam();
  std::unique_ptr<RowAddressSetter> setter = MakeSetter(c.type, c.double_rows);
  ASSERT_NE(nullptr, setter);
  for (const int row : c.earlier) setter->SetRowAddress(&io_, row);
  emu::ResetRegisterCounts();
  const std::vector<TraceStep> trace = TraceOf([&] { setter->SetRowAddress(&io_, c.row); });
  std::string data_at_clock_edges;
  for (size_t i = 1; i < trace.size(); ++i) {
    if (~trace[i - 1].levels & trace[i].levels & h().a) {
      data_at_clock_edges += (trace[i].levels & Bits(c.data_line)) ? '1' : '0';
    }
  }
  if (c.data_at_clock_edges != nullptr) {
    EXPECT_EQ(c.data_at_clock_edges, data_at_clock_edges);
  }
  EXPECT_EQ(c.sets, emu::register_counts().gpio_set);
  EXPECT_EQ(c.clears, emu::register_counts().gpio_clear);
  EXPECT_EQ(Bits(c.high_lines), emu::OutputLatch() & Bits(A | B | C | D | E));
  // Direct line select reaches only row mod 4: rows 4 apart light together.
  uint64_t selected = 0;
  for (int r = c.row % 4; r < c.double_rows; r += 4) selected |= uint64_t{1} << r;
  EXPECT_EQ(c.type == 2 ? selected : uint64_t{1} << c.row, emu::SelectedRows());
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, RowSequenceTest,
    ::testing::Values(
        // One masked write: clear the low lines, set the high ones.
        SequenceCase{"DirectRow5", 0, 16, {}, 5, 1, 1, B, nullptr, A | C},
        SequenceCase{"DirectSameRowWritesNothing", 0, 16, {5}, 5, 0, 0, B, nullptr, A | C},
        SequenceCase{"DirectRow17DrivesE", 0, 32, {}, 17, 1, 1, B, nullptr, A | E},
        SequenceCase{"LineSelectRow6", 2, 8, {}, 6, 1, 1, B, nullptr, A | B | D},
        SequenceCase{"LineSelectRow2SameLines", 2, 8, {6}, 2, 1, 1, B, nullptr, A | B | D},
        // Per step clock low, data, clock high; then one more clock pulse.
        SequenceCase{"ABShiftRow0",
                     1,
                     16,
                     {},
                     0,
                     16 + 15 + 1,
                     16 + 1 + 1,
                     B,
                     "1111111111111110"
                     "0",
                     A},
        SequenceCase{"ABShiftSameRowWritesNothing", 1, 16, {0}, 0, 0, 0, B, "", A},
        SequenceCase{"ABShiftRow9",
                     1,
                     16,
                     {0},
                     9,
                     16 + 15 + 1,
                     16 + 1 + 1,
                     B,
                     "1111110111111111"
                     "1",
                     A | B},
        // Sent again for an unchanged row; the clock ends low.
        SequenceCase{"ABCShiftSameRowSendsAgain",
                     3,
                     16,
                     {3},
                     3,
                     16 + 1 + 1,
                     16 + 15 + 1,
                     C,
                     "0000000000001000",
                     0},
        SequenceCase{"ABCShiftRow0EndsWithDataHigh",
                     3,
                     16,
                     {},
                     0,
                     16 + 1 + 1,
                     16 + 15 + 1,
                     C,
                     "0000000000000001",
                     C},
        // BK high, eight clock pulses (set twice, cleared once), BK low, D/E.
        SequenceCase{"SM5266Row13", 4, 16, {}, 13, 1 + 1 + 16 + 1, 7 + 8 + 1 + 1, B, "00100000", D},
        SequenceCase{"SM5266Row29DrivesE",
                     4,
                     32,
                     {},
                     29,
                     1 + 1 + 16 + 1,
                     7 + 8 + 1 + 1,
                     B,
                     "00100000",
                     D | E},
        SequenceCase{"SM5266Row2", 4, 16, {13}, 2, 1 + 1 + 16, 7 + 8 + 1 + 1, B, "00000100", 0},
        SequenceCase{"SM5266SameRowWritesNothing", 4, 16, {13}, 13, 0, 0, B, "", D}),
    CaseName());

}  // namespace
}  // namespace internal
}  // namespace rgb_matrix
