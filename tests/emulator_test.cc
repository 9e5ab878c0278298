// The emulated Pi and panel wall, driven by raw register accesses through
// the platform seam, as the library's GPIO, row and pulse code would.
#include "emulator.h"

#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "case-name.h"
#include "fresh-process.h"
#include "gpio.h"
#include "platform.h"
#include "test-folder.h"

namespace rgb_matrix {
namespace {

namespace emu = emulator;

constexpr int kPi3 = 2;
constexpr int kPi4 = 3;

uint32_t Bit(int line) {
  return uint32_t{1} << line;
}

// The "regular" adapter board.
const uint32_t kOE = Bit(18), kClock = Bit(17), kStrobe = Bit(4);
const uint32_t kA = Bit(22), kB = Bit(23), kC = Bit(24), kD = Bit(25), kE = Bit(15);
const uint32_t kR1 = Bit(11), kG1 = Bit(27), kB1 = Bit(7), kR2 = Bit(8), kG2 = Bit(9),
               kB2 = Bit(10);
const uint32_t kChain1G2 = Bit(13);
const uint32_t kChain1 = Bit(12) | Bit(5) | Bit(6) | Bit(19) | kChain1G2 | Bit(20);
const uint32_t kColour = kR1 | kG1 | kB1 | kR2 | kG2 | kB2 | kChain1;
const uint32_t kAllLines = kOE | kClock | kStrobe | kA | kB | kC | kD | kE | kColour;

class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::SetAccess(emu::Access::kRoot);
    emu::StageModel(kPi3);
    emu::SetRegisterCost(emu::kDefaultStoreNanos, emu::kDefaultLoadNanos);
    fd_ = platform::OpenMemoryDevice("/dev/mem");
    ASSERT_GE(fd_, 0);
    gpio_ = Map(0x200000);
    ASSERT_NE(nullptr, gpio_);
  }
  void TearDown() override { platform::CloseMemoryDevice(fd_); }

  volatile uint32_t *Map(uint64_t block) {
    return platform::MapRegisterPage(fd_, emu::PeripheralBase(kPi3) + block);
  }
  void Set(uint32_t bits) { platform::WriteRegister(gpio_ + 0x1C / 4, bits); }
  void Clear(uint32_t bits) { platform::WriteRegister(gpio_ + 0x28 / 4, bits); }
  // Makes `lines` outputs and every other line of GPIO 0..29 an input.
  void MakeOutputs(uint32_t lines) {
    for (int reg = 0; reg < 3; ++reg) {
      uint32_t value = 0;
      for (int i = 0; i < 10; ++i) {
        if (lines & Bit(reg * 10 + i)) value |= 1u << (3 * i);
      }
      platform::WriteRegister(gpio_ + reg, value);
    }
  }
  void Hang(const emu::WallSetup &setup) {
    ASSERT_TRUE(emu::SetWall(setup));
    MakeOutputs(kAllLines);
    Set(kOE);  // LEDs off.
  }
  // Clocks in one column per word, first word first.
  void Shift(const std::vector<uint32_t> &columns) {
    for (const uint32_t word : columns) {
      Clear(kColour | kClock);
      Set(word);
      Set(kClock);
    }
    Clear(kColour | kClock);
  }
  void Latch() {
    Set(kStrobe);
    Clear(kStrobe);
  }
  // Output enable low for `nanos` plus the cost of the store that ends it.
  void Pulse(uint64_t nanos) {
    Clear(kOE);
    emu::AdvanceNanos(nanos);
    Set(kOE);
  }
  void ClockRow(uint32_t clock, uint32_t data, bool data_high) {
    Clear(clock);
    if (data_high) {
      Set(data);
    } else {
      Clear(data);
    }
    Set(clock);
  }
  // The row address sequence of each scheme, as the panels expect it.
  void SelectRow(int type, int double_rows, int row) {
    const uint32_t lines[5] = {kA, kB, kC, kD, kE};
    switch (type) {
      case 0:
        for (int bit = 0; bit < 5; ++bit) {
          if (row & (1 << bit)) {
            Set(lines[bit]);
          } else {
            Clear(lines[bit]);
          }
        }
        break;
      case 1:  // Clock A, data B low for the row, one more clock to show it.
        for (int s = 0; s < double_rows; ++s) ClockRow(kA, kB, s != double_rows - 1 - row);
        Clear(kA);
        Set(kA);
        break;
      case 2:  // The one low line of A..D selects.
        Set(kA | kB | kC | kD);
        Clear(lines[row % 4]);
        break;
      case 3:  // Clock A, data C high for the row.
        for (int s = 0; s < double_rows; ++s) ClockRow(kA, kC, s == double_rows - 1 - row);
        Clear(kA);
        break;
      case 4:  // SM5266: BK = C opens the register, DCK = A, DIN = B; D, E direct.
        Set(kC);
        for (int r = 7; r >= 0; --r) ClockRow(kA, kB, row % 8 == r);
        Clear(kA | kC);
        if (row & 8) {
          Set(kD);
        } else {
          Clear(kD);
        }
        if (row & 16) {
          Set(kE);
        } else {
          Clear(kE);
        }
        break;
    }
  }

  int fd_ = -1;
  volatile uint32_t *gpio_ = nullptr;
};

struct SchemeCase {
  int type;
  int panel_rows;
  int row;
};

void PrintTo(const SchemeCase &c, std::ostream *os) {
  *os << "type " << c.type << ", " << c.panel_rows << " rows, row " << c.row;
}

class RowSchemeTest : public EmulatorTest, public ::testing::WithParamInterface<SchemeCase> {};

TEST_P(RowSchemeTest, LightsTheLatchedColumnsOfTheSelectedDoubleRow) {
  const SchemeCase c = GetParam();
  emu::WallSetup setup;
  setup.panel_rows = c.panel_rows;
  setup.panel_cols = 16;
  setup.chain_length = 2;
  setup.row_address_type = c.type;
  Hang(setup);
  const int width = 32, double_rows = c.panel_rows / 2;
  std::vector<uint32_t> columns;
  for (int x = 0; x < width; ++x) {
    columns.push_back((x % 3 == 0 ? kR1 : 0) | (x % 2 == 1 ? kB2 : 0) | (x == 7 ? kG1 : 0));
  }
  Shift(columns);
  SelectRow(c.type, double_rows, c.row);
  Latch();
  EXPECT_EQ(uint64_t{1} << c.row, emu::SelectedRows());

  const emu::LightImage before = emu::Mark();
  Pulse(1000);
  const emu::LightImage light = emu::LightSince(before);
  ASSERT_EQ(width, light.width);
  ASSERT_EQ(c.panel_rows, light.height);
  const uint64_t on = 1000 + emu::kDefaultStoreNanos;
  for (int y = 0; y < c.panel_rows; ++y) {
    for (int x = 0; x < width; ++x) {
      const emu::Light &led = light.at(x, y);
      const bool upper = y == c.row, lower = y == c.row + double_rows;
      EXPECT_EQ(upper && x % 3 == 0 ? on : 0, led.red) << x << "," << y;
      EXPECT_EQ(upper && x == 7 ? on : 0, led.green) << x << "," << y;
      EXPECT_EQ(lower && x % 2 == 1 ? on : 0, led.blue) << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, RowSchemeTest,
                         ::testing::Values(SchemeCase{0, 32, 11}, SchemeCase{0, 64, 22},
                                           SchemeCase{1, 16, 5}, SchemeCase{1, 32, 0},
                                           SchemeCase{2, 8, 2}, SchemeCase{3, 16, 6},
                                           SchemeCase{3, 32, 15}, SchemeCase{4, 32, 13},
                                           SchemeCase{4, 64, 29}));

// A refresh is counted each time the first double row lights after the last
// one did. Rows the address lines pass through while the output is off
// (one line changes at a time), and a first row lit out of turn, count for
// nothing.
struct RefreshCase {
  const char *name;
  int type;
  int panel_rows;
  std::vector<int> lit;  // Double rows lit one after the other.
  uint64_t refreshes;
};

void PrintTo(const RefreshCase &c, std::ostream *os) {
  *os << c.name;
}

class RefreshCountTest : public EmulatorTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshCountTest, CountsTheFirstRowLitAfterTheLast) {
  const RefreshCase &c = GetParam();
  emu::WallSetup setup;
  setup.panel_rows = c.panel_rows;
  setup.panel_cols = 4;
  setup.row_address_type = c.type;
  Hang(setup);
  Shift(std::vector<uint32_t>(4, kR1));
  Latch();
  const uint64_t before = emu::refreshes();
  for (const int row : c.lit) {
    SelectRow(c.type, c.panel_rows / 2, row);
    Pulse(100);
  }
  EXPECT_EQ(c.refreshes, emu::refreshes() - before);
}

const std::vector<int> kEightRows = {0, 1, 2, 3, 4, 5, 6, 7};
const std::vector<int> kEightInterlaced = {0, 2, 4, 6, 1, 3, 5, 7};

std::vector<int> Repeated(const std::vector<int> &rows, int times) {
  std::vector<int> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), rows.begin(), rows.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Scans, RefreshCountTest,
    ::testing::Values(RefreshCase{"InOrder", 0, 16, Repeated(kEightRows, 3), 2},
                      RefreshCase{"Interlaced", 0, 16, Repeated(kEightInterlaced, 3), 2},
                      RefreshCase{"FirstRowOutOfTurn", 0, 16, {0, 3, 0, 5, 7, 0, 2, 0, 7, 0}, 2},
                      RefreshCase{"LastRowNeverLit", 0, 16, Repeated({0, 1, 2}, 4), 0},
                      RefreshCase{"ShiftRegister", 1, 16, Repeated(kEightRows, 3), 2},
                      RefreshCase{"Sm5266", 4, 16, Repeated(kEightRows, 3), 2},
                      RefreshCase{"OneDoubleRow", 0, 2, {0, 0, 0, 0}, 0}),
    CaseName());

TEST_F(EmulatorTest, StrobeLatchesAndOutputEnableAloneLights) {
  emu::WallSetup setup;
  setup.panel_rows = 16;
  setup.panel_cols = 8;
  Hang(setup);
  SelectRow(0, 8, 3);
  Shift(std::vector<uint32_t>(8, kR1));
  Pulse(500);  // Nothing latched yet.
  Latch();
  Shift(std::vector<uint32_t>(8, kG1));  // Shifted, not latched: not shown.
  const emu::LightImage before = emu::Mark();
  Set(kOE);
  emu::AdvanceNanos(700);  // Output enable high: dark.
  Pulse(300);
  const emu::LightImage light = emu::LightSince(before);
  EXPECT_EQ(300 + emu::kDefaultStoreNanos, light.at(0, 3).red);
  EXPECT_EQ(0u, light.at(0, 3).green);
  EXPECT_EQ(0u, light.at(0, 4).red);
}

TEST_F(EmulatorTest, FmPanelsTakeTheRegisterThatTheStrobeLengthNames) {
  emu::WallSetup setup;
  setup.panel_cols = 32;
  setup.chain_length = 3;
  setup.panel_type = "FM6126A";
  Hang(setup);
  const struct {
    const char *pattern;
    int strobe_columns;
    int reg;
    uint16_t value;
  } kWrites[] = {{"0111111111111111", 11, 12, 0x7FFF},
                 {"0000000001000000", 12, 13, 0x0040},
                 {"0101111100000000", 10, 11, 0x5F00}};
  const uint32_t all_colour = kR1 | kG1 | kB1 | kR2 | kG2 | kB2;
  const int columns = 96;
  for (const auto &w : kWrites) {
    for (int i = 0; i < columns; ++i) {
      uint32_t value = w.pattern[i % 16] == '1' ? all_colour : 0;
      if (i >= columns - w.strobe_columns) value |= kStrobe;
      Clear(~value & (all_colour | kStrobe));
      Set(value);
      Set(kClock);
      Clear(kClock);
    }
    Clear(kStrobe);
  }
  for (const auto &w : kWrites) {
    for (int panel = 0; panel < 3; ++panel) {
      const emu::PanelRegister reg = emu::PanelRegisterOf(0, panel, w.reg);
      EXPECT_TRUE(reg.written) << w.reg;
      EXPECT_TRUE(reg.uniform) << w.reg;
      EXPECT_EQ(w.value, reg.value) << "register " << w.reg << " panel " << panel;
    }
  }
}

TEST_F(EmulatorTest, PlainPanelsIgnoreRegisterWrites) {
  emu::WallSetup setup;
  Hang(setup);
  Set(kStrobe);
  for (int i = 0; i < 11; ++i) {
    Set(kClock);
    Clear(kClock);
  }
  Clear(kStrobe);
  EXPECT_FALSE(emu::PanelRegisterOf(0, 0, 12).written);
}

// PWM channel 1 on GPIO 18, programmed as the hardware pulser does, with
// a base time of 130 ns: divisor 32, one tick 64 ns.
class PwmTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    emu::WallSetup setup;
    setup.panel_cols = 4;
    Hang(setup);
    pwm_ = Map(0x20C000);
    clk_ = Map(0x101000);
    ASSERT_NE(nullptr, pwm_);
    ASSERT_NE(nullptr, clk_);
    SelectRow(0, 16, 2);
    Shift({kR1, 0, kR1, 0});
    Latch();
    // GPIO 18 to ALT5 (010).
    platform::WriteRegister(gpio_ + 1,
                            (platform::ReadRegister(gpio_ + 1) & ~(7u << 24)) | 2u << 24);
    platform::WriteRegister(pwm_ + 0, 0x70);
    platform::WriteRegister(clk_ + 0xA0 / 4, 0x5A000020);
    platform::WriteRegister(clk_ + 0xA0 / 4, 0x5A000006);
    platform::WriteRegister(clk_ + 0xA4 / 4, 0x5A000000 | (32 << 12));
    platform::WriteRegister(clk_ + 0xA0 / 4, 0x5A000016);
    ASSERT_TRUE(emu::pwm_state().clock_running);
    ASSERT_TRUE(emu::pwm_state().pwm_drives_output_enable);
    emu::ResetPwmRecord();
  }
  void Range(uint32_t range) { platform::WriteRegister(pwm_ + 0x10 / 4, range); }
  void Fifo(uint32_t word) { platform::WriteRegister(pwm_ + 0x18 / 4, word); }
  void Control(uint32_t value) { platform::WriteRegister(pwm_ + 0, value); }
  bool FifoEmpty() { return platform::ReadRegister(pwm_ + 1) & 2; }
  // As the pulser waits: polls until the FIFO is empty, then switches the
  // channel off. The emulated time from the start until then.
  uint64_t PollThenStop(uint64_t start) {
    for (int polls = 0; !FifoEmpty() && polls < 100000; ++polls) {
    }
    const uint64_t done = emu::NowNanos();
    Control(0x70);
    return done - start;
  }

  static constexpr uint64_t kTick = 64;
  volatile uint32_t *pwm_ = nullptr;
  volatile uint32_t *clk_ = nullptr;
};

struct PwmCase {
  uint32_t range;
  int words;       // FIFO words of value `range`,
  int idle_words;  // then this many zero words.
  bool cut_short;  // The last word is still playing as the channel stops.
};

void PrintTo(const PwmCase &c, std::ostream *os) {
  *os << "range " << c.range << ", " << c.words << " words, " << c.idle_words << " idle";
}

class HardwarePulseTest : public PwmTest, public ::testing::WithParamInterface<PwmCase> {};

// The pulser's way: words, idle words, start, poll until the FIFO is empty,
// switch off. A word leaves the FIFO as it begins to play, so without an
// idle word after it, the last period is cut short when the channel is
// switched off.
TEST_P(HardwarePulseTest, LightLastsWhatTheFifoWordsPlayedBeforeTheChannelStopped) {
  const PwmCase c = GetParam();
  const emu::LightImage before = emu::Mark();
  Range(c.range);
  for (int i = 0; i < c.words; ++i) Fifo(c.range);
  for (int i = 0; i < c.idle_words; ++i) Fifo(0);
  const uint64_t start = emu::NowNanos();
  Control(0x31);
  const uint64_t waited = PollThenStop(start);
  const emu::LightImage light = emu::LightSince(before);

  const uint64_t period = c.range * kTick;
  // Cut short, the LEDs are lit until the channel stops.
  const uint64_t pulse = c.cut_short ? waited : c.words * period;
  EXPECT_LT(light.at(0, 2).red, c.cut_short ? c.words * period : ~uint64_t{0});
  EXPECT_EQ(pulse, light.at(0, 2).red);
  EXPECT_EQ(pulse, light.at(2, 2).red);
  EXPECT_EQ(0u, light.at(1, 2).red);
  // Empty once the last word has begun to play.
  EXPECT_GE(waited, (c.words + c.idle_words - 1) * period);
  EXPECT_LT(waited, (c.words + c.idle_words) * period);
  const emu::PwmState state = emu::pwm_state();
  EXPECT_EQ(pulse, state.active_nanos);
  EXPECT_EQ(static_cast<size_t>(c.words + c.idle_words), state.fifo_written.size());
  EXPECT_EQ(0, state.fifo_queued);
  EXPECT_TRUE(emu::PinLevels() & kOE);  // Inverted polarity rests high: dark.
}

INSTANTIATE_TEST_SUITE_P(Ranges, HardwarePulseTest,
                         ::testing::Values(PwmCase{2, 1, 2, false}, PwmCase{8, 1, 2, false},
                                           PwmCase{2, 8, 2, false}, PwmCase{4, 8, 2, false},
                                           PwmCase{4, 8, 1, false}, PwmCase{4, 8, 0, true},
                                           PwmCase{8, 1, 0, true}));

TEST_F(PwmTest, TheRangeIsReadAsEachPeriodBegins) {
  const emu::LightImage before = emu::Mark();
  Range(10);
  Fifo(10);
  Fifo(10);
  Fifo(0);
  Control(0x31);  // The first period begins: 10 ticks.
  Range(4);       // The second one is 4 ticks long, its word cut to 4.
  PollThenStop(emu::NowNanos());
  EXPECT_EQ((10 + 4) * kTick, emu::LightSince(before).at(0, 2).red);
}

TEST_F(PwmTest, SwitchingTheChannelOffEndsThePeriodAtOnce) {
  const emu::LightImage before = emu::Mark();
  Range(100);
  Fifo(100);
  Fifo(0);
  Control(0x31);
  emu::AdvanceNanos(1000);
  EXPECT_FALSE(FifoEmpty());  // The zero word waits for its period.
  Control(0x70);
  EXPECT_EQ(0, emu::pwm_state().fifo_queued);
  emu::AdvanceNanos(10000);
  // Lit from the start until the channel stops, the status read included.
  EXPECT_EQ(1000 + emu::kDefaultLoadNanos + emu::kDefaultStoreNanos,
            emu::LightSince(before).at(0, 2).red);
}

TEST_F(PwmTest, StatusReportsEmptyOnceTheLastWordHasBegun) {
  Range(100);  // 6400 ns periods.
  Fifo(50);
  Fifo(0);
  Control(0x31);
  EXPECT_FALSE(FifoEmpty());
  emu::AdvanceNanos(6000);
  EXPECT_FALSE(FifoEmpty());
  emu::AdvanceNanos(1000);
  EXPECT_TRUE(FifoEmpty());
  EXPECT_EQ(1u, emu::pwm_state().periods_played);
  // Without the password the clock registers keep their value.
  platform::WriteRegister(clk_ + 0xA4 / 4, 7 << 12);
  EXPECT_EQ(32u, emu::pwm_state().clock_divisor);
}

// The record of FIFO words must not grow without end while a refresh
// thread pulses for hours; it keeps the first words since the reset.
TEST_F(EmulatorTest, FifoRecordKeepsTheFirstWordsOnly) {
  volatile uint32_t *pwm = Map(0x20C000);
  emu::ResetPwmRecord();
  for (uint32_t i = 0; i < emu::kFifoRecordWords + 100; ++i) {
    platform::WriteRegister(pwm + 0x18 / 4, i);
  }
  const emu::PwmState state = emu::pwm_state();
  ASSERT_EQ(emu::kFifoRecordWords, state.fifo_written.size());
  EXPECT_EQ(0u, state.fifo_written.front());
  EXPECT_EQ(emu::kFifoRecordWords - 1, state.fifo_written.back());
}

struct AccessCase {
  emu::Access access;
  bool mem, mem_gpio_clock, gpiomem_gpio, gpiomem_pwm;
};

void PrintTo(const AccessCase &c, std::ostream *os) {
  switch (c.access) {
    case emu::Access::kRoot:
      *os << "Root";
      break;
    case emu::Access::kGpiomemOnly:
      *os << "GpiomemOnly";
      break;
    case emu::Access::kNone:
      *os << "None";
      break;
    case emu::Access::kRootStrictIomem:
      *os << "RootStrictIomem";
      break;
    case emu::Access::kRootStrictIomemWithGpiomem:
      *os << "RootStrictIomemWithGpiomem";
      break;
  }
}

class AccessTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessTest, DevicesOpenAndMapAsTheAccessLevelAllows) {
  const AccessCase c = GetParam();
  emu::StageModel(kPi4);
  emu::SetAccess(c.access);
  const uint64_t base = emu::PeripheralBase(kPi4);
  const int mem = platform::OpenMemoryDevice("/dev/mem");
  EXPECT_EQ(c.mem, mem >= 0);
  if (mem >= 0) {
    EXPECT_NE(nullptr, platform::MapRegisterPage(mem, base + 0x20C000));
    EXPECT_NE(nullptr, platform::MapRegisterPage(mem, base + 0x3000));
    // The blocks a mainline kernel's drivers hold, which it may keep from /dev/mem.
    EXPECT_EQ(c.mem_gpio_clock, platform::MapRegisterPage(mem, base + 0x200000) != nullptr);
    EXPECT_EQ(c.mem_gpio_clock, platform::MapRegisterPage(mem, base + 0x101000) != nullptr);
    // The Pi 3 base is not where a Pi 4 has its peripherals.
    EXPECT_EQ(nullptr, platform::MapRegisterPage(mem, emu::PeripheralBase(kPi3) + 0x200000));
    platform::CloseMemoryDevice(mem);
  }
  const int gpiomem = platform::OpenMemoryDevice("/dev/gpiomem");
  EXPECT_EQ(c.gpiomem_gpio, gpiomem >= 0);
  if (gpiomem >= 0) {
    EXPECT_NE(nullptr, platform::MapRegisterPage(gpiomem, base + 0x200000));
    EXPECT_EQ(c.gpiomem_pwm, platform::MapRegisterPage(gpiomem, base + 0x20C000) != nullptr);
    platform::CloseMemoryDevice(gpiomem);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, AccessTest,
    ::testing::Values(AccessCase{emu::Access::kRoot, true, true, true, false},
                      AccessCase{emu::Access::kGpiomemOnly, false, false, true, false},
                      AccessCase{emu::Access::kNone, false, false, false, false},
                      AccessCase{emu::Access::kRootStrictIomem, true, false, false, false},
                      AccessCase{emu::Access::kRootStrictIomemWithGpiomem, true, false, true,
                                 false}));

TEST_F(EmulatorTest, TimeMovesOnlyByAccessesSleepsAndSpins) {
  volatile uint32_t *timer = Map(0x3000);
  ASSERT_NE(nullptr, timer);
  emu::SetRegisterCost(7, 40);
  // Start on a microsecond, so that the timer's truncation does not depend
  // on what ran before.
  emu::AdvanceNanos(1000 - emu::NowNanos() % 1000);
  const uint64_t t0 = platform::MonotonicNanos();
  const uint32_t us0 = platform::ReadRegister(timer + 1);
  Set(0);
  platform::SleepNanos(2500000);
  platform::SpinIterations(12345, true, 500);
  const uint64_t t1 = platform::MonotonicNanos();
  // Reading the clock costs a load, like reading the timer register.
  EXPECT_EQ(40u + 40 + 7 + 2500000 + 500, t1 - t0);
  EXPECT_EQ(2500u, platform::ReadRegister(timer + 1) - us0);
  EXPECT_EQ(t1 + 40 + 40, emu::NowNanos());
}

// Without the system timer the microsecond counter is the monotonic clock,
// and the refresh-rate limit busy-waits on it alone: the wait must end.
TEST_F(EmulatorTest, BusyWaitOnTheMonotonicClockEnds) {
  const uint64_t start = platform::MonotonicNanos();
  uint64_t reads = 1;
  while (platform::MonotonicNanos() - start < 10000 && reads < 1000000) ++reads;
  EXPECT_EQ(10000 / emu::kDefaultLoadNanos, reads);
}

TEST_F(EmulatorTest, InputLinesReadWhatIsDrivenOutputsTheirLatch) {
  MakeOutputs(Bit(17));
  emu::DriveInputs(Bit(5) | Bit(6) | Bit(17), Bit(5) | Bit(6) | Bit(17));
  Set(Bit(20));  // Not an output: the latch changes, the pin does not.
  const uint32_t levels = platform::ReadRegister(gpio_ + 0x34 / 4);
  EXPECT_EQ(Bit(5) | Bit(6), levels & (Bit(5) | Bit(6) | Bit(17) | Bit(20)));
  Set(Bit(17));
  EXPECT_TRUE(platform::ReadRegister(gpio_ + 0x34 / 4) & Bit(17));
  emu::DriveInputs(0, Bit(6));
  EXPECT_EQ(Bit(5), platform::ReadRegister(gpio_ + 0x34 / 4) & (Bit(5) | Bit(6)));
  EXPECT_EQ(1, emu::FunctionOf(17));
  EXPECT_EQ(0, emu::FunctionOf(5));
}

TEST_F(EmulatorTest, KernelFilesLiveUnderTheEmulatedRoot) {
  char buffer[4096];
  const int got = platform::ReadSystemFile("/proc/cpuinfo", buffer, sizeof(buffer) - 1);
  ASSERT_GT(got, 0);
  buffer[got] = '\0';
  EXPECT_NE(nullptr, strstr(buffer, "Revision\t: a02082"));
  emu::StageSoundModule(true);
  std::string modules;
  ASSERT_TRUE(emu::ReadStagedFile("/proc/modules", &modules));
  EXPECT_NE(std::string::npos, modules.find("snd_bcm2835"));
  EXPECT_TRUE(platform::WriteSystemFile("/proc/sys/kernel/sched_rt_runtime_us", "999000"));
  std::string text;
  ASSERT_TRUE(emu::ReadStagedFile("/proc/sys/kernel/sched_rt_runtime_us", &text));
  EXPECT_EQ("999000", text);
  emu::SetAccess(emu::Access::kGpiomemOnly);
  EXPECT_FALSE(platform::WriteSystemFile("/proc/sys/kernel/sched_rt_runtime_us", "1"));
  EXPECT_TRUE(emu::RemoveStagedFile("/proc/cpuinfo"));
  EXPECT_EQ(-1, platform::ReadSystemFile("/proc/cpuinfo", buffer, sizeof(buffer)));
  EXPECT_EQ(0, emu::RootFolder().find('/'));
}

TEST_F(EmulatorTest, RealtimeRequestsAreRecordedAndAnsweredAsStaged) {
  EXPECT_EQ(0, platform::SetRealtimePriority(pthread_self(), 99));
  emu::SetRealtimeResult(EPERM);
  EXPECT_EQ(EPERM, platform::SetRealtimePriority(pthread_self(), 98));
  EXPECT_EQ(0, platform::SetCpuAffinity(pthread_self(), 1u << 3));
  const emu::SchedulingRequests requests = emu::scheduling_requests();
  EXPECT_LE(2, requests.realtime_calls);
  EXPECT_EQ(98, requests.last_priority);
  EXPECT_EQ(1u << 3, requests.last_cpu_mask);
}

TEST_F(EmulatorTest, RecentLightCoversTheLastWindow) {
  emu::WallSetup setup;
  setup.panel_cols = 4;
  Hang(setup);
  SelectRow(0, 16, 0);
  Shift({kR1, kR1, kR1, kR1});
  Latch();
  const uint64_t kMilli = 1000 * 1000;
  Clear(kOE);
  for (int ms = 0; ms < 100; ++ms) emu::AdvanceNanos(kMilli);  // 100 ms lit,
  Set(kOE);
  for (int ms = 0; ms < 100; ++ms) emu::AdvanceNanos(kMilli);  // 100 ms dark.
  const emu::LightImage recent = emu::RecentLight(50 * kMilli);
  EXPECT_GE(recent.window_nanos(), 50 * kMilli);
  EXPECT_LE(recent.window_nanos(), 61 * kMilli);
  EXPECT_EQ(0u, recent.at(0, 0).red);
  const emu::LightImage longer = emu::RecentLight(150 * 1000 * 1000);
  EXPECT_GE(longer.at(0, 0).red, 50 * kMilli);
  EXPECT_LE(longer.at(0, 0).red, 61 * kMilli);
}

// The refresh thread writes while another thread reads light and drives
// inputs; under ThreadSanitizer this shows the machine's locking.
TEST_F(EmulatorTest, ReadersSeeConsistentLightWhileAnotherThreadDrives) {
  emu::WallSetup setup;
  setup.panel_cols = 8;
  Hang(setup);
  SelectRow(0, 16, 1);
  Shift(std::vector<uint32_t>(8, kG1));
  Latch();
  const emu::LightImage before = emu::Mark();
  constexpr int kPulses = 2000;
  std::thread driver([this] {
    for (int i = 0; i < kPulses; ++i) Pulse(90);
  });
  uint64_t seen = 0;
  for (int i = 0; i < 200; ++i) {
    const emu::LightImage light = emu::LightSince(before);
    EXPECT_LE(seen, light.at(0, 1).green);
    EXPECT_EQ(light.at(0, 1).green, light.at(7, 1).green);  // One latch lights all.
    seen = light.at(0, 1).green;
    emu::DriveInputs(i & 1 ? Bit(26) : 0, Bit(26));
  }
  driver.join();
  EXPECT_EQ(kPulses * 100u, emu::LightSince(before).at(7, 1).green);
}

// A thread that sleeps while another drives the registers waits for the
// driver's time instead of stretching the pulse the driver has running.
TEST_F(EmulatorTest, SleeperWaitsForTheDrivingThread) {
  emu::WallSetup setup;
  setup.panel_cols = 8;
  Hang(setup);
  SelectRow(0, 16, 1);
  Shift(std::vector<uint32_t>(8, kB1));
  Latch();
  const emu::LightImage before = emu::Mark();
  std::atomic<bool> started{false};
  std::atomic<int> pulses{0};
  std::atomic<bool> stop{false};
  std::thread driver([&] {
    // Bounded: at most 2 s of emulated pulses.
    for (int i = 0; i < 20000 && !stop; ++i) {
      Pulse(90);
      platform::SpinIterations(0, false, 10);
      pulses = i + 1;
      started = true;
    }
  });
  while (!started) std::this_thread::yield();
  const uint64_t slept_from = emu::NowNanos();
  platform::SleepNanos(300 * 1000);
  EXPECT_GE(emu::NowNanos() - slept_from, 300u * 1000);
  stop = true;
  driver.join();
  EXPECT_EQ(pulses * 100u, emu::LightSince(before).at(3, 1).blue);
}

// The machine's own settings are read as it starts.
struct SettingCase {
  const char *name;
  const char *value;
  void (*check)();
};

void PrintTo(const SettingCase &c, std::ostream *os) {
  *os << c.name << '=' << c.value;
}

class SettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(SettingTest, TakesEffectAtStart) {
  const SettingCase &c = GetParam();
  setenv(c.name, c.value, 1);
  emu::ScopedMachine machine;
  c.check();
  unsetenv(c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, SettingTest,
    ::testing::Values(SettingCase{"PXWALL_EMU_WALL",
                                  "rows=16,cols=8,chain=3,parallel=2,row_type=3,mapping=classic",
                                  [] {
                                    const emu::WallSetup w = emu::wall();
                                    EXPECT_EQ(16, w.panel_rows);
                                    EXPECT_EQ(8, w.panel_cols);
                                    EXPECT_EQ(3, w.chain_length);
                                    EXPECT_EQ(2, w.parallel);
                                    EXPECT_EQ(3, w.row_address_type);
                                    EXPECT_EQ("classic", w.mapping);
                                    EXPECT_EQ(24, emu::wall_width());
                                  }},
                      SettingCase{"PXWALL_EMU_WALL", "rows=000000000000000032,cols=08",
                                  [] {
                                    EXPECT_EQ(32, emu::wall().panel_rows);
                                    EXPECT_EQ(8, emu::wall().panel_cols);
                                  }},
                      SettingCase{"PXWALL_EMU_ACCESS", "gpiomem",
                                  [] {
                                    EXPECT_EQ(-1, platform::OpenMemoryDevice("/dev/mem"));
                                    EXPECT_LE(0, platform::OpenMemoryDevice("/dev/gpiomem"));
                                  }},
                      SettingCase{"PXWALL_EMU_REGISTER_COST", "3,7", [] {
                                    const int fd = platform::OpenMemoryDevice("/dev/mem");
                                    volatile uint32_t *gpio = platform::MapRegisterPage(
                                        fd, emu::PeripheralBase(emu::hardware_model()) + 0x200000);
                                    ASSERT_NE(nullptr, gpio);
                                    const uint64_t start = emu::NowNanos();
                                    platform::WriteRegister(gpio + 7, 0);
                                    platform::ReadRegister(gpio + 13);
                                    EXPECT_EQ(10u, emu::NowNanos() - start);
                                  }}));

// `text` as a regular expression that matches it literally.
std::string Literally(const std::string &text) {
  std::string quoted;
  for (const char c : text) {
    if (strchr("\\^$.|?*+()[]{}", c) != nullptr) quoted += '\\';
    quoted += c;
  }
  return quoted;
}

// A value that cannot be used ends the program as the machine starts, with
// exactly one line: the variable, the value, and what is allowed.
struct RefusedCase {
  const char *name;
  const char *value;
  const char *allowed;  // A regular expression within the line.
};

void PrintTo(const RefusedCase &c, std::ostream *os) {
  *os << c.name << '=' << c.value;
}

class RefusedSettingTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedSettingTest, EndsTheProgramAtStartWithOneLine) {
  const RefusedCase &c = GetParam();
  UseFreshChildren();
  setenv(c.name, c.value, 1);
  const std::string line = "^" + Literally(std::string(c.name) + "=" + c.value + ": ") + "[^\n]*" +
                           c.allowed + "[^\n]*\n$";
  EXPECT_EXIT(emu::NowNanos(), ::testing::ExitedWithCode(1), line);
  unsetenv(c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, RefusedSettingTest,
    ::testing::Values(
        RefusedCase{"PXWALL_EMU_MODEL", "0", "use 1, 2, 3 or 4"},
        RefusedCase{"PXWALL_EMU_MODEL", "5", "use 1, 2, 3 or 4"},
        RefusedCase{"PXWALL_EMU_MODEL", "abc", "use 1, 2, 3 or 4"},
        RefusedCase{"PXWALL_EMU_ACCESS", "bogus", "use root, gpiomem or none"},
        RefusedCase{"PXWALL_EMU_PACE", "yes", "use 1 .* or 0"},
        // A load that costs nothing would let the pulser poll forever.
        RefusedCase{"PXWALL_EMU_REGISTER_COST", "0,0", "<load ns 1\\.\\.1000000>"},
        RefusedCase{"PXWALL_EMU_REGISTER_COST", "10", "<store ns 0\\.\\.1000000>"},
        RefusedCase{"PXWALL_EMU_WALL", "rows=32,panel=XYZ",
                    "'XYZ' is unknown; .*panel=<FM6126A or FM6127>"},
        RefusedCase{"PXWALL_EMU_WALL", "rows=15,cols=8", "rows=<even 2\\.\\.64>"},
        // Numbers are digits only: no sign, no blank, nothing after them.
        RefusedCase{"PXWALL_EMU_WALL", "rows=+32", "'rows=\\+32' is out of range"},
        RefusedCase{"PXWALL_EMU_WALL", "rows= 32", "'rows= 32' is out of range"},
        RefusedCase{"PXWALL_EMU_WALL", "rows=32 ", "'rows=32 ' is out of range"},
        RefusedCase{"PXWALL_EMU_WALL", "rows=", "'rows=' is out of range"},
        RefusedCase{"PXWALL_EMU_WALL", "cols=-1", "'cols=-1' is out of range"},
        RefusedCase{"PXWALL_EMU_WALL", "cols=0x10", "'cols=0x10' is out of range"},
        // At most 18 digits, leading zeros counted.
        RefusedCase{"PXWALL_EMU_WALL", "rows=0000000000000000032",
                    "'rows=0000000000000000032' is out of range"},
        RefusedCase{"PXWALL_EMU_WALL", "rows=99999999999999999999",
                    "'rows=99999999999999999999' is out of range"},
        RefusedCase{"PXWALL_EMU_WALL", "cols=64,colour=red", "'colour' is no key"},
        RefusedCase{"PXWALL_EMU_WALL", "rows", "'rows' is no key=value"},
        RefusedCase{"PXWALL_EMU_WALL", "mapping=nosuch", "mapping=<regular, adafruit-hat, "},
        RefusedCase{"PXWALL_EMU_WALL", "parallel=2,mapping=adafruit-hat", "use parallel=1$"},
        RefusedCase{"PXWALL_EMU_SNAPSHOT", "/nonexistent/wall.png", "an existing folder"},
        RefusedCase{"PXWALL_EMU_SNAPSHOT_MS", "abc", "from 10 to 60000"},
        RefusedCase{"PXWALL_EMU_SNAPSHOT_MS", "0", "from 10 to 60000"},
        RefusedCase{"PXWALL_EMU_VCD", "/nonexistent/wall.vcd", "an existing folder"},
        RefusedCase{"PXWALL_EMU_VCD_WINDOW", "5", "<from ms>,<length ms>"},
        RefusedCase{"PXWALL_EMU_VCD_WINDOW", "5,0", "a length above 0"},
        RefusedCase{"PXWALL_EMU_VIEW", "0.0.0.0:8080",
                    "not a loopback address.*set PXWALL_EMU_VIEW_REMOTE=1"},
        RefusedCase{"PXWALL_EMU_VIEW", "[::]:8080", "not a loopback address"},
        RefusedCase{"PXWALL_EMU_VIEW", "[::ffff:10.0.0.1]:8080", "not a loopback address"},
        RefusedCase{"PXWALL_EMU_VIEW", "127.0.0.1", "<address>:<port>"},
        RefusedCase{"PXWALL_EMU_VIEW", "127.0.0.1:0", "a port from 1 to 65535"},
        RefusedCase{"PXWALL_EMU_VIEW", "127.0.0.1:65536", "a port from 1 to 65535"},
        RefusedCase{"PXWALL_EMU_VIEW", "::1:8080",
                    "e\\.g\\. 127\\.0\\.0\\.1:8080 or \\[::1\\]:8080"},
        RefusedCase{"PXWALL_EMU_VIEW", "wall.example:8080", "a numeric address"},
        RefusedCase{"PXWALL_EMU_VIEW_REMOTE", "yes", "use 1 .* or 0"},
        RefusedCase{"PXWALL_EMU_SNAPHSOT", "/tmp/wall.png", "known: PXWALL_EMU_ROOT, "},
        RefusedCase{"PXWALL_EMU_ROOT", "/", "the host's own root"},
        RefusedCase{"PXWALL_EMU_ROOT", "/tmp/..", "the host's own root"}));

// The model setting and the cpuinfo of a given root folder decide the
// emulated SoC together; the library must find its peripherals where the
// cpuinfo it reads says they are.
struct ModelCase {
  const char *name;
  const char *model;     // PXWALL_EMU_MODEL, or null.
  const char *revision;  // Revision of a cpuinfo in PXWALL_EMU_ROOT, or null.
  RaspberryPiModel detected;
  const char *refusal;  // The one line that ends the program, or null.
};

void PrintTo(const ModelCase &c, std::ostream *os) {
  *os << c.name;
}

class ModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelTest, TheLibraryFindsThePeripheralsOfTheModelItReads) {
  const ModelCase &c = GetParam();
  TestFolder folder;
  if (c.revision != nullptr) {
    const std::string root = folder.path() + "/root";
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/proc").c_str(), 0755));
    WriteWholeFile(root + "/proc/cpuinfo",
                   std::string("Hardware\t: BCM2835\nRevision\t: ") + c.revision + "\n");
    setenv("PXWALL_EMU_ROOT", root.c_str(), 1);
  }
  if (c.model != nullptr) setenv("PXWALL_EMU_MODEL", c.model, 1);
  const auto start = [&] {
    GPIO io;
    EXPECT_TRUE(io.Init(0));
    EXPECT_EQ(c.detected, internal::GetPiModel());
    EXPECT_NE(nullptr, internal::PwmRegisters());
    EXPECT_EQ(emu::PeripheralBase(c.detected), emu::PeripheralBase(emu::hardware_model()));
  };
  if (c.refusal != nullptr) {
    UseForkedChildren();
    EXPECT_EXIT(start(), ::testing::ExitedWithCode(1), c.refusal);
  } else {
    InForkedChild(start, "^$");
  }
  unsetenv("PXWALL_EMU_ROOT");
  unsetenv("PXWALL_EMU_MODEL");
}

INSTANTIATE_TEST_SUITE_P(
    Models, ModelTest,
    ::testing::Values(ModelCase{"Pi4BySetting", "4", nullptr, PI_MODEL_4, nullptr},
                      ModelCase{"Pi1BySetting", "1", nullptr, PI_MODEL_1, nullptr},
                      ModelCase{"Pi4ByCpuInfo", nullptr, "c03111", PI_MODEL_4, nullptr},
                      ModelCase{"Pi2BySettingAndCpuInfo", "2", "a01041", PI_MODEL_2, nullptr},
                      ModelCase{
                          "SettingAndCpuInfoDisagree", "4", "a02082", PI_MODEL_4,
                          "^PXWALL_EMU_MODEL=4: a Pi 4, disagrees with [^\n]*/root/proc/cpuinfo "
                          "\\(Revision a02082, a Pi 3\\); remove one of them\n$"}),
    CaseName());

// The root folder a PXWALL_EMU_ROOT names: nothing in it may lead the
// library's writes or reads out of it, and a folder that others could plant
// such things in is refused.
struct RootCase {
  const char *name;
  mode_t mode;
  bool owned_by_nobody;
  // Puts links into the root that point at the test's victim file and
  // folder, which must stay untouched.
  void (*plant)(const std::string &root, const std::string &victim);
  const char *refusal;  // The one line that ends the program, or null.
};

void PrintTo(const RootCase &c, std::ostream *os) {
  *os << c.name;
}

class RootFolderTest : public ::testing::TestWithParam<RootCase> {};

void MakeFolders(const std::string &root, const std::string &path) {
  for (size_t slash = 0; (slash = path.find('/', slash + 1)) != std::string::npos;) {
    mkdir((root + path.substr(0, slash)).c_str(), 0755);
  }
}

void Link(const std::string &target, const std::string &path) {
  EXPECT_EQ(0, symlink(target.c_str(), path.c_str())) << path << ": " << strerror(errno);
}

TEST_P(RootFolderTest, NothingLeadsOutOfTheRoot) {
  const RootCase &c = GetParam();
  if (c.owned_by_nobody && geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  TestFolder folder;
  const std::string root = folder.path() + "/root", victim = folder.path() + "/victim";
  ASSERT_EQ(0, mkdir(root.c_str(), 0755));
  ASSERT_EQ(0, mkdir(victim.c_str(), 0755));
  WriteWholeFile(victim + "/file", "untouched");
  if (c.plant != nullptr) c.plant(root, victim);
  ASSERT_EQ(0, chmod(root.c_str(), c.mode));
  if (c.owned_by_nobody) {
    ASSERT_EQ(0, chown(root.c_str(), 65534, 65534));
  }
  setenv("PXWALL_EMU_ROOT", root.c_str(), 1);
  if (c.refusal != nullptr) {
    UseForkedChildren();
    EXPECT_EXIT(emu::ScopedMachine(), ::testing::ExitedWithCode(1),
                "^" + Literally("PXWALL_EMU_ROOT=" + root + ": ") + c.refusal + "\n$");
  } else {
    emu::ScopedMachine machine;
    char buffer[256];
    EXPECT_EQ(-1, platform::ReadSystemFile("/proc/cpuinfo", buffer, sizeof(buffer)));
    EXPECT_FALSE(platform::WriteSystemFile("/proc/sys/kernel/sched_rt_runtime_us", "999000"));
    platform::WriteSystemFile("/sys/devices/system/cpu/cpu3/cpufreq/scaling_governor",
                              "performance");
    EXPECT_FALSE(emu::StageFile("/proc/modules", "planted\n"));
    // Elsewhere the root works as ever.
    EXPECT_TRUE(platform::WriteSystemFile("/proc/sys/vm/swappiness", "1"));
  }
  unsetenv("PXWALL_EMU_ROOT");
  EXPECT_EQ("untouched", ReadWholeFile(victim + "/file"));
  DIR *dir = opendir(victim.c_str());
  ASSERT_NE(nullptr, dir);
  std::vector<std::string> entries;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') entries.push_back(entry->d_name);
  }
  closedir(dir);
  EXPECT_EQ(std::vector<std::string>{"file"}, entries);
}

INSTANTIATE_TEST_SUITE_P(
    Roots, RootFolderTest,
    ::testing::Values(
        RootCase{"FileLinks", 0755, false,
                 [](const std::string &root, const std::string &victim) {
                   MakeFolders(root, "/proc/sys/kernel/x");
                   Link(victim + "/file", root + "/proc/sys/kernel/sched_rt_runtime_us");
                   Link(victim + "/file", root + "/proc/cpuinfo");
                   Link(victim + "/file", root + "/proc/modules");
                 },
                 nullptr},
        RootCase{"FolderLinks", 0755, false,
                 [](const std::string &root, const std::string &victim) {
                   MakeFolders(root, "/sys/devices/system/x");
                   MakeFolders(root, "/proc/sys/x");
                   Link(victim, root + "/sys/devices/system/cpu");
                   Link(victim, root + "/proc/sys/kernel");
                   Link(victim + "/file", root + "/proc/cpuinfo");
                   Link(victim + "/file", root + "/proc/modules");
                 },
                 nullptr},
        RootCase{"WritableByOthers", 0777, false, nullptr,
                 "writable by others \\(mode 0777\\); [^\n]*"},
        RootCase{"WritableByTheGroup", 0775, false, nullptr,
                 "writable by others \\(mode 0775\\); [^\n]*"},
        RootCase{"OwnedByAnotherUser", 0755, true, nullptr,
                 "owned by user 65534, not by this user \\([0-9]+\\); give a folder of your own"}),
    CaseName());

// --- pictures and traces ---

std::string TempPath(const char *name) {
  return ::testing::TempDir() + "/" + name + std::to_string(getpid());
}

std::vector<uint8_t> ReadPng(const std::string &path, int *width, int *height) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  std::vector<uint8_t> pixels;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return pixels;
  image.format = PNG_FORMAT_RGB;
  pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) pixels.clear();
  *width = image.width;
  *height = image.height;
  return pixels;
}

// Each channel's on-time, as a share of the brightest channel in the
// picture, is written as the sRGB encoding of that share, rounded.
TEST_F(EmulatorTest, PngEncodesOnTimesInSrgbOfTheBrightest) {
  constexpr int kWidth = 4096;
  constexpr uint64_t kFull = 1000003;
  emu::LightImage light;
  light.width = kWidth;
  light.height = 1;
  light.to_nanos = kFull;
  for (int x = 0; x < kWidth; ++x) {
    // Dense near black, where the sRGB curve is steepest.
    const uint64_t on = kFull * x / (kWidth - 1) * x / (kWidth - 1);
    light.leds.push_back({on, kFull - on, x % 2 == 0 ? on / 3 : 0});
  }
  const std::string path = TempPath("ramp.png");
  ASSERT_TRUE(emu::WritePng(light, path));
  int width = 0, height = 0;
  const std::vector<uint8_t> rgb = ReadPng(path, &width, &height);
  unlink(path.c_str());
  ASSERT_EQ(kWidth, width);
  ASSERT_EQ(static_cast<size_t>(kWidth) * 3, rgb.size());
  const auto srgb = [](uint64_t on) {
    const double share = static_cast<double>(on) / kFull;
    return lround(255 * (share <= 0.0031308 ? 12.92 * share : 1.055 * pow(share, 1 / 2.4) - 0.055));
  };
  int wrong = 0;
  for (int x = 0; x < kWidth; ++x) {
    const emu::Light &led = light.leds[x];
    const long expected[3] = {srgb(led.red), srgb(led.green), srgb(led.blue)};
    for (int i = 0; i < 3; ++i) {
      if (rgb[x * 3 + i] != expected[i] && ++wrong <= 10) {
        ADD_FAILURE() << "LED " << x << " channel " << i << " reads " << int{rgb[x * 3 + i]}
                      << ", not " << expected[i];
      }
    }
  }
  EXPECT_EQ(0, wrong);
}

class PxwallWallTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    emu::WallSetup setup;
    setup.panel_cols = 64;
    setup.chain_length = 6;
    setup.parallel = 2;
    Hang(setup);
    emu::SetRegisterCost(0, 0);
  }
  // Lights, for `nanos`, row 3 of the chains' upper halves and row 19
  // (lower half) with `at(x)` giving the colour bits of column x.
  template <typename F>
  void Show(F at, uint64_t nanos) {
    std::vector<uint32_t> columns(384);
    for (int x = 0; x < 384; ++x) columns[x] = at(x);
    Shift(columns);
    SelectRow(0, 16, 3);
    Latch();
    Pulse(nanos);
  }
};

TEST_F(PxwallWallTest, PngShowsEachLedWhereItsPanelHangs) {
  const emu::LightImage before = emu::Mark();
  // Chain 0 red at column 10 (far panel, bottom row, upside down), chain 1
  // lower-half green at column 325 (panel next to the Pi, top right), then
  // a shorter pulse that adds blue next to the red.
  Show([](int x) { return (x == 10 ? kR1 : 0) | (x == 325 ? kChain1G2 : 0); }, 1000);
  Show([](int x) { return x == 10 ? kR1 : x == 11 ? kB1 : 0; }, 250);
  const emu::LightImage light = emu::LightSince(before);
  ASSERT_EQ(384, light.width);
  EXPECT_EQ(1250u, light.at(10, 3).red);

  struct Pixel {
    int x, y;
    uint8_t r, g, b;
  };
  // Full scale is the brightest channel (1250 ns); sRGB(0.8) = 231, sRGB(0.2) = 124.
  const struct {
    std::string arrangement;
    int width, height;
    std::vector<Pixel> lit;
  } kPictures[] = {
      {"", 384, 64, {{10, 3, 255, 0, 0}, {11, 3, 0, 0, 124}, {325, 32 + 19, 0, 231, 0}}},
      {PXWALL_SOURCE_DIR "/emulator/layouts/pxwall.txt",
       192,
       128,
       {{128 + 63 - 10, 32 + 31 - 3, 255, 0, 0},
        {128 + 63 - 11, 32 + 31 - 3, 0, 0, 124},
        {128 + 5, 64 + 19, 0, 231, 0}}},
  };
  for (const auto &picture : kPictures) {
    SCOPED_TRACE(picture.arrangement);
    const std::string path = TempPath("wall.png");
    ASSERT_TRUE(emu::WritePng(light, path, picture.arrangement));
    int width = 0, height = 0;
    const std::vector<uint8_t> rgb = ReadPng(path, &width, &height);
    unlink(path.c_str());
    ASSERT_EQ(picture.width, width);
    ASSERT_EQ(picture.height, height);
    ASSERT_EQ(static_cast<size_t>(width) * height * 3, rgb.size());
    int lit = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        if (p[0] || p[1] || p[2]) ++lit;
      }
    }
    EXPECT_EQ(static_cast<int>(picture.lit.size()), lit);
    for (const Pixel &want : picture.lit) {
      const uint8_t *p = &rgb[(static_cast<size_t>(want.y) * width + want.x) * 3];
      EXPECT_EQ(want.r, p[0]) << want.x << "," << want.y;
      EXPECT_EQ(want.g, p[1]) << want.x << "," << want.y;
      EXPECT_EQ(want.b, p[2]) << want.x << "," << want.y;
    }
  }
  EXPECT_FALSE(emu::WritePng(light, TempPath("x.png"), "/nonexistent/arrangement"));
}

TEST_F(EmulatorTest, VcdOfTheUsedLinesReadsInSigrok) {
  if (access("/usr/bin/sigrok-cli", X_OK) != 0) GTEST_SKIP() << "no sigrok-cli";
  emu::WallSetup setup;
  setup.panel_cols = 8;
  Hang(setup);
  const std::string path = TempPath("wall.vcd");
  const uint64_t start = emu::NowNanos() + 100;
  ASSERT_TRUE(emu::StartVcd(path, start, start + 4000));
  emu::AdvanceNanos(200);
  Shift({kR1, 0, kR1, 0});
  Latch();
  Pulse(1000);
  emu::AdvanceNanos(4000);  // Past the window: the file is complete.
  // Wires are named after their GPIO line; comments name the panel signal.
  const std::string vcd = ReadWholeFile(path);
  EXPECT_NE(std::string::npos, vcd.find("$var wire 1 3 gpio18 $end")) << vcd.substr(0, 2000);
  EXPECT_NE(std::string::npos, vcd.find("$comment gpio18 carries OE $end"));
  EXPECT_NE(std::string::npos, vcd.find("$comment gpio9 carries G2 of chain 0 $end"));

  const std::string command = "sigrok-cli -I vcd -i " + path + " -O csv 2>&1";
  FILE *out = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, out);
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), out)) > 0 && text.size() < (1 << 24)) {
    text.append(buffer, got);
  }
  const int status = pclose(out);
  unlink(path.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;

  // One CSV row per nanosecond; find the columns by channel name.
  const size_t names_at = text.find("Channels (");
  ASSERT_NE(std::string::npos, names_at) << text.substr(0, 2000);
  std::vector<std::string> names;
  {
    const size_t from = text.find(": ", names_at) + 2, to = text.find('\n', names_at);
    std::string list = text.substr(from, to - from) + ", ";
    for (size_t at = 0, comma; (comma = list.find(", ", at)) != std::string::npos; at = comma + 2) {
      names.push_back(list.substr(at, comma - at));
    }
  }
  auto column = [&](const std::string &name) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<int>(i);
    }
    return -1;
  };
  const int oe = column("gpio18"), clock = column("gpio17"), r1 = column("gpio11");
  ASSERT_GE(oe, 0);
  ASSERT_GE(clock, 0);
  ASSERT_GE(r1, 0);
  int oe_low = 0, clock_edges = 0, r1_high = 0;
  char last_clock = '0';
  size_t line_start = 0;
  for (size_t end; (end = text.find('\n', line_start)) != std::string::npos; line_start = end + 1) {
    const std::string row = text.substr(line_start, end - line_start);
    if (row.empty() || row[0] < '0' || row[0] > '1') continue;
    if (row.size() != 2 * names.size() - 1) continue;
    oe_low += row[2 * oe] == '0';
    r1_high += row[2 * r1] == '1';
    if (row[2 * clock] == '1' && last_clock == '0') ++clock_edges;
    last_clock = row[2 * clock];
  }
  EXPECT_EQ(1000 + static_cast<int>(emu::kDefaultStoreNanos), oe_low);
  EXPECT_EQ(4, clock_edges);
  // Two columns with red, each high from its data store until the next clear.
  EXPECT_EQ(2 * 2 * static_cast<int>(emu::kDefaultStoreNanos), r1_high);
}

}  // namespace
}  // namespace rgb_matrix
