// Frames put out on the emulated wall: the light of every LED, the stores of
// a refresh, the order of rows and planes, the one-time GPIO set-up and the
// FM6126A/FM6127 register initialisation.
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case-name.h"
#include "emulator.h"
#include "framebuffer-internal.h"
#include "fresh-process.h"
#include "gpio.h"
#include "hardware-mapping.h"
#include "panel-driver.h"
#include "platform.h"
#include "vcd-trace.h"

namespace rgb_matrix {
namespace internal {
namespace {

namespace emu = emulator;

constexpr int kPlanes = Framebuffer::kBitPlanes;
constexpr int kBaseNanos = 130;
constexpr int kColumns = 32;

// The six colour fields of parallel chain `chain` of `h`, r1 g1 b1 r2 g2 b2.
std::vector<gpio_bits_t> ChainFields(const HardwareMapping &h, int chain) {
  const ChainPins p = GetChainPins(h, chain);
  return {p.r1, p.g1, p.b1, p.r2, p.g2, p.b2};
}

gpio_bits_t ColourLines(const HardwareMapping &h, int chains) {
  gpio_bits_t lines = 0;
  for (int chain = 0; chain < chains; ++chain) lines |= GetChainPins(h, chain).all();
  return lines;
}

// What the matrix hands to the output: the panel geometry and the options.
struct OutputSetup {
  const char *mapping = "regular";
  int rows = 32;
  int parallel = 1;
  int scan_mode = 0;
  int row_address_type = 0;
  bool hardware_pulser = false;
  int pwm_bits = 11;
  int dither_bits = 0;
  int slowdown = 1;
};

// An emulated Pi 3 with its wall, set up the way the matrix does it, and one
// frame of that geometry. Lives in a fresh process: the driver starts once.
class Output {
 public:
  explicit Output(const OutputSetup &s) : setup_(s) {
    emu::StageModel(PI_MODEL_3);
    ProcessPanelDriver().SelectMapping(s.mapping);
    EXPECT_TRUE(io_.Init(s.slowdown));
    platform::WallDescription wall = {ProcessPanelDriver().mapping()->name,
                                      s.rows,
                                      kColumns,
                                      1,
                                      s.parallel,
                                      s.row_address_type,
                                      nullptr};
    platform::DescribeWall(wall);
    PanelDriver::Setup setup;
    setup.io = &io_;
    setup.rows = s.rows;
    setup.parallel = s.parallel;
    setup.allow_hardware_pulsing = s.hardware_pulser;
    setup.pwm_lsb_nanoseconds = kBaseNanos;
    setup.dither_bits = s.dither_bits;
    setup.row_address_type = s.row_address_type;
    setup.columns = kColumns;
    ProcessPanelDriver().Start(setup);
    frame_.reset(new Framebuffer(ProcessPanelDriver().mapping(), s.rows, kColumns, s.parallel,
                                 s.scan_mode, "RGB", false, &map_));
    frame_->SetPWMBits(s.pwm_bits);
  }
  ~Output() {
    frame_.reset();
    delete map_;
  }

  GPIO *io() { return &io_; }
  Framebuffer *frame() { return frame_.get(); }
  const HardwareMapping &h() const { return *ProcessPanelDriver().mapping(); }

  // The plane word of double row `d`, column `c`, plane `b`.
  gpio_bits_t Word(int d, int c, int b) const {
    const char *data;
    size_t len;
    frame_->Serialize(&data, &len);
    gpio_bits_t word;
    memcpy(&word, data + sizeof(word) * ((d * kPlanes + b) * kColumns + c), sizeof(word));
    return word;
  }

  // Plane durations as the options give them.
  long Duration(int b) const { return long{kBaseNanos} << std::max(0, b - setup_.dither_bits); }

  // The lowest planes the refresh thread asks for over its dither cycle.
  std::vector<int> LowBitCycle() const {
    if (setup_.dither_bits == 0) return {0};
    return {0, 1};
  }

  int FirstPlane(int pwm_low_bit) const { return std::max(kPlanes - setup_.pwm_bits, pwm_low_bit); }

 private:
  const OutputSetup setup_;
  GPIO io_;
  PixelDesignatorMap *map_ = nullptr;
  std::unique_ptr<Framebuffer> frame_;
};

// Fills the frame with a different colour per pixel, luminance corrected so
// that every plane carries bits.
void DrawPattern(Framebuffer *frame, int height) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < kColumns; ++x) {
      frame->SetPixel(x, y, (x * 29 + y * 7) & 0xff, (x * 13 + y * 31 + 80) & 0xff,
                      (255 - x * 11 - y * 5) & 0xff);
    }
  }
}

struct LightCase {
  const char *name;
  OutputSetup setup;
};

void PrintTo(const LightCase &c, std::ostream *os) {
  *os << c.name;
}

class LightTest : public ::testing::TestWithParam<LightCase> {};

// Each LED is lit, per colour, for the planes whose word has its bit: the
// timer-based pulser for the plane's duration (a sleeping pulse may be off by
// the microsecond counter's resolution), the PWM for 2 ticks of divider x 2 ns
// per base time.
TEST_P(LightTest, EachLedShowsItsPlanesForTheirDurations) {
  const OutputSetup s = GetParam().setup;
  InFreshProcess([&] {
    emu::SetRegisterCost(0, emu::kDefaultLoadNanos);
    Output out(s);
    const int height = s.rows * s.parallel;
    DrawPattern(out.frame(), height);
    const int double_rows = s.rows / 2;
    const long sleep_threshold = 47000 + 5000;  // Pi 3 jitter allowance + 5 us.

    for (const int low_bit : out.LowBitCycle()) {
      SCOPED_TRACE(::testing::Message() << "pwm_low_bit " << low_bit);
      const emu::LightImage before = emu::Mark();
      ProcessPanelDriver().DumpToMatrix(*out.frame(), low_bit);
      emu::AdvanceNanos(1000000);  // Lets the last PWM pulse end.
      const emu::LightImage light = emu::LightSince(before);
      ASSERT_EQ(kColumns, light.width);
      ASSERT_EQ(height, light.height);

      int wrong = 0;
      std::ostringstream first_wrong;
      for (int y = 0; y < height; ++y) {
        const int chain = y / s.rows, local = y % s.rows;
        const int d = local % double_rows, half = local < double_rows ? 0 : 3;
        const std::vector<gpio_bits_t> fields = ChainFields(out.h(), chain);
        for (int x = 0; x < kColumns; ++x) {
          const emu::Light &led = light.at(x, y);
          const uint64_t got[3] = {led.red, led.green, led.blue};
          for (int colour = 0; colour < 3; ++colour) {
            long expected = 0, slack = 0;
            for (int b = out.FirstPlane(low_bit); b < kPlanes; ++b) {
              if (!(out.Word(d, x, b) & fields[half + colour])) continue;
              if (s.hardware_pulser) {
                const long ticks = 2 * out.Duration(b) / out.Duration(0);
                expected += ticks * (kBaseNanos / 4) * 2;
              } else {
                expected += out.Duration(b);
                if (out.Duration(b) > sleep_threshold) slack += 1000;
              }
            }
            const long diff = static_cast<long>(got[colour]) - expected;
            if (diff < -slack || diff > slack) {
              if (wrong++ == 0) {
                first_wrong << "LED (" << x << ", " << y << ") colour " << colour << ": "
                            << got[colour] << " ns, expected " << expected << " +- " << slack;
              }
            }
          }
        }
      }
      EXPECT_EQ(0, wrong) << first_wrong.str();
    }
  });
}

OutputSetup Make(bool hardware, int pwm_bits, int dither, int scan, int parallel, int type,
                 int rows) {
  OutputSetup s;
  s.hardware_pulser = hardware;
  s.pwm_bits = pwm_bits;
  s.dither_bits = dither;
  s.scan_mode = scan;
  s.parallel = parallel;
  s.row_address_type = type;
  s.rows = rows;
  return s;
}

constexpr bool kPwm = true, kTimer = false;

INSTANTIATE_TEST_SUITE_P(
    Configurations, LightTest,
    ::testing::Values(
        //                            pulser pwm dither scan par type rows
        LightCase{"PwmDirect", Make(kPwm, 11, 0, 0, 1, 0, 32)},
        LightCase{"TimerDirect", Make(kTimer, 11, 0, 0, 1, 0, 32)},
        LightCase{"Pwm7BitsABShift", Make(kPwm, 7, 0, 0, 2, 1, 16)},
        LightCase{"Timer7BitsDitherInterlacedLineSelect", Make(kTimer, 7, 1, 1, 3, 2, 8)},
        LightCase{"PwmDitherInterlacedABCShift", Make(kPwm, 11, 1, 1, 2, 3, 16)},
        LightCase{"TimerSM5266", Make(kTimer, 11, 0, 0, 2, 4, 32)},
        LightCase{"PwmDitherSM5266", Make(kPwm, 11, 1, 0, 3, 4, 32)},
        LightCase{"PwmInterlacedOddDoubleRows", Make(kPwm, 11, 0, 1, 1, 0, 10)},
        LightCase{"TimerInterlacedOddDoubleRows", Make(kTimer, 7, 1, 1, 3, 0, 14)},
        LightCase{"TimerDitherInterlacedABShift", Make(kTimer, 11, 1, 1, 2, 1, 16)},
        LightCase{"Timer7BitsABCShift", Make(kTimer, 7, 0, 0, 1, 3, 16)},
        LightCase{"Pwm7BitsDitherLineSelect", Make(kPwm, 7, 1, 0, 1, 2, 8)}),
    CaseName());

// A refresh of `setup` that sends the planes from `pwm_low_bit` up.
struct RefreshCase {
  const char *name;
  OutputSetup setup;
  int pwm_low_bit;
};

void PrintTo(const RefreshCase &c, std::ostream *os) {
  *os << c.name;
}

// The double rows in the order a refresh sends them: interlaced scanning
// sends the even ones first.
std::vector<int> RowOrder(const OutputSetup &s) {
  const int double_rows = s.rows / 2;
  std::vector<int> order;
  for (int d = 0; d < double_rows; d += (s.scan_mode == 1) ? 2 : 1) order.push_back(d);
  if (s.scan_mode == 1) {
    for (int d = 1; d < double_rows; d += 2) order.push_back(d);
  }
  return order;
}

// The stores of two refreshes, counted from the structure of the output loop:
// per column a masked write (clear always, for the clock; set when the word
// has colour bits of a chain in use) and a clock set; per plane the clear of
// the data lines, the row address when the row changes, the latch, and the
// pulse (two GPIO writes, or the PWM range, FIFO and control stores). Every
// GPIO write is 1 + slowdown stores.
class StoreCountTest : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(StoreCountTest, RefreshMakesExactlyTheStoresOfTheLoop) {
  const RefreshCase &c = GetParam();
  const OutputSetup s = c.setup;
  InFreshProcess([&] {
    emu::SetRegisterCost(emu::kDefaultStoreNanos, emu::kDefaultLoadNanos);
    Output out(s);
    const HardwareMapping &h = out.h();
    const int double_rows = s.rows / 2;

    // Random colour bits of every chain the mapping wires, also those not in use.
    const gpio_bits_t all_colours = ColourLines(h, 3);
    std::vector<gpio_bits_t> words(double_rows * kPlanes * kColumns);
    uint32_t seed = 12345;
    for (gpio_bits_t &w : words) {
      seed = seed * 1103515245 + 12345;
      w = (seed ^ (seed >> 7) ^ (seed << 9)) & all_colours;
    }
    ASSERT_TRUE(out.frame()->Deserialize(reinterpret_cast<const char *>(words.data()),
                                         words.size() * sizeof(gpio_bits_t)));

    const uint64_t rep = 1 + s.slowdown;
    const gpio_bits_t colours_in_use = ColourLines(h, s.parallel);
    const gpio_bits_t row_mask = h.a | h.b | h.c | h.d;  // 16 double rows.
    uint64_t sets = 0, clears = 0, pwm = 0;
    int last_row = -1;
    bool pulse_running = false;
    for (int pass = 0; pass < 2; ++pass) {
      for (const int d : RowOrder(s)) {
        for (int b = out.FirstPlane(c.pwm_low_bit); b < kPlanes; ++b) {
          for (int col = 0; col < kColumns; ++col) {
            clears += rep;
            if (out.Word(d, col, b) & colours_in_use) sets += rep;
            sets += rep;
          }
          clears += rep;
          if (s.hardware_pulser && pulse_running) pwm += 1;
          if (d != last_row) {
            const gpio_bits_t lines = ((d & 1) ? h.a : 0) | ((d & 2) ? h.b : 0) |
                                      ((d & 4) ? h.c : 0) | ((d & 8) ? h.d : 0);
            if (~lines & row_mask) clears += rep;
            if (lines & row_mask) sets += rep;
            last_row = d;
          }
          sets += rep;
          clears += rep;
          if (s.hardware_pulser) {
            const long range = 2 * out.Duration(b) / out.Duration(0);
            pwm += 1 + (range < 16 ? 1 : 8) + 2 + 1;
            pulse_running = true;
          } else {
            clears += rep;
            sets += rep;
          }
        }
      }
    }

    emu::ResetRegisterCounts();
    ProcessPanelDriver().DumpToMatrix(*out.frame(), c.pwm_low_bit);
    ProcessPanelDriver().DumpToMatrix(*out.frame(), c.pwm_low_bit);
    const emu::RegisterCounts counts = emu::register_counts();
    EXPECT_EQ(sets, counts.gpio_set);
    EXPECT_EQ(clears, counts.gpio_clear);
    EXPECT_EQ(pwm, counts.pwm);
    EXPECT_EQ(sets + clears + pwm, counts.stores);
  });
}

OutputSetup StoreSetup(bool hardware, int slowdown, int parallel, int scan, int pwm_bits) {
  OutputSetup s = Make(hardware, pwm_bits, 0, scan, parallel, 0, 32);
  s.slowdown = slowdown;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Loops, StoreCountTest,
    ::testing::Values(RefreshCase{"TimerOneChain", StoreSetup(kTimer, 1, 1, 0, 11), 0},
                      RefreshCase{"PwmTwoChainsNoSlowdown", StoreSetup(kPwm, 0, 2, 0, 11), 0},
                      RefreshCase{"TimerThreeChainsInterlaced7Bits", StoreSetup(kTimer, 2, 3, 1, 7),
                                  0},
                      RefreshCase{"PwmOneChainLowBit2", StoreSetup(kPwm, 1, 1, 0, 11), 2}),
    CaseName());

// One latch in a signal trace: the double row on the address lines, the
// rising clock edges since the previous latch, and the length of the
// output-enable pulse that follows it.
struct Latch {
  int row;
  int clocks;
  long pulse_nanos;
};

std::vector<Latch> LatchesOf(const std::vector<TraceStep> &trace, const HardwareMapping &h) {
  std::vector<Latch> latches;
  uint64_t oe_fell = 0;
  int clocks = 0;
  for (size_t i = 1; i < trace.size(); ++i) {
    const uint32_t before = trace[i - 1].levels, levels = trace[i].levels;
    const uint32_t rose = ~before & levels, fell = before & ~levels;
    if (rose & h.clock) ++clocks;
    if (rose & h.strobe) {
      const int row = ((levels & h.a) ? 1 : 0) | ((levels & h.b) ? 2 : 0) |
                      ((levels & h.c) ? 4 : 0) | ((levels & h.d) ? 8 : 0);
      latches.push_back({row, clocks, -1});
      clocks = 0;
    }
    if (fell & h.output_enable) oe_fell = trace[i].nanos;
    if ((rose & h.output_enable) && !latches.empty()) {
      latches.back().pulse_nanos = static_cast<long>(trace[i].nanos - oe_fell);
    }
  }
  return latches;
}

class OrderTest : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(OrderTest, RowsAndPlanesGoOutInOrder) {
  const RefreshCase &c = GetParam();
  const OutputSetup s = c.setup;
  InFreshProcess([&] {
    emu::SetRegisterCost(emu::kDefaultStoreNanos, emu::kDefaultLoadNanos);
    Output out(s);
    DrawPattern(out.frame(), s.rows * s.parallel);
    out.io()->SetBits(out.h().output_enable);  // Dark before the first pulse.
    const std::vector<Latch> latches = LatchesOf(
        TraceOf([&] { ProcessPanelDriver().DumpToMatrix(*out.frame(), c.pwm_low_bit); }), out.h());

    const std::vector<int> row_order = RowOrder(s);
    // The plane whose duration is nearest to a pulse.
    auto plane_of = [&](long nanos) {
      int plane = 0;
      for (int b = 1; b < kPlanes; ++b) {
        if (labs(nanos - out.Duration(b)) < labs(nanos - out.Duration(plane))) plane = b;
      }
      return plane;
    };
    size_t i = 0;
    ASSERT_EQ(row_order.size() * (kPlanes - out.FirstPlane(c.pwm_low_bit)), latches.size());
    for (const int d : row_order) {
      for (int b = out.FirstPlane(c.pwm_low_bit); b < kPlanes; ++b, ++i) {
        EXPECT_EQ(d, latches[i].row) << "latch " << i;
        EXPECT_EQ(kColumns, latches[i].clocks) << "latch " << i;
        EXPECT_EQ(b, plane_of(latches[i].pulse_nanos)) << "latch " << i;
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Scans, OrderTest,
    ::testing::Values(RefreshCase{"ProgressiveAllPlanes", Make(kTimer, 11, 0, 0, 1, 0, 32), 0},
                      RefreshCase{"InterlacedEvenRowsFirst", Make(kTimer, 11, 0, 1, 2, 0, 32), 0},
                      RefreshCase{"SevenBitsPlanes4To10", Make(kTimer, 7, 0, 0, 1, 0, 16), 0},
                      RefreshCase{"LowBit2Planes2To10", Make(kTimer, 11, 0, 1, 1, 0, 16), 2},
                      RefreshCase{"InterlacedOddDoubleRows", Make(kTimer, 11, 0, 1, 1, 0, 10), 0}),
    CaseName());

// The lines the driver's start makes outputs: control lines, the colour lines of the
// chains in use and the row lines of the scheme, nothing else.
struct LinesCase {
  const char *name;
  OutputSetup setup;
  int row_lines;  // Bit i: address line A + i.
};

void PrintTo(const LinesCase &c, std::ostream *os) {
  *os << c.name;
}

class OutputLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(OutputLinesTest, ConfiguresExactlyTheLinesInUse) {
  const LinesCase &c = GetParam();
  InFreshProcess([&] {
    Output out(c.setup);
    const HardwareMapping &h = out.h();
    const gpio_bits_t address[5] = {h.a, h.b, h.c, h.d, h.e};
    // The PWM drives output enable through its alternate function.
    gpio_bits_t expected = (c.setup.hardware_pulser ? 0 : h.output_enable) | h.clock | h.strobe |
                           ColourLines(h, c.setup.parallel);
    for (int i = 0; i < 5; ++i) {
      if (c.row_lines & (1 << i)) expected |= address[i];
    }
    EXPECT_EQ(expected, emu::OutputLines());
    if (c.setup.hardware_pulser) {
      EXPECT_EQ(2, emu::FunctionOf(18));  // ALT5: PWM channel 1.
    }
  });
}

LinesCase AdafruitCase() {
  LinesCase c{"AdafruitHat", Make(kTimer, 11, 0, 0, 1, 0, 32), 0xf};
  c.setup.mapping = "adafruit-hat";
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Mappings, OutputLinesTest,
    ::testing::Values(LinesCase{"OneChainLeavesOtherChainsAlone", Make(kTimer, 11, 0, 0, 1, 0, 32),
                                0xf},
                      LinesCase{"ThreeChains64Rows", Make(kTimer, 11, 0, 0, 3, 0, 64), 0x1f},
                      LinesCase{"ABCShiftRegister", Make(kPwm, 11, 0, 0, 2, 3, 32), 0x5},
                      AdafruitCase()),
    CaseName());

TEST(InitGpioTest, AdafruitHatKeepsGpio18AnInput) {
  InFreshProcess([] {
    OutputSetup s;
    s.mapping = "adafruit-hat";
    Output out(s);
    EXPECT_EQ(0, emu::FunctionOf(18));
    EXPECT_EQ(1, emu::FunctionOf(4));
  });
}

TEST(PanelDriverStartTest, OnlyTheFirstSetsUpTheLines) {
  InFreshProcess([] {
    Output out(Make(kTimer, 11, 0, 0, 1, 0, 32));
    const uint32_t lines = emu::OutputLines();
    emu::ResetRegisterCounts();
    PanelDriver::Setup setup;
    setup.io = out.io();
    setup.rows = 16;
    setup.parallel = 3;
    setup.allow_hardware_pulsing = true;
    setup.pwm_lsb_nanoseconds = 200;
    setup.dither_bits = 2;
    setup.row_address_type = 3;
    setup.columns = kColumns;
    ProcessPanelDriver().Start(setup);
    EXPECT_EQ(0u, emu::register_counts().stores);
    EXPECT_EQ(lines, emu::OutputLines());
    EXPECT_FALSE(emu::pwm_state().clock_running);

    // Still the timer-based pulser and the direct rows of the first call.
    DrawPattern(out.frame(), 32);
    emu::ResetRegisterCounts();
    ProcessPanelDriver().DumpToMatrix(*out.frame(), 0);
    EXPECT_EQ(0u, emu::register_counts().pwm);
    EXPECT_EQ(uint64_t{1} << 15, emu::SelectedRows());
  });
}

struct FailureCase {
  const char *name;
  int rows;
  int row_address_type;
  bool clock_taken;  // The clock line is granted as an input before.
  const char *message;
};

void PrintTo(const FailureCase &c, std::ostream *os) {
  *os << c.name;
}

class PanelDriverStartFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PanelDriverStartFailureTest, StopsNamingTheCondition) {
  const FailureCase &c = GetParam();
  UseFreshChildren();
  EXPECT_EXIT(
      {
        emu::StageModel(PI_MODEL_3);
        ProcessPanelDriver().SelectMapping("regular");
        GPIO io;
        io.Init(1);
        if (c.clock_taken) io.RequestInputs(ProcessPanelDriver().mapping()->clock);
        PanelDriver::Setup setup;
        setup.io = &io;
        setup.rows = c.rows;
        setup.pwm_lsb_nanoseconds = kBaseNanos;
        setup.row_address_type = c.row_address_type;
        setup.columns = kColumns;
        ProcessPanelDriver().Start(setup);
        // Nothing may be driven after a refused set-up.
        PixelDesignatorMap *map = nullptr;
        Framebuffer frame(ProcessPanelDriver().mapping(), 32, kColumns, 1, 0, "RGB", false, &map);
        ProcessPanelDriver().DumpToMatrix(frame, 0);
      },
      ::testing::KilledBySignal(SIGABRT), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, PanelDriverStartFailureTest,
    ::testing::Values(
        FailureCase{"RowAddressTypeAbove4", 32, 5, false,
                    "row address type 5 is not one of 0 to 4"},
        FailureCase{"NegativeRowAddressType", 32, -1, false, "row address type -1"},
        FailureCase{"TooManyDoubleRows", 66, 0, false, "33 double rows are more than"},
        FailureCase{"TooManyDoubleRowsSM5266", 66, 4, false, "33 double rows are more than"},
        FailureCase{"LineNotAnOutput", 32, 0, true,
                    "GPIO lines 0x00020000 of the 'regular' mapping could not be made outputs"}),
    CaseName());

TEST(DumpToMatrixTest, StopsBeforeTheDriverStarted) {
  UseFreshChildren();
  EXPECT_EXIT(
      {
        ProcessPanelDriver().SelectMapping("regular");
        GPIO io;
        io.Init(1);
        PixelDesignatorMap *map = nullptr;
        Framebuffer frame(ProcessPanelDriver().mapping(), 32, kColumns, 1, 0, "RGB", false, &map);
        ProcessPanelDriver().DumpToMatrix(frame, 0);
      },
      ::testing::KilledBySignal(SIGABRT), "the panel driver has not started");
}

// FM6126A/FM6127 register writes on a wall of two chains of six 64-column
// panels (384 columns per chain).
struct PanelRegisterWrite {
  int reg;
  const char *pattern;
};

struct PanelCase {
  const char *name;
  const char *panel_type;
  const char *wall_panel_type;
  int chains_initialised;  // The other chains get the registers written all zero.
  std::vector<PanelRegisterWrite> writes;
  const char *stderr_regex;
};

void PrintTo(const PanelCase &c, std::ostream *os) {
  *os << c.name;
}

class PanelInitTest : public ::testing::TestWithParam<PanelCase> {};

uint16_t PatternBits(const char *pattern) {
  uint16_t bits = 0;
  for (int i = 0; i < 16; ++i) bits = (bits << 1) | (pattern[i] == '1' ? 1 : 0);
  return bits;
}

TEST_P(PanelInitTest, WritesTheRegistersOfThePanelType) {
  const PanelCase &c = GetParam();
  InFreshProcess(
      [&] {
        emu::StageModel(PI_MODEL_3);
        ProcessPanelDriver().SelectMapping("regular");
        const HardwareMapping &h = *ProcessPanelDriver().mapping();
        GPIO io;
        ASSERT_TRUE(io.Init(1));
        platform::WallDescription wall = {h.name, 32, 64, 6, 2, 0, c.wall_panel_type};
        platform::DescribeWall(wall);
        PanelDriver::Setup setup;
        setup.io = &io;
        setup.rows = 32;
        setup.parallel = 2;
        setup.pwm_lsb_nanoseconds = kBaseNanos;
        setup.panel_type = c.panel_type;
        setup.columns = 384;
        ProcessPanelDriver().Start(setup);

        for (int chain = 0; chain < 2; ++chain) {
          for (int panel = 0; panel < 6; ++panel) {
            for (const int reg : {11, 12, 13}) {
              SCOPED_TRACE(::testing::Message()
                           << "chain " << chain << " panel " << panel << " register " << reg);
              const emu::PanelRegister got = emu::PanelRegisterOf(chain, panel, reg);
              const PanelRegisterWrite *write = nullptr;
              for (const PanelRegisterWrite &w : c.writes) {
                if (w.reg == reg) write = &w;
              }
              if (write == nullptr) {
                EXPECT_FALSE(got.written);
                continue;
              }
              EXPECT_TRUE(got.written);
              EXPECT_TRUE(got.uniform);
              EXPECT_EQ(chain < c.chains_initialised ? PatternBits(write->pattern) : 0, got.value);
            }
          }
        }
        EXPECT_EQ(0u, emu::OutputLatch() & (h.strobe | h.clock));
      },
      c.stderr_regex);
}

const char kFm6126aFirst[] = "0111111111111111";
const char kFm6126aSecond[] = "0000000001000000";

INSTANTIATE_TEST_SUITE_P(
    Types, PanelInitTest,
    ::testing::Values(
        PanelCase{
            "FM6126A", "FM6126A", "FM6126A", 2, {{12, kFm6126aFirst}, {13, kFm6126aSecond}}, "^$"},
        PanelCase{"LowerCaseFm6126a",
                  "fm6126a",
                  "FM6126A",
                  2,
                  {{12, kFm6126aFirst}, {13, kFm6126aSecond}},
                  "^$"},
        PanelCase{"FM6127",
                  "FM6127",
                  "FM6127",
                  1,
                  {{12, "1111111111001110"}, {13, "1110000001100010"}, {11, "0101111100000000"}},
                  "^$"},
        PanelCase{"Typo", "fm612", "FM6126A", 2, {}, "^Unknown panel type 'fm612'; typo \\?\n$"},
        PanelCase{"NoType", "", "FM6126A", 2, {}, "^$"}),
    CaseName());

TEST(PanelInitTest, Fm6126aKeepsAddressLineAHigh) {
  InFreshProcess([] {
    Output out(Make(kTimer, 11, 0, 0, 1, 0, 32));
    out.io()->ClearBits(out.h().a);
    // A later start only writes the panel registers again.
    PanelDriver::Setup setup;
    setup.io = out.io();
    setup.rows = 32;
    setup.pwm_lsb_nanoseconds = kBaseNanos;
    setup.panel_type = "FM6126A";
    setup.columns = 384;
    ProcessPanelDriver().Start(setup);
    EXPECT_TRUE(emu::OutputLatch() & out.h().a);
  });
}

}  // namespace
}  // namespace internal
}  // namespace rgb_matrix
